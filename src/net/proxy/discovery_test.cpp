#include "net/proxy/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "log/diagnostics.h"
#include "net/proxy/url_parts.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace korvex::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Collects the diagnostic lines of one scope.
class DiagnosticLines {
 public:
  DiagnosticLines() {
    log::SetDiagnosticSinkForTesting([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~DiagnosticLines() { log::SetDiagnosticSinkForTesting(nullptr); }
  [[nodiscard]] const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// A source over a fixed environment.
FileEnvSource WithEnv(std::map<std::string, std::string> env, std::string config_file = "") {
  return FileEnvSource(std::move(config_file), [env = std::move(env)](std::string_view name) {
    const auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  });
}

const net::Url kTarget = ParseTargetUrl("https://backend.example.com/api/v1", "https");

TEST(NotFound, OnlyTheErrorItself) {
  const Error err = NotFoundError();
  EXPECT_EQ(err.message(), "No proxy found");
  EXPECT_TRUE(IsNotFound(err));
  const Error& ref = err;
  EXPECT_TRUE(IsNotFound(ref));
  EXPECT_FALSE(IsNotFound(Error::Wrap("context", NotFoundError())));
  EXPECT_FALSE(IsNotFound(Error("No proxy found")));
  EXPECT_FALSE(IsNotFound(Error::System(2)));
  // The category carries the decision; no number is made up for it, and a
  // system's own "not found" stays a failure of its source.
  EXPECT_TRUE(err.IsNotFound());
  EXPECT_EQ(err.code(), 0u);
  EXPECT_FALSE(IsNotFound(Error::System(kErrorServiceDoesNotExist)));
}

TEST(FileEnvSource, DefaultsToTheTimeoutsAndTheProcessEnvironment) {
  testing::ScopedEnv clean(testing::ScopedEnv::NoProxy());
  testing::ScopedEnv env({{"HTTPS_PROXY", "http://127.0.0.1:3128"}});
  const FileEnvSource source;
  EXPECT_EQ(source.Timeouts().resolve, 5000);
  EXPECT_EQ(source.Timeouts().connect, 5000);
  EXPECT_EQ(source.Timeouts().send, 20000);
  EXPECT_EQ(source.Timeouts().receive, 20000);
  auto entries = source.ReadConfigFile();  // no file
  ASSERT_TRUE(entries) << entries.error().message();
  EXPECT_THAT(*entries, IsEmpty());
  const std::optional<Proxy> found = source.Get("https", kTarget);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ToString(), "Environment[HTTPS_PROXY]|http://127.0.0.1:3128");
}

TEST(FileEnvSource, NothingConfiguredGivesNoneSilently) {
  DiagnosticLines diagnostics;
  EXPECT_EQ(WithEnv({}).Get("https", kTarget), std::nullopt);
  EXPECT_THAT(diagnostics.Lines(), IsEmpty());
}

TEST(FileEnvSource, EnvironmentVariableChoice) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string protocol;
    std::string want;  // ToString() of the proxy; empty: none
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"upper case wins",
       {{"HTTPS_PROXY", "http://127.0.0.1:3128"}, {"https_proxy", "http://127.0.0.2:3128"}},
       "https",
       "Environment[HTTPS_PROXY]|http://127.0.0.1:3128",
       {}},
      {"lower case alone", {{"https_proxy", "127.0.0.2:3128"}}, "https", "Environment[https_proxy]|://127.0.0.2:3128", {}},
      {"blank counts as unset",
       {{"HTTPS_PROXY", " \t "}, {"https_proxy", "http://127.0.0.2:3128"}},
       "https",
       "Environment[https_proxy]|http://127.0.0.2:3128",
       {}},
      {"unparsable upper case, masked in the line",
       {{"HTTPS_PROXY", "http://user:s3cret@proxy:bad"}, {"https_proxy", "http://127.0.0.2:3128"}},
       "https",
       "Environment[https_proxy]|http://127.0.0.2:3128",
       {"[proxy.Provider.readSystemEnvProxy]: failed to parse \"HTTPS_PROXY\" value: invalid URL "
        "\"http://<username>:<password>@proxy:bad\": port \"bad\" is not a number\n"}},
      {"port out of range", {{"HTTPS_PROXY", "proxy:70000"}}, "https", "",
       {"[proxy.Provider.readSystemEnvProxy]: failed to parse \"HTTPS_PROXY\" value: SplitHostPort "
        "\"proxy:70000\": port \"70000\" is above 65535\n"}},
      {"socks reads ALL_PROXY",
       {{"ALL_PROXY", "socks5://127.0.0.1:1080"}, {"HTTPS_PROXY", "http://127.0.0.2:3128"}},
       "socks5",
       "Environment[ALL_PROXY]|socks5://127.0.0.1:1080",
       {}},
      {"socks reads all_proxy", {{"all_proxy", "socks5://127.0.0.1"}}, "socks5",
       "Environment[all_proxy]|socks5://127.0.0.1:8443", {}},
      {"http is not https", {{"HTTP_PROXY", "http://127.0.0.1:3128"}}, "https", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticLines diagnostics;
    const std::optional<Proxy> found = WithEnv(c.env).Get(c.protocol, kTarget);
    EXPECT_EQ(found ? found->ToString() : "", c.want);
    EXPECT_EQ(diagnostics.Lines(), c.lines);
  }
}

TEST(FileEnvSource, NoProxyBypass) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string target;
    bool proxied;
    std::vector<std::string> lines;
  };
  const std::string line = "[proxy.Provider.readSystemEnvProxy]: ";
  const Case cases[] = {
      {"domain in NO_PROXY bypasses both names",
       {{"HTTPS_PROXY", "http://127.0.0.1:3128"}, {"https_proxy", "http://127.0.0.2:3128"},
        {"NO_PROXY", "example.com"}},
       "https://backend.example.com/x",
       false,
       {line + "\"NO_PROXY\"=\"example.com\", targetUrl=https://backend.example.com, bypass=true\n",
        line + "\"NO_PROXY\"=\"example.com\", targetUrl=https://backend.example.com, bypass=true\n"}},
      {"star in no_proxy",
       {{"HTTPS_PROXY", "http://127.0.0.1:3128"}, {"no_proxy", "*"}},
       "https://backend.example.com",
       false,
       {line + "\"no_proxy\"=\"*\", targetUrl=https://backend.example.com, bypass=true\n"}},
      {"<local> for a loopback target",
       {{"HTTPS_PROXY", "http://127.0.0.1:3128"}, {"NO_PROXY", "<local>"}},
       "https://127.0.0.1:8443/api",
       false,
       {line + "\"NO_PROXY\"=\"<local>\", targetUrl=https://127.0.0.1:8443, bypass=true\n"}},
      {"<local> does not stand for names without a dot",
       {{"HTTPS_PROXY", "http://127.0.0.1:3128"}, {"NO_PROXY", "<local>"}},
       "https://intranet/api",
       true,
       {line + "\"NO_PROXY\"=\"<local>\", targetUrl=https://intranet, bypass=false\n"}},
      {"no match, both lists checked",
       {{"HTTPS_PROXY", "http://127.0.0.1:3128"}, {"NO_PROXY", "other.org"}, {"no_proxy", "10.*"}},
       "https://backend.example.com",
       true,
       {line + "\"NO_PROXY\"=\"other.org\", targetUrl=https://backend.example.com, bypass=false\n",
        line + "\"no_proxy\"=\"10.*\", targetUrl=https://backend.example.com, bypass=false\n"}},
      {"malformed first entry answers no bypass",
       {{"HTTPS_PROXY", "http://127.0.0.1:3128"}, {"NO_PROXY", "[,example.com"}},
       "https://backend.example.com",
       true,
       {line + "\"NO_PROXY\"=\"[,example.com\", targetUrl=https://backend.example.com, bypass=false\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticLines diagnostics;
    const std::optional<Proxy> found = WithEnv(c.env).Get("https", ParseTargetUrl(c.target, "https"));
    EXPECT_EQ(found.has_value(), c.proxied);
    EXPECT_EQ(diagnostics.Lines(), c.lines);
  }
}

// The grammar's table is net::BypassListCovers'; here only what discovery hands
// it: the target's host, and its port or the scheme's default.
TEST(IsBypassed, TheTargetsHostAndPort) {
  struct Case {
    std::string target, list;
    bool want;
  };
  const Case cases[] = {
      {"https://api.example.com", "example.com", true},
      {"https://example.com:8443", "example.com:8443", true},
      {"https://example.com", "example.com:443", true},  // the scheme's default port
      {"http://example.com", "example.com:443", false},
      {"https://[::1]:8443", "<local>", true},
      {"not a url:bad", "*", true},  // target "*", host "*"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " / " + c.list);
    EXPECT_EQ(IsBypassed(ParseTargetUrl(c.target, "https"), c.list, ","), c.want);
  }
  // Windows lists use ";".
  EXPECT_TRUE(IsBypassed(ParseTargetUrl("https://a.example.com", "https"), "x.org;example.com", ";"));
  EXPECT_FALSE(IsBypassed(ParseTargetUrl("https://a.example.com", "https"), "x.org,example.com", ";"));
}

class ConfigFileTest : public ::testing::Test {
 protected:
  std::string Write(std::string_view content) {
    const std::string path = dir_.Join("proxy.json");
    EXPECT_TRUE(testing::WriteWholeFile(path, content));
    return path;
  }
  testing::TempDir dir_;
};

TEST_F(ConfigFileTest, ProxyFromTheFileBeforeTheEnvironment) {
  const std::string path = Write(R"({"HTTPS": "http://u:p@127.0.0.1:3128", "http": "other:1"})");
  DiagnosticLines diagnostics;
  const std::optional<Proxy> found = WithEnv({{"HTTPS_PROXY", "http://127.0.0.2:3128"}}, path).Get("https", kTarget);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ToString(), "ConfigurationFile|http://<username>:<password>@127.0.0.1:3128");
  EXPECT_THAT(diagnostics.Lines(), IsEmpty());
}

TEST_F(ConfigFileTest, Failures) {
  struct Case {
    std::string name;
    std::string content;  // written unless the path is a directory or missing
    std::string message;  // with PATH for the cleaned path
  };
  const Case cases[] = {
      {"empty", "", "proxy configuration file empty: PATH"},
      {"number value", R"({"https": 3128})",
       "failed to unmarshal proxy configuration file: PATH: JSON number cannot be read as a map value, "
       "a string"},
      {"array", R"(["https"])",
       "failed to unmarshal proxy configuration file: PATH: JSON array cannot be read as a map of strings"},
      {"not json", "{", "failed to unmarshal proxy configuration file: PATH: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.content);
    DiagnosticLines diagnostics;
    const std::optional<Proxy> found = WithEnv({{"HTTPS_PROXY", "http://127.0.0.2:3128"}}, path).Get("https", kTarget);
    ASSERT_TRUE(found);  // the environment is still asked
    EXPECT_EQ(found->Source(), "Environment[HTTPS_PROXY]");
    std::string message = c.message;
    message.replace(message.find("PATH"), 4, path);
    EXPECT_THAT(diagnostics.Lines(), ElementsAre("[proxy.Provider.readConfigFileProxy]: " + message + "\n"));
  }
}

TEST_F(ConfigFileTest, MissingDirectoryAndSizeLimit) {
  const FileEnvSource missing = WithEnv({}, dir_.Join("absent.json"));
  auto entries = missing.ReadConfigFile();
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().message(), "proxy configuration file not present: " + dir_.Join("absent.json"));

  const FileEnvSource directory = WithEnv({}, dir_.path());
  entries = directory.ReadConfigFile();
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().message(), "proxy configuration file is a directory: " + dir_.path());

  // Exactly 1 MiB is read; one byte more is refused.
  std::string content = R"({"https": "127.0.0.1:3128"})";
  content.resize(1 << 20, ' ');
  const std::string path = Write(content);
  entries = WithEnv({}, path).ReadConfigFile();
  ASSERT_TRUE(entries) << entries.error().message();
  EXPECT_EQ(entries->at("https"), "127.0.0.1:3128");
  content += ' ';
  Write(content);
  entries = WithEnv({}, path).ReadConfigFile();
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().message(), "proxy configuration file too large: " + path);
}

TEST_F(ConfigFileTest, InvalidEntryIsSkippedWithItsAddressMasked) {
  const std::string path = Write(R"({"https": "http://u:s3cret@:3128", "HTTPS": null})");
  // The later member wins: null reads as empty text, itself invalid.
  auto entries = WithEnv({}, path).ReadConfigFile();
  ASSERT_TRUE(entries) << entries.error().message();
  EXPECT_EQ(entries->at("https"), "");

  Write(R"({"https": "http://u:s3cret@:3128"})");
  DiagnosticLines diagnostics;
  EXPECT_EQ(WithEnv({}, path).Get("https", kTarget), std::nullopt);
  EXPECT_THAT(diagnostics.Lines(),
              ElementsAre("[proxy.Provider.readConfigFileProxy]: invalid config file proxy, skipping \"https\": "
                          "\"http://<username>:<password>@:3128\"\n"));
}

TEST(MakeSystemProvider, AsksTheEnvironmentForTheTargetsHost) {
  testing::ScopedEnv env(testing::ScopedEnv::NoProxy());
  testing::ScopedEnv proxy({{"HTTPS_PROXY", "http://127.0.0.1:3128"}, {"NO_PROXY", "*.internal"}});
  DiagnosticLines diagnostics;
  const auto provider = MakeSystemProvider();
  const std::optional<Proxy> found = provider->GetHttpsProxy("https://backend.example.com/api/v1/x");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ToString(), "Environment[HTTPS_PROXY]|http://127.0.0.1:3128");
  EXPECT_EQ(provider->GetHttpsProxy("https://a.internal/x"), std::nullopt);
}

}  // namespace
}  // namespace korvex::proxy
