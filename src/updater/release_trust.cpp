#include "updater/release_trust.h"

#include <algorithm>
#include <string>

#include "crypto/base64.h"
#include "updater/publisher_root.h"
#include "updater/update_keys.h"

namespace korvex::updater {

backend::ReleaseTrust ReleaseTrustOf(std::string_view keys) {
  backend::ReleaseTrust trust;
  std::size_t at = 0;
  while (at < keys.size()) {
    // After the last key find gives npos, which min cuts to the size; at then passes the size and
    // ends the loop.
    const std::size_t end = std::min(keys.find(' ', at), keys.size());
    if (end > at) {
      auto der = crypto::Base64Decode(keys.substr(at, end - at));
      trust.signing_keys.push_back(der ? std::string(der->begin(), der->end()) : std::string());
    }
    at = end + 1;
  }
  return trust;
}

std::string BuiltInVersionFloor() { return std::string(kBuiltInVersionFloor); }

backend::ReleaseTrust BuiltInReleaseTrust() {
  backend::ReleaseTrust trust = ReleaseTrustOf(kUpdatePublicKeys);
  trust.publisher_root = std::string(kAgentPublisherRoot);
  return trust;
}

std::string_view UsageNoteOf(const backend::ReleaseTrust& trust) {
  return trust.signing_keys.empty() ? kUnsignedBuildNote : std::string_view();
}

}  // namespace korvex::updater
