// A name from the backend that Windows reads as another file: the 8.3 alias
// Windows (and Wine) give the updater's configuration file.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/path.h"
#include "base/unicode_windows.h"
#include "support/http_test_server.h"
#include "support/log_sink.h"
#include "support/registry_sandbox.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "updater/update_pass.h"

namespace korvex::updater {
namespace {

using namespace std::chrono_literals;
using korvex::testing::HttpResponse;
using korvex::testing::HttpTestServer;
using korvex::testing::LogSink;
using korvex::testing::ReadWholeFile;
using korvex::testing::RegistrySandbox;
using korvex::testing::ScopedEnv;
using korvex::testing::TempDir;
using korvex::testing::WriteWholeFile;

TEST(HostileNamesWindows, TheConfigurationFilesShortAliasWritesNothing) {
  ScopedEnv no_proxy{ScopedEnv::NoProxy()};
  RegistrySandbox registry;
  TempDir dir;
  HttpTestServer server;
  ASSERT_TRUE(registry.SeedInstallPath(dir.path()));
  const std::string config = dir.Join("korvex-service-updater.json");
  const std::string content = R"({"api_url":")" + server.url("/") + R"("})";
  ASSERT_TRUE(WriteWholeFile(config, content));
  wchar_t alias_path[MAX_PATH];
  const DWORD length = GetShortPathNameW(Widen(config).c_str(), alias_path, MAX_PATH);
  ASSERT_GT(length, 0u) << GetLastError();
  const std::string alias = SplitPath(Narrow(std::wstring(alias_path, length))).second;
  ASSERT_NE(alias, "korvex-service-updater.json") << "no alias to try";
  // The alias is the same file.
  EXPECT_EQ(ReadWholeFile(dir.Join(alias)), content);

  server.Handle("GET", "/api/v1/infrastructure/internal/korvex-service/download",
                HttpResponse::Json(R"({"Download_url_v2":")" + server.url("/bin/ko-service.exe") +
                                   R"(","Filename":"ko-service.exe","Version":"1.0.0","Config_name":")" + alias +
                                   R"(","Config":{"api_url":"http://elsewhere.example/"}})"));
  UpdatePass updater(dir.path(), [](std::chrono::milliseconds, std::stop_token) { return true; });
  ASSERT_TRUE(updater.Prepare());
  LogSink log;
  EXPECT_EQ(updater.Run().pause, 300s);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("Config_name \"" + alias + "\" may hold only"), std::string::npos) << log.Lines()[0];
  EXPECT_EQ(ReadWholeFile(config), content);
  EXPECT_EQ(server.requests().size(), 1u) << "only the metadata";
}

}  // namespace
}  // namespace korvex::updater
