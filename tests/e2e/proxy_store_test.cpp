// -proxy_uri of the real executable against the real registry (Wine) or its
// stand-in (Linux): what it stores, read back with the test binary's own
// build of the store (the same passphrase).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "net/proxy_address.h"

#include "net/proxy/proxy_setting.h"
#include "registry/registry.h"
#include "support/registry_sandbox.h"
#include "support/updater_run.h"

namespace korvex::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string StoredText() {
  auto text = registry::GetString(proxy::kProxyKey, "URL", registry::kKeyWow64_32Key);
  return text ? *text : "<missing: " + text.error().message() + ">";
}

class ProxyOption : public ::testing::Test {
 protected:
  RegistrySandbox registry_;
};

TEST_F(ProxyOption, StoresEncryptedTextOfTheLengthTheAddressNeeds) {
  struct Case {
    std::string address;
    std::size_t length;
  };
  const Case cases[] = {
      {"http://pro:3128", 44},  // 15 bytes
      {"http://u:Sup3rSecretPw@127.0.0.1:3128", 88},
      {"http://prox:3128", 64},  // 16 bytes
      {"10.0.0.5:3128", 44},     // as Windows writes it: an http:// proxy
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const UpdaterRun first = RunUpdater({"-proxyURI", c.address});
    ASSERT_EQ(first.status, 0) << first.failure << first.err;
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(first.err, "");
    const std::string firstText = StoredText();
    EXPECT_EQ(firstText.size(), c.length) << firstText;
    EXPECT_THAT(firstText, Not(HasSubstr("Sup3rSecretPw")));
    EXPECT_EQ(proxy::StoredProxyUrl(), c.address);

    const UpdaterRun second = RunUpdater({"-proxyURI=" + c.address});
    ASSERT_EQ(second.status, 0) << second.failure << second.err;
    EXPECT_NE(StoredText(), firstText);  // a fresh vector
    EXPECT_EQ(proxy::StoredProxyUrl(), c.address);
  }

  const UpdaterRun cleared = RunUpdater({"-proxyURI="});
  ASSERT_EQ(cleared.status, 0) << cleared.failure << cleared.err;
  EXPECT_EQ(StoredText(), "");
  EXPECT_EQ(proxy::StoredProxyUrl(), "");
}

// What the transport could not use is refused: status 1, an error entry
// that says why without the password, and the stored value untouched.
TEST_F(ProxyOption, RefusesWhatTheTransportCannotUse) {
  const UpdaterRun kept = RunUpdater({"-proxyURI", "http://127.0.0.1:3128"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  const std::string before = StoredText();

  const auto supported = net::SupportedProxySchemes();
  const bool socks = std::ranges::find(supported, std::string_view("socks5")) != supported.end();
  struct Case {
    std::string address;
    std::string why;
  };
  std::vector<Case> cases = {
      {"10.0.0.5:31x28", "port \\\"31x28\\\" is not a number"},
      {"http://u:Sup3rSecretPw@", "no host"},
      {"u:Sup3rSecretPw@proxy.example:3128/path", "nothing after them"},
      {"http://proxy.example:0", "out of range"},
      {"ftp://u:Sup3rSecretPw@proxy.example:21", "is not supported here"},
  };
  if (!socks) cases.push_back({"socks5://u:Sup3rSecretPw@proxy.example:1080", "socks5\\\" is not supported here"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const UpdaterRun run = RunUpdater({"-proxyURI", c.address});
    EXPECT_EQ(run.status, 1) << run.failure;
    EXPECT_THAT(run.err, HasSubstr("level=error"));
    EXPECT_THAT(run.err, HasSubstr("invalid proxy settings, nothing stored"));
    EXPECT_THAT(run.err, HasSubstr(c.why));
    EXPECT_THAT(run.err, Not(HasSubstr("Sup3rSecretPw")));
    EXPECT_EQ(StoredText(), before);
  }
}

}  // namespace
}  // namespace korvex::testing
