#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/wine_windows.h"
#include "net/proxy/discovery.h"
#include "support/http_test_server.h"
#include "support/log_sink.h"
#include "support/scoped_env.h"
#include "support/user_proxy_settings.h"

namespace korvex::proxy {
namespace {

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
    return user_.Seed(flags, proxy, bypass, script);
  }
  ::testing::AssertionResult SeedDefault(std::string_view proxy, std::string_view bypass) {
    return default_.Seed(proxy, bypass);
  }
  static std::optional<Proxy> Discover(std::string_view target) { return MakeSystemProvider()->GetHttpsProxy(target); }

  testing::ScopedEnv env_{testing::ScopedEnv::NoProxy()};
  testing::UserProxySettings user_;
  testing::WinHttpDefaultProxy default_;
};

TEST_F(WindowsDiscovery, NamedProxyAndItsBypassList) {
  ASSERT_TRUE(SeedUser(kNamedProxy, "http=a:80;https=b:443;c:8080", "<local>;*.bypassed.example"));
  ASSERT_TRUE(SeedDefault("d:3128", ""));
  testing::LogSink sink;
  std::optional<Proxy> found = Discover("https://backend.example.com/api");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ToString(), "WinHTTP:NamedProxy|://c:8080");
  // Bypassed: no proxy, and the default configuration's proxy is not used.
  EXPECT_EQ(Discover("https://host.bypassed.example/api"), std::nullopt);
  EXPECT_EQ(Discover("https://127.0.0.1:8443"), std::nullopt);  // <local>: loopback
  EXPECT_TRUE(sink.Lines().empty());
}

TEST_F(WindowsDiscovery, DefaultConfigurationWhenTheUserNamesNothingForTheProtocol) {
  ASSERT_TRUE(SeedUser(kNamedProxy, "HTTPS=b:443", ""));
  ASSERT_TRUE(SeedDefault("https=d:3128;http=e:80", "*.internal"));
  std::optional<Proxy> found = Discover("https://backend.example.com");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ToString(), "WinHTTP:WinHttpDefault|://d:3128");
  EXPECT_EQ(Discover("https://a.internal"), std::nullopt);

  ASSERT_TRUE(SeedUser(kDirect, "", ""));
  ASSERT_TRUE(SeedDefault("", ""));
  testing::LogSink sink;
  EXPECT_EQ(Discover("https://backend.example.com"), std::nullopt);
  EXPECT_TRUE(sink.Lines().empty());  // no proxy anywhere is no warning
}

TEST_F(WindowsDiscovery, EnvironmentWinsWithoutAskingWindows) {
  ASSERT_TRUE(SeedUser(kNamedProxy, "c:8080", ""));
  testing::ScopedEnv env({{"HTTPS_PROXY", "http://127.0.0.1:3128"}});
  std::optional<Proxy> found = Discover("https://backend.example.com");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Source(), "Environment[HTTPS_PROXY]");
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
  std::optional<Proxy> found = Discover("https://backend.example.com/api");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ToString(), "WinHTTP:AutoConfigUrl|://f:9090");
  // "DIRECT" is an answer without a proxy list: not found, so the named
  // proxy is next.
  found = Discover("https://host.direct.example/api");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Source(), "WinHTTP:NamedProxy");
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
  std::optional<Proxy> found = Discover("https://backend.example.com");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Source(), "WinHTTP:NamedProxy");
  const auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string want = std::string(log::Tag(log::Level::kWarning)) +
                           " [proxy.Provider.readWinHttpProxy] No proxy discovered via AutoConfigUrl, "
                           "http://127.0.0.1:1/proxy.pac: ";
  EXPECT_EQ(lines[0].rfind(want, 0), 0u) << lines[0];
}

}  // namespace
}  // namespace korvex::proxy
