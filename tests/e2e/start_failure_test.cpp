// The update task cannot begin without a usable configuration: the real
// executable logs why and ends with status 1, so that the service manager's
// failure action (a restart after a delay) applies.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/path.h"
#include "support/http_test_server.h"
#include "support/log_line.h"
#include "support/registry_sandbox.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/updater_run.h"

namespace korvex::testing {
namespace {

TEST(UpdateTaskStart, AnUnusableConfigurationEndsTheProcessWithStatusOne) {
  const struct {
    const char* what;
    const char* config;  // nullptr: no file
    const char* logged;
  } kCases[] = {
      {"no configuration file", nullptr, "ERRO configuration file "},
      {"no api_url", R"({"other": 1})", "ERRO missing configuration parameter 'api_url'"},
      {"a base URL that does not parse", R"({"api_url": "http://backend:port/"})",
       "ERRO error parsing base url: invalid URL \"http://backend:port/\": port \"port\" is not a number"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    RegistrySandbox registry;
    TempDir install;
    ASSERT_TRUE(registry.SeedInstallPath(install.path()));
    if (c.config != nullptr) {
      ASSERT_TRUE(WriteWholeFile(JoinPath({install.path(), "korvex-service-updater.json"}), c.config));
    }
    const UpdaterRun run = RunUpdater({});
    EXPECT_EQ(run.status, 1) << run.failure;
    const auto messages =
        Messages(ReadWholeFile(JoinPath({install.path(), "logs", "updater", "log.txt"})).value_or(""), false);
    EXPECT_TRUE(std::ranges::any_of(messages, [&](const std::string& m) { return m.starts_with(c.logged); }))
        << ::testing::PrintToString(messages);
  }
}

// A pass worker logs from its first step into the directory the service
// names, so what stops it is in the log file and not only "the update pass
// ended with exit status N" there.
TEST(UpdateTaskStart, APassWorkerLogsWhatStopsItInTheServicesLogFile) {
  const struct {
    const char* what;
    bool config;  // a configuration file naming the test backend
    int status;
    std::string logged;
  } kCases[] = {
      {"no configuration file", false, 1, "ERRO configuration file "},
      {"InstallPath unreadable", true, 75, "ERRO " + SystemMessage(kErrorFileNotFound)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    RegistrySandbox registry;  // no InstallPath at all
    ScopedEnv no_proxy(ScopedEnv::NoProxy());
    TempDir install;
    HttpTestServer backend;
    backend.Handle("GET", "/api/v1/infrastructure/internal/korvex-service/download",
                   HttpResponse::Json(R"({"Download_url_v2":"/bin/ko-service.exe","Filename":"ko-service.exe",)"
                                      R"("Version":"2.0.0","Config_name":"config.json"})"));
    if (c.config) {
      ASSERT_TRUE(WriteWholeFile(JoinPath({install.path(), "korvex-service-updater.json"}),
                                 R"({"api_url":")" + backend.url("/") + R"("})"));
    }
    const UpdaterRun run = RunUpdater({"-pass", install.path()});
    EXPECT_EQ(run.status, c.status) << run.failure << run.err;
    const auto messages =
        Messages(ReadWholeFile(JoinPath({install.path(), "logs", "updater", "log.txt"})).value_or(""), false);
    EXPECT_TRUE(std::ranges::any_of(messages, [&](const std::string& m) { return m.starts_with(c.logged); }))
        << ::testing::PrintToString(messages);
  }
}

}  // namespace
}  // namespace korvex::testing
