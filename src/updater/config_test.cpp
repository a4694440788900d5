#include "updater/config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/path.h"
#include "support/log_sink.h"
#include "support/temp_dir.h"

namespace korvex::updater {
namespace {

using korvex::testing::LogSink;
using korvex::testing::TempDir;

TEST(LoadConfiguration, FileContents) {
  struct Case {
    std::string content;
    std::string api_url;  // expected on success
    std::string error;    // expected on failure
  };
  const Case cases[] = {
      {R"({"api_url":"https://backend/"})", "https://backend/", ""},
      {R"({"API_URL":"https://a"})", "https://a", ""},
      {R"({"Api_Url":"https://a","other":{"x":[1]},"n":1})", "https://a", ""},
      {"{\"api_url\":\"https://first\"}\n{\"api_url\":\"https://second\"}", "https://first", ""},
      {"{\"api_url\":\"https://first\"} not json at all", "https://first", ""},
      {R"({"api_url":"   "})", "   ", ""},
      {"", "", "EOF"},
      {"\xEF\xBB\xBF{\"api_url\":\"https://a\"}", "", "invalid character '\xC3\xAF' where a JSON value should begin"},
      {R"({"api_url":)", "", "unexpected EOF"},
      {R"({"api_url":42})", "", "JSON number cannot be read as field KorvexUpdaterConfig.api_url, a string"},
      {R"(["https://a"])", "", "JSON array cannot be read as KorvexUpdaterConfig"},
      {R"({"api_url":null})", "", "missing configuration parameter 'api_url'"},
      {R"({"api_url":""})", "", "missing configuration parameter 'api_url'"},
      {R"({"apiurl":"https://a"})", "", "missing configuration parameter 'api_url'"},
      {"null", "", "missing configuration parameter 'api_url'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    ASSERT_TRUE(korvex::testing::WriteWholeFile(dir.Join("korvex-service-updater.json"), c.content));
    const std::string path = JoinPath({dir.path(), "korvex-service-updater.json"});
    std::vector<std::string> lines;
    Result<UpdaterConfig> config = Fail("not run");
    {
      LogSink sink;
      config = LoadConfiguration(dir.path());
      lines = sink.Lines();
    }
    // The bytes alone decode the same as the file.
    const auto decoded = DecodeUpdaterConfig(c.content);
    EXPECT_EQ(decoded ? decoded->api_url : decoded.error().message(), c.error.empty() ? c.api_url : c.error);
    if (c.error.empty()) {
      ASSERT_TRUE(config.has_value()) << config.error().message();
      EXPECT_EQ(config->api_url, c.api_url);
      EXPECT_EQ(lines, (std::vector<std::string>{"INFO Trying to load " + path,
                                                 "INFO Loaded configuration from " + path}));
    } else {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().message(), c.error);
      EXPECT_EQ(lines, std::vector<std::string>{"INFO Trying to load " + path});
    }
  }
}

TEST(LoadConfiguration, HealthCheckSeconds) {
  const struct {
    std::string member;  // after "api_url"
    long long seconds;   // expected, or -1 for the error
  } cases[] = {
      {"", 120},
      {R"(,"health_check_seconds":null)", 120},
      {R"(,"health_check_seconds":0)", 0},
      {R"(,"Health_Check_Seconds":30)", 30},
      {R"(,"health_check_seconds":86400)", 86400},
      {R"(,"health_check_seconds":86401)", -1},
      {R"(,"health_check_seconds":-1)", -1},
      {R"(,"health_check_seconds":1.5)", -1},
      {R"(,"health_check_seconds":"60")", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const auto config = DecodeUpdaterConfig(R"({"api_url":"https://a")" + c.member + "}");
    if (c.seconds < 0) {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().message(), "health_check_seconds must be a whole number of seconds from 0 to 86400");
    } else {
      ASSERT_TRUE(config.has_value()) << config.error().message();
      EXPECT_EQ(config->health_check.count(), c.seconds);
    }
  }
}

// The download and pass bounds: absent is the default; 0, negatives,
// fractions and text are refused, so no file can switch a bound off.
TEST(LoadConfiguration, DownloadAndPassBounds) {
  const struct {
    std::string member;  // after "api_url"
    long long mib;       // expected max_binary_mib, or -1 for the error
    long long minutes;   // expected pass_limit_minutes, or -1 for the error
  } cases[] = {
      {"", 1024, 120},
      {R"(,"max_binary_mib":null,"pass_limit_minutes":null)", 1024, 120},
      {R"(,"Max_Binary_MiB":50,"PASS_LIMIT_MINUTES":30)", 50, 30},
      {R"(,"max_binary_mib":65536,"pass_limit_minutes":10080)", 65536, 10080},
      {R"(,"max_binary_mib":0)", -1, 120},
      {R"(,"max_binary_mib":65537)", -1, 120},
      {R"(,"max_binary_mib":1.5)", -1, 120},
      {R"(,"max_binary_mib":"100")", -1, 120},
      {R"(,"pass_limit_minutes":0)", 1024, -1},
      {R"(,"pass_limit_minutes":-5)", 1024, -1},
      {R"(,"pass_limit_minutes":10081)", 1024, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const auto config = DecodeUpdaterConfig(R"({"api_url":"https://a")" + c.member + "}");
    if (c.mib < 0) {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().message(), "max_binary_mib must be a whole number from 1 to 65536");
    } else if (c.minutes < 0) {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().message(), "pass_limit_minutes must be a whole number from 1 to 10080");
    } else {
      ASSERT_TRUE(config.has_value()) << config.error().message();
      EXPECT_EQ(config->max_binary_mib, static_cast<std::uint64_t>(c.mib));
      EXPECT_EQ(config->pass_limit.count(), c.minutes);
    }
  }
}

// When and in which turn the host updates: absent is any time and the
// host's own turn; a malformed window or position fails the load with its
// reason, so the file never means a wider window than it says.
TEST(LoadConfiguration, UpdateWindowAndRolloutPosition) {
  const struct {
    std::string member;  // after "api_url"
    std::string error;   // "" when it loads
    bool window;
    std::optional<double> position;
  } cases[] = {
      {"", "", false, std::nullopt},
      {R"(,"update_window":null,"rollout_position":null)", "", false, std::nullopt},
      {R"(,"Update_Window":{"days":["Sat","Sun"],"start":"01:00","minutes":240},"ROLLOUT_POSITION":0.25)", "", true,
       0.25},
      {R"(,"rollout_position":0)", "", false, 0.0},
      {R"(,"rollout_position":1)", "", false, 1.0},
      {R"(,"update_window":{"days":[],"start":"01:00","minutes":240})",
       "update_window.days must list days as \"Mon\" to \"Sun\"", false, std::nullopt},
      {R"(,"update_window":{"days":["Sat"],"start":"25:00","minutes":240})",
       "update_window.start must be a time \"HH:MM\"", false, std::nullopt},
      {R"(,"update_window":{"days":["Sat"],"start":"01:00","minutes":20})",
       "update_window.minutes must be a whole number from 30 to 1440", false, std::nullopt},
      {R"(,"update_window":"weekends")", "update_window must be an object", false, std::nullopt},
      {R"(,"rollout_position":1.5)", "rollout_position must be a number from 0 to 1", false, std::nullopt},
      {R"(,"rollout_position":-0.1)", "rollout_position must be a number from 0 to 1", false, std::nullopt},
      {R"(,"rollout_position":"0.5")", "rollout_position must be a number from 0 to 1", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const auto config = DecodeUpdaterConfig(R"({"api_url":"https://a")" + c.member + "}");
    if (!c.error.empty()) {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(config->update_window.has_value(), c.window);
    EXPECT_EQ(config->rollout_position, c.position);
  }
}

TEST(LoadConfiguration, MissingFileOrDirectory) {
  TempDir dir;
  for (const std::string& where : {dir.path(), dir.Join("no such dir"), dir.Join("\xC3\xA9t\xC3\xA9")}) {
    SCOPED_TRACE(where);
    const std::string path = JoinPath({where, "korvex-service-updater.json"});
    LogSink sink;
    const auto config = LoadConfiguration(where);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), "configuration file " + path + " not available");
    EXPECT_EQ(sink.Lines(), std::vector<std::string>{"INFO Trying to load " + path});
  }
}

TEST(LoadConfiguration, Utf8InstallDirectory) {
  TempDir dir;
  const std::string install = dir.Join("Korvex \xC3\xA9t\xC3\xA9 \xE6\x97\xA5");
  ASSERT_TRUE(MakeDirectories(install).has_value());
  ASSERT_TRUE(korvex::testing::WriteWholeFile(JoinPath({install, "korvex-service-updater.json"}),
                                              R"({"api_url":"https://a"})"));
  LogSink sink;
  const auto config = LoadConfiguration(install);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->api_url, "https://a");
}

// An installer writes the address; whatever else the file holds stays, and
// what the updater then reads is the address written.
TEST(StoreApiUrl, WritesTheAddressAndKeepsTheRest) {
  const struct {
    std::optional<std::string> before;  // nullopt: no file
    std::string after;
  } cases[] = {
      {std::nullopt, "{\n  \"api_url\": \"https://new.example/\"\n}\n"},
      {R"({"api_url":"https://old/","health_check_seconds":30})",
       "{\n  \"health_check_seconds\": 30,\n  \"api_url\": \"https://new.example/\"\n}\n"},
      // Every spelling of the key goes, or the last would outvote the new one.
      {R"({"API_URL":"https://a","x":{"y":[1]},"Api_Url":"https://b"})",
       "{\n  \"x\": {\n    \"y\": [\n      1\n    ]\n  },\n  \"api_url\": \"https://new.example/\"\n}\n"},
      {"null", ""},  // not an object: refused below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.value_or("(no file)"));
    TempDir dir;
    const std::string path = dir.Join("korvex-service-updater.json");
    if (c.before) ASSERT_TRUE(korvex::testing::WriteWholeFile(path, *c.before));
    const auto stored = StoreApiUrl(dir.path(), "https://new.example/");
    if (c.after.empty()) {
      ASSERT_FALSE(stored.has_value());
      continue;
    }
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_EQ(ReadWholeFile(path).value_or(""), c.after);
    LogSink sink;
    const auto config = LoadConfiguration(dir.path());
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(config->api_url, "https://new.example/");
  }
}

TEST(StoreApiUrl, RefusesWhatTheUpdaterCouldNotUseAndLeavesTheFile) {
  TempDir dir;
  const std::string path = JoinPath({dir.path(), "korvex-service-updater.json"});
  const std::string kept = R"({"api_url":"https://kept/"})";
  const std::string not_usable = "the backend's address must be an http:// or https:// URL with a host, in ASCII: ";
  const struct {
    std::string url;
    std::string error;
  } addresses[] = {
      {"", not_usable},
      {"backend.example", not_usable + "backend.example"},
      {"ftp://backend.example/", not_usable + "ftp://backend.example/"},
      {"https:///api", not_usable + "https:///api"},
      {"https://b\xC3\xA9.example/", not_usable + "https://b\xC3\xA9.example/"},
      {"https://backend.example/ x", not_usable + "https://backend.example/ x"},
      // The password never shows.
      {"ftp://fleet:s3cret@backend/", not_usable + "ftp://<username>:<password>@backend/"},
      {"http://fleet:s3cret@b/%zz",
       "invalid URL \"http://<username>:<password>@b/%zz\": \"%zz\" is not a valid escape"},
  };
  for (const auto& c : addresses) {
    SCOPED_TRACE(c.url);
    ASSERT_TRUE(korvex::testing::WriteWholeFile(path, kept));
    const auto stored = StoreApiUrl(dir.path(), c.url);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().message(), c.error);
    EXPECT_EQ(ReadWholeFile(path).value_or(""), kept);
  }

  const struct {
    std::string content;
    std::string error;
  } files[] = {
      {"[1]", "cannot set the backend's address in " + path + ": it holds a JSON array, not an object"},
      {"{\"api_url\":", "cannot set the backend's address in " + path + ": unexpected EOF"},
      {"\xEF\xBB\xBF{}", "cannot set the backend's address in " + path +
                               ": invalid character '\xC3\xAF' where a JSON value should begin"},
  };
  for (const auto& c : files) {
    SCOPED_TRACE(c.content);
    ASSERT_TRUE(korvex::testing::WriteWholeFile(path, c.content));
    const auto stored = StoreApiUrl(dir.path(), "https://new.example/");
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().message(), c.error);
    EXPECT_EQ(ReadWholeFile(path).value_or(""), c.content);
  }
}

}  // namespace
}  // namespace korvex::updater
