// A whole pass of the real executable through a real proxy (tinyproxy with
// Basic credentials) stored with -proxy_uri: the metadata request and both
// downloads reach the backend through it, and nothing the updater writes
// (console, standard error, log files) holds the password or the user name.
// With a wrong password the request fails with a clear error and the task
// carries on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/path.h"
#include "base/process.h"
#include "base/utf8_path.h"
#include "support/agent_backend.h"
#include "support/binary_path.h"
#include "support/http_test_server.h"
#include "support/log_line.h"
#include "support/registry_sandbox.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tinyproxy.h"
#include "support/updater_run.h"
#include "support/wait_for.h"

namespace korvex::testing {
namespace {

constexpr char kUser[] = "proxyuser7";
constexpr char kPassword[] = "Pr0xyS3cretPw";

class ProxyPass : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Tinyproxy::Available()) GTEST_SKIP() << "the host's tinyproxy cannot be run here";
    auto proxy = Tinyproxy::Start(kUser, kPassword);
    ASSERT_TRUE(proxy.has_value()) << proxy.error().message();
    proxy_ = std::move(*proxy);
    ASSERT_TRUE(registry_.SeedInstallPath(install_.path()));
    ASSERT_TRUE(WriteWholeFile(JoinPath({install_.path(), "korvex-service-updater.json"}),
                               R"({"api_url":")" + backend_.url("/") + R"("})"));
    (void)OfferAgent(backend_, "1.0.0");
  }

  std::string ProxyUrl(const std::string& password) const {
    return "http://" + std::string(kUser) + ":" + password + "@127.0.0.1:" + std::to_string(proxy_->port());
  }

  struct Run {
    std::string written;      // standard output and error
    bool still_running = false;  // when it was ended
  };
  // Runs the updater's service task until the log holds the text (at most
  // 60 s), then ends it.
  Run RunUntilLogged(const std::string& text) {
    const std::string err_path = scratch_.Join("stderr.txt");
    Command updater(CommandSetup{.program = BinaryPath(KORVEX_UPDATER_TARGET),
                                 .collect_stdout = true,
                                 .stderr_path = err_path});
    EXPECT_TRUE(updater.Start().has_value());
    (void)WaitFor([&] { return Log().find(text) != std::string::npos; });
    const bool still_running = updater.Kill().has_value();
    (void)updater.Wait();
    return {updater.output() + ReadWholeFile(err_path).value_or(""), still_running};
  }

  std::string Log() const {
    return ReadWholeFile(JoinPath({install_.path(), "logs", "updater", "log.txt"})).value_or("");
  }

  // Every byte of every file under the install directory.
  std::string AllFiles() const {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(PathFromUtf8(install_.path()))) {
      if (entry.is_regular_file()) all += ReadWholeFile(Utf8FromPath(entry.path())).value_or("");
    }
    return all;
  }

  ScopedEnv no_proxy_{ScopedEnv::NoProxy()};
  RegistrySandbox registry_;
  TempDir install_;
  TempDir scratch_;
  HttpTestServer backend_;
  std::unique_ptr<Tinyproxy> proxy_;
};

TEST_F(ProxyPass, EveryRequestGoesThroughTheStoredProxyAndNoSecretIsWritten) {
  const UpdaterRun stored = RunUpdater({"-proxyURI", ProxyUrl(kPassword)});
  ASSERT_EQ(stored.status, 0) << stored.err;
  std::string written = stored.out + stored.err;

  written += RunUntilLogged("successfully installed").written;
  const std::string log = Log();
  EXPECT_NE(log.find("successfully installed ko-service.exe in version 1.0.0"), std::string::npos) << log;

  const auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 5u);  // metadata, statement, its signature, binary, digest
  for (const auto& request : requests) {
    SCOPED_TRACE(request.target);
    EXPECT_NE(request.headers.Get("Via").value_or("").find("tinyproxy"), std::string::npos)
        << "the request did not come through the proxy";
  }

  written += AllFiles();
  EXPECT_EQ(written.find(kPassword), std::string::npos) << "the password was written";
  EXPECT_EQ(written.find(kUser), std::string::npos) << "the user name was written";
}

TEST_F(ProxyPass, AWrongPasswordIsAClearErrorAndTheTaskCarriesOn) {
  const UpdaterRun stored = RunUpdater({"-proxyURI", ProxyUrl("wrong")});
  ASSERT_EQ(stored.status, 0) << stored.err;

  // tinyproxy answers wrong credentials with 401, missing ones with 407.
  const Run run = RunUntilLogged("Status: 40");
  const std::string log = Log();
  EXPECT_TRUE(MatchesSomewhere(log, "request was not OK for " + std::string(kMetadataPath) +
                                         "\\. Method: GET\\. Status: 40[17] [A-Za-z ]+\\. "))
      << log;
  EXPECT_TRUE(run.still_running) << "the task must wait for its next pass";
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_EQ((run.written + AllFiles()).find(kUser), std::string::npos);
}

}  // namespace
}  // namespace korvex::testing
