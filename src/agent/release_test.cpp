#include "agent/release.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/path.h"
#include "support/http_test_server.h"
#include "support/log_sink.h"
#include "support/temp_dir.h"

namespace korvex::agent {
namespace {

using korvex::testing::HttpTestServer;
using korvex::testing::LogSink;
using korvex::testing::TempDir;

class AgentMetadata : public ::testing::Test {
 protected:
  // A release made as the pass makes it, kept only when it is one.
  Status Set(backend::ComponentMetadata metadata) {
    auto release = AgentRelease::Make(std::move(metadata), dir_.path());
    if (!release) return Fail(release.error());
    release_ = std::move(*release);
    return {};
  }

  static backend::ComponentMetadata Backend() {
    return {.download_url = "https://backend/dl/ko-service-2.3.0.exe",
            .download_url_v2 = "https://backend/dl/v2/ko-service-2.3.0.exe",
            .filename = "ko-service.exe",
            .version = "2.3.0",
            .config_name = "ko-service.json",
            .config = {"https://api.example/"}};
  }

  TempDir dir_;
  std::optional<AgentRelease> release_;
};

TEST_F(AgentMetadata, Overrides) {
  struct Case {
    const char* name;
    std::optional<std::string> version_json;  // nothing: no file
    std::string url;                          // expected Download_url and _v2; "backend": unchanged
    std::string filename;
    std::string version;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "backend", "ko-service.exe", "2.3.0"},
      {"path example",
       R"({"korvex_service":{"base_download_path":"https://dl.example.com/agents","version":"2.4.0",)"
       R"("cluster":"prod","service_name":"ko-service.exe"}})",
       "https://dl.example.com/agents/prod/2.4.0/ko-service.exe", "ko-service.exe", "2.4.0"},
      {"any key case, extra keys, query and fragment kept, path escaped",
       R"({"KORVEX_SERVICE":{"Base_Download_Path":"https://u:p@h:8443/a/b/?x=1#f","VERSION":"2.5.0",)"
       R"("Service_Name":"new agent.exe","zzz":[1]},"other":1} trailing garbage)",
       "https://u:p@h:8443/a/b/2.5.0/new%20agent.exe?x=1#f", "new agent.exe", "2.5.0"},
      {"empty cluster, dot segments and duplicate slashes",
       R"({"korvex_service":{"base_download_path":"https://h/a/../b//c/./","cluster":"","version":"1.0.0",)"
       R"("service_name":"ko.exe"}})",
       "https://h/b/c/1.0.0/ko.exe", "ko.exe", "1.0.0"},
      {"empty base path gives a relative address",
       R"({"korvex_service":{"cluster":"prod","version":"2.4.0","service_name":"ko.exe"}})",
       "prod/2.4.0/ko.exe", "ko.exe", "2.4.0"},
      {"host only", R"({"korvex_service":{"base_download_path":"http://h","version":"3.0.0","service_name":"k"}})",
       "http://h/3.0.0/k", "k", "3.0.0"},
      // Blanked fields leave no file name: refused, as the backend's would be.
      {"{} blanks the four fields", "{}", "", "", ""},
      {"null members blank them too", R"({"korvex_service":{"version":null}})", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = JoinPath({dir_.path(), "version.json"});
    if (c.version_json) {
      ASSERT_TRUE(korvex::testing::WriteWholeFile(file, *c.version_json));
    } else {
      Ignore(RemoveFile(file), "the case wants no file; there may be none");
    }
    LogSink sink;
    const auto set = Set(Backend());
    EXPECT_EQ(sink.Lines(), std::vector<std::string>{});
    if (c.filename.empty()) {
      ASSERT_FALSE(set.has_value());
      EXPECT_EQ(set.error().message(), "Filename is empty");
      continue;
    }
    ASSERT_TRUE(set.has_value()) << set.error().message();

    backend::ComponentMetadata expected = Backend();
    if (c.url != "backend") expected.download_url = expected.download_url_v2 = c.url;
    expected.filename = c.filename;
    expected.version = c.version;
    EXPECT_EQ(release_->metadata(), expected);
    EXPECT_EQ(release_->dir(), dir_.path());
    EXPECT_EQ(release_->exec_path(), dir_.Join(c.filename));
  }
}

TEST_F(AgentMetadata, BrokenOverrideLogsAWarningAndKeepsTheBackendsValues) {
  struct Case {
    std::string version_json;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' where a JSON value should begin"},
      {"<html>", "invalid character '<' where a JSON value should begin"},
      {R"({"korvex_service":{"version":2}})",
       "JSON number cannot be read as field CustomVersions.korvex_service.version, a string"},
      {R"({"korvex_service":"x"})",
       "JSON string cannot be read as field CustomVersions.korvex_service, a CustomServiceVersion"},
      {R"({"korvex_service":{"base_download_path":":x"}})", R"(invalid URL ":x": the scheme before ":" is empty)"},
      {R"({"korvex_service":{"base_download_path":"http://h:x/"}})", R"(invalid URL "http://h:x/": port "x" is not a number)"},
      // The name becomes a file in the install directory: one plain name only.
      {R"({"korvex_service":{"service_name":"../evil.exe"}})", R"("service_name" "../evil.exe" is not a plain file name)"},
      {R"({"korvex_service":{"service_name":"..\\evil.exe"}})",
       R"("service_name" "..\\evil.exe" is not a plain file name)"},
      {R"({"korvex_service":{"service_name":"C:evil.exe"}})", R"("service_name" "C:evil.exe" is not a plain file name)"},
      {R"({"korvex_service":{"service_name":"sub/ko.exe"}})", R"("service_name" "sub/ko.exe" is not a plain file name)"},
      {R"({"korvex_service":{"service_name":".."}})", R"("service_name" ".." is not a plain file name)"},
      {R"({"korvex_service":{"service_name":"."}})", R"("service_name" "." is not a plain file name)"},
      {R"({"korvex_service":{"service_name":"a\u0000b"}})", R"("service_name" "a\x00b" is not a plain file name)"},
      // And one Windows reads as the name it shows: no 8.3 alias, no blank
      // or dot it would trim.
      {R"({"korvex_service":{"service_name":"KO-SER~1.EXE"}})",
       R"("service_name" "KO-SER~1.EXE" may hold only ASCII letters, digits, blanks, ".", "_" and "-")"},
      {R"({"korvex_service":{"service_name":"ko.exe "}})",
       R"("service_name" "ko.exe " begins or ends with a blank or a dot)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version_json);
    ASSERT_TRUE(korvex::testing::WriteWholeFile(dir_.Join("version.json"), c.version_json));
    LogSink sink;
    ASSERT_TRUE(Set(Backend()).has_value());
    EXPECT_EQ(sink.Lines(), std::vector<std::string>{"WARN Failed loading custom version data: " + c.error});
    EXPECT_EQ(release_->metadata(), Backend());
    EXPECT_EQ(release_->exec_path(), dir_.Join("ko-service.exe"));
  }
}

TEST_F(AgentMetadata, BackendNamesMustStayInsideTheInstallDirectory) {
  ASSERT_TRUE(Set(Backend()).has_value());
  for (const char* name : {"../x.exe", "..\\x.exe", "a/../../x.exe", "C:\\Windows\\x.exe", "C:x.exe", "/etc/x",
                           "\\\\host\\share\\x.exe", "ko.exe:stream", ".."}) {
    for (const bool config_name : {false, true}) {
      SCOPED_TRACE(std::string(name) + (config_name ? " as Config_name" : " as Filename"));
      backend::ComponentMetadata hostile = Backend();
      (config_name ? hostile.config_name : hostile.filename) = name;
      hostile.version = "9.9.9";
      const auto result = Set(hostile);
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().message().find("outside the install directory"), std::string::npos)
          << result.error().message();
      EXPECT_EQ(release_->metadata(), Backend());  // unchanged
      EXPECT_EQ(release_->exec_path(), dir_.Join("ko-service.exe"));
      EXPECT_EQ(release_->dir(), dir_.path());
    }
  }
  // Nor a folder inside it: a name is one plain file name.
  backend::ComponentMetadata nested = Backend();
  nested.filename = "bin/../bin/ko.exe";
  const auto refused = Set(nested);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("may hold only ASCII letters"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(release_->exec_path(), dir_.Join("ko-service.exe"));
}

// A version is at most 64 characters, the backend's as version.json's;
// the refusal gives its length, not the text.
TEST_F(AgentMetadata, VersionsLongerThan64CharactersAreRefused) {
  const std::string longest = "1.2.3-" + std::string(58, 'r');
  ASSERT_EQ(longest.size(), kMaxVersionLength);
  struct Case {
    const char* name;
    std::string version;
    std::optional<std::string> version_json;  // its "version"
    std::string error;                        // empty: made
  };
  const Case cases[] = {
      {"64 from the backend", longest, std::nullopt, ""},
      {"65 from the backend", longest + "s", std::nullopt, "Version is refused: it is 65 characters long, more than 64"},
      {"a huge one", std::string(3 << 20, '9'), std::nullopt,
       "Version is refused: it is 3145728 characters long, more than 64"},
      {"65 from version.json", "2.3.0", longest + "s", "Version is refused: it is 65 characters long, more than 64"},
      {"version.json's 64 for the backend's 65", longest + "s", longest, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Join("version.json");
    if (c.version_json) {
      ASSERT_TRUE(korvex::testing::WriteWholeFile(
          path, R"({"korvex_service":{"base_download_path":"https://dl.example.com/","version":")" + *c.version_json +
                    R"(","service_name":"ko-service.exe"}})"));
    } else {
      Ignore(RemoveFile(path), "an earlier case may have left none");
    }
    backend::ComponentMetadata metadata = Backend();
    metadata.version = c.version;
    const auto release = AgentRelease::Make(std::move(metadata), dir_.path());
    if (c.error.empty()) {
      ASSERT_TRUE(release.has_value()) << release.error().message();
      EXPECT_EQ(release->version().size(), 64u);
    } else {
      ASSERT_FALSE(release.has_value());
      EXPECT_EQ(release.error().message(), c.error);
    }
  }
}

TEST(AgentMetadataMissingInstallDirectory, NoOverrideAndNoMessage) {
  TempDir dir;
  const std::string missing = dir.Join("not there");
  LogSink sink;
  const auto release = AgentRelease::Make({.filename = "ko.exe", .version = "1.0.0", .config_name = "config.json"}, missing);
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(sink.Lines(), std::vector<std::string>{});
  EXPECT_EQ(release->exec_path(), JoinPath({missing, "ko.exe"}));
}

// A backend may send no file name: the install directory itself must never
// become the download's target.
TEST(AgentFetch, AnEmptyFileNameDownloadsNothing) {
  TempDir dir;
  HttpTestServer server;
  const auto release = AgentRelease::Make(
      {.download_url_v2 = server.url("/ko.exe"), .version = "1.0.0", .config_name = "config.json"}, dir.path());
  ASSERT_FALSE(release.has_value());  // and without a release, nothing to fetch
  EXPECT_EQ(release.error().message(), "Filename is empty");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace korvex::agent
