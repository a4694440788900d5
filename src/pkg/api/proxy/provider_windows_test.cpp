#include <windows.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/handles_windows.h"
#include "base/wine_windows.h"
#include "pkg/api/proxy/provider.h"
#include "support/http_test_server.h"
#include "support/log_sink.h"
#include "support/scoped_env.h"

namespace korvex::api::proxy {
namespace {

constexpr const wchar_t* kConnections = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// One binary registry value replaced for a test and put back afterwards
// (deleted when it did not exist).
class SeededValue {
 public:
  SeededValue(HKEY root, const wchar_t* name) : name_(name) {
    if (RegCreateKeyExW(root, kConnections, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, key_.put(),
                        nullptr) != ERROR_SUCCESS) {
      return;
    }
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key_.get(), name_, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      std::vector<BYTE> data(size);
      if (RegQueryValueExW(key_.get(), name_, nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
        previous_ = std::move(data);
      }
    }
  }
  ~SeededValue() {
    if (!key_) return;
    if (previous_) {
      RegSetValueExW(key_.get(), name_, 0, REG_BINARY, previous_->data(), static_cast<DWORD>(previous_->size()));
    } else {
      RegDeleteValueW(key_.get(), name_);
    }
  }
  SeededValue(const SeededValue&) = delete;
  SeededValue& operator=(const SeededValue&) = delete;

  // DWORDs, then each text with its length before it.
  ::testing::AssertionResult Seed(std::initializer_list<DWORD> head, std::initializer_list<std::string_view> texts) {
    if (!key_) return ::testing::AssertionFailure() << "cannot open the Connections key";
    std::vector<BYTE> data;
    auto dword = [&data](DWORD value) {
      for (int shift = 0; shift < 32; shift += 8) data.push_back(static_cast<BYTE>(value >> shift));
    };
    for (DWORD value : head) dword(value);
    for (std::string_view text : texts) {
      dword(static_cast<DWORD>(text.size()));
      data.insert(data.end(), text.begin(), text.end());
    }
    const LSTATUS rc =
        RegSetValueExW(key_.get(), name_, 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
    if (rc != ERROR_SUCCESS) return ::testing::AssertionFailure() << "cannot seed: " << rc;
    return ::testing::AssertionSuccess();
  }

 private:
  const wchar_t* name_;
  UniqueHkey key_;
  std::optional<std::vector<BYTE>> previous_;
};

constexpr DWORD kDirect = 1;
constexpr DWORD kNamedProxy = 2;
constexpr DWORD kScript = 4;

// The user's Internet settings and WinHTTP's default configuration, both as
// Wine reads them (the binary values; the plain ProxyServer values are
// ignored). Automatic detection is left off: it needs DHCP or DNS (WPAD),
// which a test machine does not offer.
class WindowsDiscovery : public ::testing::Test {
 protected:
  ::testing::AssertionResult SeedUser(DWORD flags, std::string_view proxy, std::string_view bypass,
                                      std::string_view script = "") {
    return user_.Seed({0x46, 1, flags}, {proxy, bypass, script});
  }
  ::testing::AssertionResult SeedDefault(std::string_view proxy, std::string_view bypass) {
    return default_.Seed({0x18, 0, kNamedProxy}, {proxy, bypass});
  }
  static ProxyPtr Discover(std::string_view target) { return NewProvider()->GetHTTPSProxy(target); }

  testing::ScopedEnv env_{testing::ScopedEnv::NoProxy()};
  SeededValue user_{HKEY_CURRENT_USER, L"DefaultConnectionSettings"};
  SeededValue default_{HKEY_LOCAL_MACHINE, L"WinHttpSettings"};
};

TEST_F(WindowsDiscovery, NamedProxyAndItsBypassList) {
  ASSERT_TRUE(SeedUser(kNamedProxy, "http=a:80;https=b:443;c:8080", "<local>;*.bypassed.example"));
  ASSERT_TRUE(SeedDefault("d:3128", ""));
  testing::LogSink sink;
  ProxyPtr found = Discover("https://backend.example.com/api");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->String(), "WinHTTP:NamedProxy|://c:8080");
  // Bypassed: no proxy, and the default configuration's proxy is not used.
  EXPECT_EQ(Discover("https://host.bypassed.example/api"), nullptr);
  EXPECT_EQ(Discover("https://127.0.0.1:8443"), nullptr);  // <local>: loopback
  EXPECT_TRUE(sink.Lines().empty());
}

TEST_F(WindowsDiscovery, DefaultConfigurationWhenTheUserNamesNothingForTheProtocol) {
  ASSERT_TRUE(SeedUser(kNamedProxy, "HTTPS=b:443", ""));
  ASSERT_TRUE(SeedDefault("https=d:3128;http=e:80", "*.internal"));
  ProxyPtr found = Discover("https://backend.example.com");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->String(), "WinHTTP:WinHttpDefault|://d:3128");
  EXPECT_EQ(Discover("https://a.internal"), nullptr);

  ASSERT_TRUE(SeedUser(kDirect, "", ""));
  ASSERT_TRUE(SeedDefault("", ""));
  testing::LogSink sink;
  EXPECT_EQ(Discover("https://backend.example.com"), nullptr);
  EXPECT_TRUE(sink.Lines().empty());  // no proxy anywhere is no warning
}

TEST_F(WindowsDiscovery, EnvironmentWinsWithoutAskingWindows) {
  ASSERT_TRUE(SeedUser(kNamedProxy, "c:8080", ""));
  testing::ScopedEnv env({{"HTTPS_PROXY", "http://127.0.0.1:3128"}});
  ProxyPtr found = Discover("https://backend.example.com");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Src(), "Environment[HTTPS_PROXY]");
}

TEST_F(WindowsDiscovery, AutoConfigurationScript) {
  testing::HttpTestServer server;
  server.Handle("GET", "/proxy.pac",
                testing::HttpResponse::Text(
                    200,
                    "function FindProxyForURL(url, host) {\n"
                    "  if (dnsDomainIs(host, \".direct.example\")) return \"DIRECT\";\n"
                    "  return \"PROXY f:9090\";\n"
                    "}\n",
                    "application/x-ns-proxy-autoconfig"));
  ASSERT_TRUE(SeedUser(kNamedProxy | kScript, "c:8080", "", server.url127("/proxy.pac")));
  testing::LogSink sink;
  ProxyPtr found = Discover("https://backend.example.com/api");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->String(), "WinHTTP:AutoConfigUrl|://f:9090");
  // "DIRECT" is an answer without a proxy list: not found, so the named
  // proxy is next.
  found = Discover("https://host.direct.example/api");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Src(), "WinHTTP:NamedProxy");
  for (const std::string& line : sink.Lines()) {
    // Wine 8.0 fills a script's answer from its own heap instead of with
    // GlobalAlloc, so releasing it as documented fails there (and leaks).
    if (RunningUnderWine() && line.find("Failed to free struct \"ProxyInfo\"") != std::string::npos) continue;
    ADD_FAILURE() << line;
  }
}

TEST_F(WindowsDiscovery, UnreachableScriptIsLoggedAndTheNamedProxyUsed) {
  ASSERT_TRUE(SeedUser(kNamedProxy | kScript, "c:8080", "", "http://127.0.0.1:1/proxy.pac"));
  testing::LogSink sink;
  ProxyPtr found = Discover("https://backend.example.com");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Src(), "WinHTTP:NamedProxy");
  const auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string want = std::string(log::Tag(log::Level::kWarning)) +
                           " [proxy.Provider.readWinHttpProxy] No proxy discovered via AutoConfigUrl, "
                           "http://127.0.0.1:1/proxy.pac: ";
  EXPECT_EQ(lines[0].rfind(want, 0), 0u) << lines[0];
}

}  // namespace
}  // namespace korvex::api::proxy
