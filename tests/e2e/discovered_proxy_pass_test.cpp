// Proxies as the hosts that need discovery report them: "host:port", no
// scheme. Each test is a whole pass of the real executable, with
// "AutoProxyEnabled" 1, installing the agent through a real proxy
// (tinyproxy) that one source names: the environment on both targets; under
// Wine also the user's named proxy, an auto-configuration script and
// WinHTTP's default configuration. The backend is named localhost and the
// proxy 127.0.0.1 (under Wine a proxied request to 127.0.0.1 goes out in
// relative form). Last, one client whose stored proxy is cleared by another
// process goes direct from its next request on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "backend/client.h"
#include "base/path.h"
#include "base/process.h"
#include "log/logger.h"
#include "net/proxy/proxy_setting.h"
#include "net/proxy_address.h"
#include "support/agent_backend.h"
#include "support/binary_path.h"
#include "support/http_test_server.h"
#include "support/registry_sandbox.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tinyproxy.h"
#include "support/updater_run.h"
#include "support/user_proxy_settings.h"
#include "support/wait_for.h"

namespace korvex::testing {
namespace {

constexpr char kUser[] = "discoUser4";
constexpr char kPassword[] = "Disc0veredPw";
constexpr char kInstalled[] = "successfully installed ko-service.exe in version 1.0.0";

class DiscoveredProxyPass : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Tinyproxy::Available()) GTEST_SKIP() << "the host's tinyproxy cannot be run here";
    ASSERT_TRUE(registry_.SeedInstallPath(install_.path()));
    ASSERT_TRUE(registry_.SetDword("SOFTWARE\\Korvex", "AutoProxyEnabled", 1));
    ASSERT_TRUE(WriteWholeFile(JoinPath({install_.path(), "korvex-service-updater.json"}),
                               R"({"api_url":")" + backend_.url("/") + R"("})"));
    (void)OfferAgent(backend_, "1.0.0");
  }

  // A proxy without authentication, or with kUser and kPassword.
  std::unique_ptr<Tinyproxy> StartProxy(bool authenticated) {
    auto proxy = authenticated ? Tinyproxy::Start(kUser, kPassword) : Tinyproxy::Start("", "");
    EXPECT_TRUE(proxy.has_value()) << proxy.error().message();
    return proxy ? std::move(*proxy) : nullptr;
  }

  std::string Log() const {
    return ReadWholeFile(JoinPath({install_.path(), "logs", "updater", "log.txt"})).value_or("");
  }

  // Runs the service task until the agent is installed (at most 60 s), then
  // expects every request of the pass to have come through the proxy, and
  // nothing written to hold the password.
  void ExpectAPassThrough(const Tinyproxy& proxy) {
    const std::string err_path = scratch_.Join("stderr.txt");
    Command updater(CommandSetup{.program = BinaryPath(KORVEX_UPDATER_TARGET),
                                 .collect_stdout = true,
                                 .stderr_path = err_path});
    ASSERT_TRUE(updater.Start().has_value());
    (void)WaitFor([&] { return Log().find(kInstalled) != std::string::npos; });
    (void)updater.Kill();
    (void)updater.Wait();
    const std::string log = Log();
    ASSERT_NE(log.find(kInstalled), std::string::npos) << log;
    const auto requests = backend_.requests();
    ASSERT_EQ(requests.size(), 5u);  // metadata, statement, its signature, binary, digest
    for (const auto& request : requests) {
      SCOPED_TRACE(request.target);
      EXPECT_NE(request.headers.Get("Via").value_or("").find("tinyproxy"), std::string::npos)
          << "not through the proxy";
    }
    EXPECT_NE(proxy.Log().find(kMetadataPath), std::string::npos) << proxy.Log();
    const std::string written = updater.output() + ReadWholeFile(err_path).value_or("") + log;
    EXPECT_EQ(written.find(kPassword), std::string::npos) << "the password was written";
  }

  static std::string HostPort(const Tinyproxy& proxy) { return "127.0.0.1:" + std::to_string(proxy.port()); }

  ScopedEnv no_proxy_{ScopedEnv::NoProxy()};
  RegistrySandbox registry_;
  TempDir install_;
  TempDir scratch_;
  HttpTestServer backend_;
};

TEST_F(DiscoveredProxyPass, EnvironmentHostAndPort) {
  const auto proxy = StartProxy(false);
  ASSERT_NE(proxy, nullptr);
  ScopedEnv env({{"HTTPS_PROXY", HostPort(*proxy)}});
  ExpectAPassThrough(*proxy);
}

TEST_F(DiscoveredProxyPass, EnvironmentHostAndPortWithCredentials) {
  const auto proxy = StartProxy(true);
  ASSERT_NE(proxy, nullptr);
  ScopedEnv env({{"HTTPS_PROXY", std::string(kUser) + ":" + kPassword + "@" + HostPort(*proxy)}});
  ExpectAPassThrough(*proxy);
}

TEST_F(DiscoveredProxyPass, UsersNamedProxy) {
  if (!UserProxySettings::Supported()) GTEST_SKIP() << "no Internet settings on this platform";
  const auto proxy = StartProxy(false);
  ASSERT_NE(proxy, nullptr);
  UserProxySettings settings;
  ASSERT_TRUE(settings.Seed(UserProxySettings::kNamedProxy, HostPort(*proxy), "", ""));
  ExpectAPassThrough(*proxy);
}

TEST_F(DiscoveredProxyPass, AutoConfigurationScript) {
  if (!UserProxySettings::Supported()) GTEST_SKIP() << "no Internet settings on this platform";
  const auto proxy = StartProxy(false);
  ASSERT_NE(proxy, nullptr);
  HttpTestServer scripts;
  scripts.Handle("GET", "/proxy.pac",
                 HttpResponse::Text(200,
                                    "function FindProxyForURL(url, host) {\n"
                                    "  return \"PROXY " + HostPort(*proxy) + "\";\n"
                                    "}\n",
                                    "application/x-ns-proxy-autoconfig"));
  UserProxySettings settings;
  ASSERT_TRUE(settings.Seed(UserProxySettings::kScript, "", "", scripts.url127("/proxy.pac")));
  ExpectAPassThrough(*proxy);
}

TEST_F(DiscoveredProxyPass, WinHttpDefaultConfiguration) {
  if (!UserProxySettings::Supported()) GTEST_SKIP() << "no WinHTTP settings on this platform";
  const auto proxy = StartProxy(false);
  ASSERT_NE(proxy, nullptr);
  UserProxySettings user;
  ASSERT_TRUE(user.Seed(UserProxySettings::kDirect, "", "", ""));
  WinHttpDefaultProxy settings;
  ASSERT_TRUE(settings.Seed(HostPort(*proxy), ""));
  ExpectAPassThrough(*proxy);
}

// A proxy the transport cannot use (socks5 under WinHTTP; a scheme neither
// speaks elsewhere): an error entry that names the scheme, on each pass,
// and nothing sent direct.
TEST_F(DiscoveredProxyPass, AProxyTheTransportCannotUseIsAnErrorEntry) {
  const auto supported = net::SupportedProxySchemes();
  const std::string scheme =
      std::ranges::find(supported, std::string_view("socks5")) == supported.end() ? "socks5" : "ftp";
  ScopedEnv env({{"HTTPS_PROXY", scheme + "://" + kUser + ":" + kPassword + "@127.0.0.1:1080"}});
  const std::string err_path = scratch_.Join("stderr.txt");
  Command updater(CommandSetup{.program = BinaryPath(KORVEX_UPDATER_TARGET),
                               .collect_stdout = true,
                               .stderr_path = err_path});
  ASSERT_TRUE(updater.Start().has_value());
  const std::string named = "the scheme \"" + scheme + "\" is not supported here";
  (void)WaitFor([&] { return Log().find(named) != std::string::npos; });
  (void)updater.Kill();
  (void)updater.Wait();
  const std::string log = Log();
  const std::size_t at = log.find(named);
  ASSERT_NE(at, std::string::npos) << log;
  const std::size_t line = log.rfind('\n', at) + 1;
  EXPECT_NE(log.substr(line, at - line).find(log::Tag(log::Level::kError)), std::string::npos) << log.substr(line);
  EXPECT_TRUE(backend_.requests().empty()) << "sent direct";
  const std::string written = updater.output() + ReadWholeFile(err_path).value_or("") + log;
  EXPECT_EQ(written.find(kPassword), std::string::npos) << "the password was written";
}

// A stored proxy cleared by another process: the same client goes direct
// from its next request, without a restart.
TEST_F(DiscoveredProxyPass, AClearedProxyAppliesFromTheNextRequest) {
  ASSERT_TRUE(registry_.SetDword("SOFTWARE\\Korvex", "AutoProxyEnabled", 0));
  const auto proxy = StartProxy(false);
  ASSERT_NE(proxy, nullptr);
  const UpdaterRun stored = RunUpdater({"-proxyURI", HostPort(*proxy)});
  ASSERT_EQ(stored.status, 0) << stored.err;

  auto client = backend::BackendClient::Create(backend_.url("/"), {.proxy_lookup = korvex::proxy::ProxyUrlForRequest});
  ASSERT_TRUE(client.has_value());
  auto metadata = (*client)->GetComponentMetadata("korvex-service");
  ASSERT_TRUE(metadata.has_value()) << metadata.error().message();

  const UpdaterRun cleared = RunUpdater({"-proxyURI="});
  ASSERT_EQ(cleared.status, 0) << cleared.err;
  metadata = (*client)->GetComponentMetadata("korvex-service");
  ASSERT_TRUE(metadata.has_value()) << metadata.error().message();

  const auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].headers.Get("Via").value_or("").find("tinyproxy"), std::string::npos);
  EXPECT_FALSE(requests[1].headers.Has("Via")) << "still through the proxy";
}

}  // namespace
}  // namespace korvex::testing
