#include "support/release_signing.h"

#include "base/file_io.h"
#include "base/path.h"
#include "support/binary_path.h"

namespace korvex::testing {
namespace {

// One DER INTEGER of a big-endian unsigned value: leading zeros dropped, a
// zero put back when the top bit would read as a sign.
std::string DerInteger(std::string_view value) {
  while (value.size() > 1 && value[0] == '\0') value.remove_prefix(1);
  std::string content(value);
  if (static_cast<unsigned char>(content[0]) & 0x80) content.insert(content.begin(), '\0');
  return std::string{'\x02', static_cast<char>(content.size())} + content;
}

}  // namespace

std::string DerSignature(std::string_view raw) {
  const std::string body = DerInteger(raw.substr(0, 32)) + DerInteger(raw.substr(32, 32));
  return std::string{'\x30', static_cast<char>(body.size())} + body;
}

std::string BuildKeyPath() {
  return JoinPath({SplitPath(BinaryPath("fake_agent")).first, "test-trust", "update-key.der"});
}

}  // namespace korvex::testing
