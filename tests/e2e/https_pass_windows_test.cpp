// Whole passes of the real executable over HTTPS: the backend behind real TLS
// servers on 127.0.0.1 (socat, certificates made by the host's openssl at test
// time), the test root in the machine's root store. A trusted backend
// installs the agent; a refused certificate, for the metadata or for the
// download, is an error entry that names the fault, and no agent is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>
#include <winhttp.h>

#include "base/path.h"
#include "base/process.h"
#include "base/utf8_path.h"
#include "base/wine_windows.h"
#include "fake_agent/state_file.h"
#include "support/agent_backend.h"
#include "support/binary_path.h"
#include "support/http_test_server.h"
#include "support/log_line.h"
#include "support/registry_sandbox.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tls_front.h"
#include "support/trusted_root_windows.h"
#include "support/wait_for.h"

namespace korvex::testing {
namespace {

using Server = TestCertificates::Server;

class HttpsPass : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestCertificates::Available()) GTEST_SKIP() << "the host's openssl and socat cannot be run here";
    auto certificates = TestCertificates::Make();
    ASSERT_TRUE(certificates.has_value()) << certificates.error().message();
    certificates_ = std::move(*certificates);
    auto root = TrustedRoot::Add(certificates_->RootDer());
    ASSERT_TRUE(root.has_value()) << root.error().message();
    root_ = std::move(*root);
    for (Server server : {Server::kTrusted, Server::kUntrustedRoot}) {
      auto front = TlsFront::Start(*certificates_, server, backend_.port());
      ASSERT_TRUE(front.has_value()) << front.error().message();
      fronts_[server] = std::move(*front);
    }
    ASSERT_TRUE(registry_.SeedInstallPath(install_.path()));
    (void)OfferAgent(backend_, "1.0.0");
  }

  const TlsFront& Front(Server server) { return *fronts_.at(server); }

  // The backend's address for the updater, and where its metadata sends the download.
  void Serve(const std::string& api_url, const std::string& download_url) {
    ASSERT_TRUE(WriteWholeFile(JoinPath({install_.path(), "korvex-service-updater.json"}),
                               R"({"api_url":")" + api_url + R"("})"));
    backend_.Handle("GET", kMetadataPath,
                    HttpResponse::Json(R"({"Download_url_v2":")" + download_url +
                                       R"(","Filename":"ko-service.exe","Version":"1.0.0",)"
                                       R"("Config_name":"config.json","Config":{"api_url":"https://api.example"}})"));
  }

  // Runs the updater's service task until its log holds the text (at most
  // 60 s), then ends it; gives the log's messages.
  std::vector<std::string> RunUntilLogged(const std::string& text) {
    Command updater(CommandSetup{.program = BinaryPath(KORVEX_UPDATER_TARGET)});
    EXPECT_TRUE(updater.Start().has_value());
    (void)WaitFor([&] { return Log().find(text) != std::string::npos; });
    (void)updater.Kill();
    (void)updater.Wait();
    return Messages(Log(), /*console=*/false);
  }

  std::string Log() const {
    return ReadWholeFile(JoinPath({install_.path(), "logs", "updater", "log.txt"})).value_or("");
  }

  bool InInstallDir(const std::string& name) const {
    return std::filesystem::exists(PathFromUtf8(JoinPath({install_.path(), name})));
  }

  ScopedEnv no_proxy_{ScopedEnv::NoProxy()};
  RegistrySandbox registry_;
  TempDir install_;
  HttpTestServer backend_;
  std::unique_ptr<TestCertificates> certificates_;
  std::unique_ptr<TrustedRoot> root_;
  std::map<Server, std::unique_ptr<TlsFront>> fronts_;
};

TEST_F(HttpsPass, InstallsTheAgentFromATrustedBackend) {
  const TlsFront& trusted = Front(Server::kTrusted);
  Serve(trusted.url("/"), trusted.url(kAgentRoute));
  const auto messages = RunUntilLogged("successfully installed");
  EXPECT_NE(std::ranges::find(messages, "INFO successfully installed ko-service.exe in version 1.0.0"), messages.end())
      << ::testing::PrintToString(messages);
  EXPECT_EQ(fake_agent::LoadState(install_.path())["running"], "1");
  std::vector<std::string> paths;
  for (const auto& request : backend_.requests()) paths.push_back(request.path);
  EXPECT_EQ(paths, (std::vector<std::string>{kMetadataPath, kStatementRoute, kStatementSignatureRoute, kAgentRoute,
                                            kDigestRoute}));
  EXPECT_TRUE(backend_.unexpected().empty());
}

TEST_F(HttpsPass, ARefusedCertificateIsAnErrorEntryAndNothingIsWritten) {
  const TlsFront& trusted = Front(Server::kTrusted);
  const TlsFront& untrusted = Front(Server::kUntrustedRoot);
  const struct {
    std::string name;
    std::string api_url;
    std::string download_url;
    std::string entry;                  // the error entry, less the number
    std::vector<std::string> requests;  // that reach the backend
  } cases[] = {
      {"metadata from an untrusted root", untrusted.url("/"), trusted.url(kAgentRoute),
       "ERRO GET \"" + untrusted.url(kMetadataPath) + "\": TLS failure: certificate chains to an untrusted root",
       {}},
      {"metadata from a host asked by address", trusted.url127("/"), trusted.url(kAgentRoute),
       "ERRO GET \"" + trusted.url127(kMetadataPath) + "\": TLS failure: certificate does not name the host", {}},
      // The release's statement is its first file asked for.
      {"download from an untrusted root", trusted.url("/"), untrusted.url(kAgentRoute),
       "ERRO error with the release statement: error happened while downloading " + untrusted.url(kStatementRoute) +
           ": GET \"" + untrusted.url(kStatementRoute) + "\": TLS failure: certificate chains to an untrusted root",
       {kMetadataPath}},
  };
  // Windows tells these by its callback's flags; Wine 8 by a failed handshake.
  const std::string number =
      " (WinHTTP error " +
      std::to_string(RunningUnderWine() ? ERROR_WINHTTP_SECURE_CHANNEL_ERROR : ERROR_WINHTTP_SECURE_FAILURE) + ")";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen_before = backend_.requests().size();
    Serve(c.api_url, c.download_url);
    const auto messages = RunUntilLogged("TLS failure");
    EXPECT_NE(std::ranges::find(messages, c.entry + number), messages.end())
        << c.entry + number << "\nlog:\n" << ::testing::PrintToString(messages);
    EXPECT_FALSE(InInstallDir("ko-service.exe"));
    EXPECT_FALSE(InInstallDir("ko-service.exe.partial"));
    EXPECT_FALSE(InInstallDir("ko-service.exe.sha256"));
    std::vector<std::string> paths;
    const auto requests = backend_.requests();
    for (auto it = requests.begin() + static_cast<std::ptrdiff_t>(seen_before); it != requests.end(); ++it) {
      paths.push_back(it->path);
    }
    EXPECT_EQ(paths, c.requests);
    ASSERT_TRUE(WriteWholeFile(JoinPath({install_.path(), "logs", "updater", "log.txt"}), ""));
  }
  EXPECT_TRUE(backend_.unexpected().empty());
}

}  // namespace
}  // namespace korvex::testing
