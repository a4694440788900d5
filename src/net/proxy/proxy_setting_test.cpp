#include "net/proxy/proxy_setting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/cipher.h"
#include "crypto/sha256.h"
#include "log/diagnostics.h"
#include "net/proxy/discovery.h"
#include "registry/registry.h"
#include "support/log_sink.h"
#include "support/registry_sandbox.h"
#include "support/scoped_env.h"

namespace korvex::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kBase = "https://backend.example.com/api/v1";
constexpr std::string_view kRequest = "/infrastructure/internal/korvex-service/download";

class ProxyStoreTest : public ::testing::Test {
 protected:
  [[nodiscard]] static std::string StoredText() {
    auto text = registry::GetString(kProxyKey, "URL", registry::kKeyWow64_32Key);
    return text ? *text : "<missing: " + text.error().message() + ">";
  }
  // The address encrypted with the build's passphrase, as Base64 text.
  [[nodiscard]] static std::string Sealed(std::string_view address) {
    auto data = crypto::Encrypt({reinterpret_cast<const std::uint8_t*>(address.data()), address.size()},
                        ProxyPassphrase());
    EXPECT_TRUE(data);
    return data ? crypto::Base64Encode(*data) : "";
  }

  testing::ScopedEnv env_{testing::ScopedEnv::NoProxy()};
  testing::RegistrySandbox registry_;
};

TEST_F(ProxyStoreTest, PassphraseIsThirtyLettersAndDigits) {
  const std::string key = ProxyPassphrase();
  ASSERT_EQ(key.size(), 30u);
  for (char c : key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

TEST_F(ProxyStoreTest, StoresEncryptedAndReadsBack) {
  struct Case {
    std::string address;
    std::size_t length;  // Base64 characters
  };
  const Case cases[] = {
      {"http://pro:3128", 44},           // 15 bytes
      {"http://prox:3128", 64},          // 16 bytes
      {"  proxy.example:3128  ", 64},    // kept as given
      {"x", 44},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    testing::LogSink log;
    EXPECT_TRUE(StoreProxySetting(c.address));
    const std::string first = StoredText();
    EXPECT_EQ(first.size(), c.length);
    EXPECT_EQ(StoredProxyUrl(), c.address);
    EXPECT_TRUE(StoreProxySetting(c.address));
    const std::string second = StoredText();
    EXPECT_NE(first, second);  // a fresh vector each time
    EXPECT_EQ(StoredProxyUrl(), c.address);
    EXPECT_EQ(ProxyUrlForRequest(kBase, kRequest), c.address);
    EXPECT_THAT(log.Lines(), IsEmpty());  // success and the debug lines are not written
  }
}

TEST_F(ProxyStoreTest, EmptyAddressClearsTheStoredOne) {
  ASSERT_TRUE(StoreProxySetting("http://127.0.0.1:3128"));
  testing::LogSink log;
  EXPECT_TRUE(StoreProxySetting(""));
  EXPECT_EQ(StoredText(), "");
  EXPECT_EQ(StoredProxyUrl(), "");
  EXPECT_EQ(ProxyUrlForRequest(kBase, kRequest), "");
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST_F(ProxyStoreTest, CorruptValuesAreLoggedAndGiveNoProxy) {
  // A block that decrypts to a last byte of 17 with the build's key.
  auto key = [] {
    crypto::AesKey k{};
    auto hash = crypto::Sha256::Create();
    const std::string passphrase = ProxyPassphrase();
    EXPECT_TRUE(hash && hash->Update(std::span<const char>(passphrase.data(), passphrase.size())));
    auto digest = hash->Finish();
    std::copy(digest->begin(), digest->end(), k.begin());
    return k;
  }();
  const crypto::AesIv iv{};
  crypto::Bytes block(16, 'a');
  block.back() = 17;
  auto badPadding = crypto::AesCbcEncrypt(key, iv, block);
  ASSERT_TRUE(badPadding);
  crypto::Bytes badPaddingStored(iv.begin(), iv.end());
  badPaddingStored.insert(badPaddingStored.end(), badPadding->begin(), badPadding->end());

  struct Case {
    std::string name;
    std::string value;
    std::string line;  // the one log line, as a prefix; empty: none
  };
  const Case cases[] = {
      {"not base64", "not base64!",
       "ERRO error decoding proxy setting from registry: invalid Base64 at byte 3: not a Base64 character"},
      {"16 bytes", crypto::Base64Encode(crypto::Bytes(16, 1)), "ERRO error decrypting proxy settings from registry: "},
      {"20 bytes", crypto::Base64Encode(crypto::Bytes(20, 1)), "ERRO error decrypting proxy settings from registry: "},
      {"48 bytes but 47", crypto::Base64Encode(crypto::Bytes(47, 1)), "ERRO error decrypting proxy settings from registry: "},
      {"bad padding", crypto::Base64Encode(badPaddingStored),
       "ERRO error decrypting proxy settings from registry: invalid padding: count exceeds the data"},
      {"a line break only", "\r\n", ""},
  };
  // Discovery is on, so a corrupt value falls back to it.
  ASSERT_TRUE(registry_.SetDword("SOFTWARE\\Korvex", "AutoProxyEnabled", 1));
  testing::ScopedEnv proxy({{"HTTPS_PROXY", "http://127.0.0.9:3128"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(registry_.SetString(std::string(kProxyKey), "URL", c.value));
    testing::LogSink log;
    EXPECT_EQ(StoredProxyUrl(), "");
    if (c.line.empty()) {
      EXPECT_THAT(log.Lines(), IsEmpty());
    } else {
      EXPECT_THAT(log.Lines(), ElementsAre(StartsWith(c.line)));
    }
    EXPECT_EQ(ProxyUrlForRequest(kBase, kRequest), "http://127.0.0.9:3128");
  }
}

TEST_F(ProxyStoreTest, ExpandStringIsReadUnexpanded) {
  ASSERT_TRUE(registry_.SetExpandString(std::string(kProxyKey), "URL", Sealed("http://%HOST%:3128")));
  EXPECT_EQ(StoredProxyUrl(), "http://%HOST%:3128");
}

TEST_F(ProxyStoreTest, AutoProxyEnabledSwitchesDiscovery) {
  testing::ScopedEnv proxy({{"HTTPS_PROXY", "http://u:p@127.0.0.9:3128"}});
  struct Case {
    std::string name;
    std::function<::testing::AssertionResult(testing::RegistrySandbox&)> seed;
    std::string want;
  };
  const std::string korvex(registry::kKorvexKey);
  const Case cases[] = {
      {"DWORD 1", [&](auto& r) { return r.SetDword(korvex, "AutoProxyEnabled", 1); }, "http://u:p@127.0.0.9:3128"},
      {"QWORD 1", [&](auto& r) { return r.SetQword(korvex, "AutoProxyEnabled", 1); }, "http://u:p@127.0.0.9:3128"},
      {"DWORD 0", [&](auto& r) { return r.SetDword(korvex, "AutoProxyEnabled", 0); }, ""},
      {"DWORD 2", [&](auto& r) { return r.SetDword(korvex, "AutoProxyEnabled", 2); }, ""},
      {"QWORD 2^32+1", [&](auto& r) { return r.SetQword(korvex, "AutoProxyEnabled", (1ull << 32) + 1); }, ""},
      {"string 1", [&](auto& r) { return r.SetString(korvex, "AutoProxyEnabled", "1"); }, ""},
      {"missing", [&](auto& r) { return r.SetString(korvex, "InstallPath", "C:\\Korvex"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(registry_.DeleteKey(korvex));
    ASSERT_TRUE(c.seed(registry_));
    testing::LogSink log;
    EXPECT_EQ(ProxyUrlForRequest(kBase, kRequest), c.want);
    EXPECT_THAT(log.Lines(), IsEmpty());
  }
}

TEST_F(ProxyStoreTest, DiscoveryAsksForTheBackendsHost) {
  ASSERT_TRUE(registry_.SetDword("SOFTWARE\\Korvex", "AutoProxyEnabled", 1));
  {
    testing::ScopedEnv proxy({{"HTTPS_PROXY", "127.0.0.9:3128"}});
    // An address without scheme comes back as two slashes, host and port.
    EXPECT_EQ(ProxyUrlForRequest(kBase, kRequest), "//127.0.0.9:3128");
  }
  testing::ScopedEnv proxy({{"HTTPS_PROXY", "http://127.0.0.9:3128"}, {"NO_PROXY", "other.org"}});
  // The request's own host does not count, the backend's does.
  EXPECT_EQ(ProxyUrlForRequest(kBase, "https://other.org/file"), "http://127.0.0.9:3128");
  testing::ScopedEnv bypass({{"NO_PROXY", "example.com"}});
  EXPECT_EQ(ProxyUrlForRequest(kBase, kRequest), "");
}

TEST_F(ProxyStoreTest, StoredProxyWinsOverDiscovery) {
  ASSERT_TRUE(registry_.SetDword("SOFTWARE\\Korvex", "AutoProxyEnabled", 1));
  testing::ScopedEnv proxy({{"HTTPS_PROXY", "http://127.0.0.9:3128"}});
  ASSERT_TRUE(StoreProxySetting("http://stored:1"));
  EXPECT_EQ(ProxyUrlForRequest(kBase, kRequest), "http://stored:1");
}

TEST_F(ProxyStoreTest, MissingProductKeyAndBadBaseUrl) {
  {
    testing::LogSink log;
    EXPECT_EQ(ProxyUrlForRequest(kBase, kRequest), "");
    EXPECT_THAT(log.Lines(), ElementsAre(StartsWith("ERRO error getting korvex key: ")));
  }
  ASSERT_TRUE(registry_.SetDword("SOFTWARE\\Korvex", "AutoProxyEnabled", 1));
  testing::ScopedEnv proxy({{"HTTPS_PROXY", "http://127.0.0.9:3128"}});
  testing::LogSink log;
  EXPECT_EQ(ProxyUrlForRequest(":foo", kRequest), "");
  EXPECT_THAT(log.Lines(), ElementsAre("WARN invalid URL \":foo\": the scheme before \":\" is empty"));
}

TEST_F(ProxyStoreTest, PasswordNeverReachesALogLineOrTheDiagnostics) {
  constexpr std::string_view kPassword = "Sup3rSecretPw";
  std::vector<std::string> diagnostics;
  log::SetDiagnosticSinkForTesting([&](std::string_view line) { diagnostics.emplace_back(line); });
  {
    testing::LogSink log;
    ASSERT_TRUE(StoreProxySetting("http://user:Sup3rSecretPw@127.0.0.1:3128"));
    EXPECT_EQ(ProxyUrlForRequest(kBase, kRequest), "http://user:Sup3rSecretPw@127.0.0.1:3128");
    EXPECT_THAT(StoredText(), Not(HasSubstr(kPassword)));
    // The same password through discovery, a corrupt store and an unparsable variable.
    ASSERT_TRUE(registry_.SetString(std::string(kProxyKey), "URL", "!!"));
    ASSERT_TRUE(registry_.SetDword("SOFTWARE\\Korvex", "AutoProxyEnabled", 1));
    testing::ScopedEnv proxy({{"HTTPS_PROXY", "http://user:Sup3rSecretPw@proxy:bad"},
                              {"https_proxy", "http://user:Sup3rSecretPw@127.0.0.1:3128"},
                              {"NO_PROXY", "nothing.example"}});
    (void)ProxyUrlForRequest(kBase, kRequest);
    const auto lines = log.Lines();
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr(kPassword)));
  }
  log::SetDiagnosticSinkForTesting(nullptr);
  EXPECT_FALSE(diagnostics.empty());
  for (const auto& line : diagnostics) EXPECT_THAT(line, Not(HasSubstr(kPassword)));
}

}  // namespace
}  // namespace korvex::proxy
