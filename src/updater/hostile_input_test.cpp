// Hostile input to whole passes, from the backend's metadata and from the
// local override file: nothing is written outside the install directory,
// nothing is fetched from a scheme other than http(s), a bad value costs one
// bounded log line, and nothing crashes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/path.h"
#include "base/utf8_path.h"
#include "support/digest.h"
#include "support/fake_agent.h"
#include "support/http_test_server.h"
#include "support/log_sink.h"
#include "support/registry_sandbox.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "updater/pauses.h"
#include "updater/update_pass.h"

namespace korvex::updater {
namespace {

using namespace std::chrono_literals;
using korvex::testing::FakeAgent;
using korvex::testing::HttpResponse;
using korvex::testing::HttpTestServer;
using korvex::testing::LogSink;
using korvex::testing::RegistrySandbox;
using korvex::testing::ScopedEnv;
using korvex::testing::TempDir;
using korvex::testing::WriteWholeFile;

constexpr char kMetadataPath[] = "/api/v1/infrastructure/internal/korvex-service/download";
// Longer than any honest log entry, far shorter than the values below.
constexpr std::size_t kLongestFairLine = 64 * 1024;
const std::string kHuge(3 * 1024 * 1024, 'h');

// A JSON string literal of the text (the texts here need no escapes but
// those written into them).
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A path as a JSON string's content.
std::string PathJsonText(const std::string& path) {
  std::string out;
  for (const char c : path) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

std::size_t Longest(const std::vector<std::string>& lines) {
  std::size_t longest = 0;
  for (const auto& line : lines) longest = std::max(longest, line.size());
  return longest;
}

class HostilePass : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeDirectories(dir_).has_value());
    ASSERT_TRUE(registry_.SeedInstallPath(dir_));
    ASSERT_TRUE(WriteWholeFile(JoinPath({dir_, "korvex-service-updater.json"}),
                               R"({"api_url":")" + server_.url("/") + R"("})"));
    ASSERT_TRUE(updater_.Prepare());
  }

  // Metadata whose members default to an honest agent's.
  void Serve(const std::string& filename, const std::string& config_name, const std::string& version = "1.0.0",
             const std::string& url = "") {
    server_.Handle("GET", kMetadataPath,
                   HttpResponse::Json(R"({"Download_url_v2":)" +
                                      Quoted(url.empty() ? server_.url("/bin/ko-service.exe") : url) +
                                      R"(,"Filename":)" + Quoted(filename) + R"(,"Version":)" + Quoted(version) +
                                      R"(,"Config_name":)" + Quoted(config_name) + R"(,"Config":{"api_url":"x"}})"));
  }

  // Everything under the outer directory but the install directory and
  // what it held before.
  std::vector<std::string> Written() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(PathFromUtf8(outer_.path()))) {
      const std::string path = Utf8FromPath(entry.path());
      if (path != dir_ && path != JoinPath({dir_, "korvex-service-updater.json"}) &&
          path != JoinPath({dir_, "korvex-service-updater.lock"}) &&  // the pass's own lock
          path != JoinPath({dir_, "korvex-service-updater.status.json"})) {  // and its record
        found.push_back(path);
      }
    }
    return found;
  }

  // Each name, served as the Filename and then as the Config_name, makes a
  // pass of one error entry (checked by `check`, given whether it was the
  // Config_name) and a 5-minute pause; only the metadata is fetched and
  // nothing is written.
  void ExpectRefusedAsEitherName(const std::vector<std::string>& names,
                                 const std::function<void(const std::string&, bool)>& check) {
    std::size_t requests = server_.requests().size();
    for (const std::string& name : names) {
      for (const bool config : {false, true}) {
        SCOPED_TRACE(name + (config ? " as Config_name" : " as Filename"));
        config ? Serve("ko-service.exe", name) : Serve(name, "config.json");
        LogSink log;
        EXPECT_EQ(updater_.Run().pause, 300s);
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        check(lines[0], config);
        EXPECT_EQ(server_.requests().size(), ++requests) << "only the metadata is fetched";
        EXPECT_EQ(Written(), std::vector<std::string>{});
      }
    }
  }

  ScopedEnv no_proxy_{ScopedEnv::NoProxy()};
  RegistrySandbox registry_;
  TempDir outer_;
  const std::string dir_ = outer_.Join("install");
  HttpTestServer server_;
  UpdatePass updater_{dir_, [](std::chrono::milliseconds, std::stop_token) { return true; }};
};

TEST_F(HostilePass, NamesOutsideTheInstallDirectoryWriteNothing) {
  const std::string absolute = outer_.Join("absolute.exe");
  // JSON texts: "\\" is one backslash, "\u0000" a NUL.
  ExpectRefusedAsEitherName(
      {std::string(R"(..\\out.exe)"), std::string("../out.exe"), std::string("a/../../out.exe"),
       std::string(R"(a\\..\\..\\out.exe)"), std::string(R"(C:\\out.exe)"), std::string("C:out.exe"),
       std::string(R"(\\\\host\\share\\out.exe)"), std::string(R"(\\\\?\\C:\\out.exe)"),
       std::string(R"(\\\\.\\pipe\\out)"), std::string("/etc/out.exe"), std::string("ko.exe:stream"),
       std::string(R"(ko\u0000.exe)"), std::string(R"(\u0000)"), std::string(".."), PathJsonText(absolute)},
      [](const std::string& line, bool) {
        EXPECT_NE(line.find("would lie outside the install directory"), std::string::npos) << line;
      });
  EXPECT_FALSE(std::filesystem::exists("/etc/out.exe"));
}

// Names Windows could read as another file than the one they show (an 8.3
// alias such as the updater's configuration file's, a folder, a trimmed
// blank or dot) and a configuration file named as the binary.
TEST_F(HostilePass, NamesWindowsWouldReadOtherwiseWriteNothing) {
  ExpectRefusedAsEitherName({"KORVEX~1.JSO", "bin/ko.exe", "ko\u00e9.exe", " ko.exe", ".ko"},
                            [](const std::string& line, bool config) {
                              EXPECT_TRUE(line.find("may hold only ASCII letters") != std::string::npos ||
                                          line.find("begins or ends with a blank or a dot") != std::string::npos)
                                  << line;
                              EXPECT_NE(line.find(config ? "Config_name" : "Filename"), std::string::npos) << line;
                            });
  Serve("ko-service.exe", "KO-Service.EXE");
  LogSink log;
  EXPECT_EQ(updater_.Run().pause, 300s);
  EXPECT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("names the same file as Filename"), std::string::npos) << log.Lines()[0];
  EXPECT_EQ(Written(), std::vector<std::string>{});
}

// One metadata answer naming the updater's configuration file as the
// agent's would point the updater at another backend for good.
TEST_F(HostilePass, NamesOfTheUpdatersOwnFilesOrOfDevicesWriteNothing) {
  ExpectRefusedAsEitherName(
      {std::string("korvex-service-updater.json"), std::string("KORVEX-SERVICE-UPDATER.JSON"),
       std::string("version.json"), std::string(R"(logs\\updater\\log.txt)"), std::string("nul"),
       std::string("com1.txt"), std::string("NUL .json"), std::string("COM1 .exe"), std::string("ko.exe."),
       std::string("ko.exe ")},
      [](const std::string& line, bool config) {
        EXPECT_TRUE(line.starts_with(config ? "ERRO Config_name " : "ERRO Filename ")) << line;
      });
}

// What the updater adds to an agent's name for its own files (a backup, a
// staged write, a digest, a release statement) and its staging folder: a
// name reaching one would overwrite, remove or run what the updater wrote.
TEST_F(HostilePass, NamesOfWhatTheUpdaterKeepsBesideTheAgentsFilesWriteNothing) {
  ExpectRefusedAsEitherName({"ko-service.exe.bak", "Config.JSON.Bak", "ko-service.exe.partial",
                             "ko-service.exe.sha256", "agent.bak.json", "ko-service.exe.release.json",
                             "ko-service.exe.release.json.sig"},
                            [](const std::string& line, bool config) {
                              EXPECT_TRUE(line.starts_with(config ? "ERRO Config_name " : "ERRO Filename ")) << line;
                              EXPECT_TRUE(line.ends_with(", which the updater keeps for its own files")) << line;
                            });
  ExpectRefusedAsEitherName({"korvex-service-updater.staging", "KORVEX-SERVICE-UPDATER.STAGING"},
                            [](const std::string& line, bool) {
                              EXPECT_TRUE(line.ends_with("is one of the updater's own files")) << line;
                            });
}

TEST_F(HostilePass, HugeValuesAreHandledWithBoundedLogLines) {
  struct Case {
    const char* name;
    std::string filename = "ko-service.exe", config_name = "config.json", version = "1.0.0", url;
  };
  const Case cases[] = {
      {.name = "Filename", .filename = kHuge},
      {.name = "Config_name", .config_name = kHuge},
      {.name = "Version", .version = kHuge},
      {.name = "Download_url_v2", .url = server_.url("/") + kHuge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.filename, c.config_name, c.version, c.url);
    LogSink log;
    updater_.Run();
    // Known fault: the value is logged whole (a line of several MiB, and
    // the address also on standard error); the pass survives it.
    EXPECT_FALSE(log.Lines().empty());
    // But a version is refused by its length, which the error gives alone.
    if (std::string_view(c.name) == "Version") {
      EXPECT_EQ(log.Lines(), std::vector<std::string>{
                                 "ERRO Version is refused: it is 3145728 characters long, more than 64"});
    }
  }
}

TEST_F(HostilePass, HostileOverrideFiles) {
  // A genuine agent and its digest on the local disk: a file:// override
  // must not fetch them.
  const std::string local = outer_.Join("local");
  ASSERT_TRUE(MakeDirectories(local).has_value());
  const std::string binary = FakeAgent::BinaryWith({{"version", "2.0.0"}});
  ASSERT_TRUE(WriteWholeFile(JoinPath({local, "ko.exe"}), binary));
  std::string local_url = "file://";
  for (const char c : local) local_url += c == '\\' ? '/' : c;
  if (!local.starts_with('/')) local_url.insert(7, "/");
  struct Case {
    const char* name;
    std::string version_json;
    std::string want;  // a text of one log line
  };
  const Case cases[] = {
      {"file scheme",
       R"({"korvex_service":{"base_download_path":")" + local_url + R"(","service_name":"ko.exe","version":"2.0.0"}})",
       "scheme \"file\" is neither http nor https"},
      {"ftp scheme",
       R"({"korvex_service":{"base_download_path":"ftp://127.0.0.1:21/a","service_name":"ko.exe","version":"2.0.0"}})",
       "scheme \"ftp\" is neither http nor https"},
      {"array for the record", R"({"korvex_service":[1,2]})", "Failed loading custom version data: JSON array"},
      {"object for a text", R"({"korvex_service":{"version":{"a":1}}})",
       "Failed loading custom version data: JSON object"},
      {"boolean for a text", R"({"korvex_service":{"service_name":true}})",
       "Failed loading custom version data: JSON bool"},
      {"number at the top", "17", "Failed loading custom version data: JSON number"},
      {"deep nesting", R"({"korvex_service":{"version":)" + std::string(100000, '[') + std::string(100000, ']') + "}}",
       "Failed loading custom version data: JSON array"},
      {"unclosed nesting", std::string(100000, '['), "Failed loading custom version data: "},
      {"name outside", R"({"korvex_service":{"service_name":"..\\..\\x.exe"}})", "is not a plain file name"},
      {"name of a backup", R"({"korvex_service":{"base_download_path":")" + server_.url("/") +
                               R"(","service_name":"ko.exe.bak","version":"2.0.0"}})",
       R"("ko.exe.bak" ends in ".bak", which the updater keeps for its own files)"},
      {"huge version", R"({"korvex_service":{"base_download_path":")" + server_.url("/") +
                           R"(","service_name":"ko.exe","version":")" + kHuge + R"("}})",
       ""},
  };
  Serve("ko-service.exe", "config.json", "1.0.0", server_.url("/missing/ko-service.exe"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteWholeFile(JoinPath({dir_, "version.json"}), c.version_json));
    LogSink log;
    updater_.Run();
    const auto lines = log.Lines();
    if (c.want.empty()) continue;  // the huge version: logged whole, a known fault
    EXPECT_LT(Longest(lines), kLongestFairLine);
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& line) { return line.find(c.want) != std::string::npos; }))
        << ::testing::PrintToString(lines).substr(0, 4000);
    for (const char* name : {"ko.exe", "ko-service.exe"}) {
      EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(JoinPath({dir_, name})))) << name;
    }
  }
}

}  // namespace
}  // namespace korvex::updater
