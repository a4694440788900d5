// The real updater executable driven as a child process, on both targets:
// its command line, its early and fatal log entries, the agent commands it
// runs before its own service action, and the log layout on console and file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/error.h"
#include "base/file_io.h"
#include "base/path.h"
#include "base/strings.h"
#include "net/proxy/proxy_setting.h"
#include "support/fake_agent.h"
#include "support/links.h"
#include "support/log_line.h"
#include "support/open_access.h"
#include "support/registry_sandbox.h"
#include "support/temp_dir.h"
#include "support/updater_run.h"

namespace korvex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class UpdaterCommandLine : public ::testing::Test {
 protected:
  void SeedInstallPath() { ASSERT_TRUE(registry_.SeedInstallPath(install_.path())); }
  std::string LogFile() const { return JoinPath({install_.path(), "logs", "updater", "log.txt"}); }

  RegistrySandbox registry_;
  TempDir install_;
};

TEST_F(UpdaterCommandLine, VersionPrintsOnlyTheVersionAndTouchesNothing) {
  // No install path at all: -version must not need the registry.
  const UpdaterRun bare = RunUpdater({"-version"});
  ASSERT_EQ(bare.failure, "");
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(bare.out, "1.13.1\n");
  EXPECT_EQ(bare.err, "");

  // Beside every other action it is the only one taken: still no install
  // path needed (-status alone would end in a fatal entry here).
  const UpdaterRun with_status = RunUpdater({"-version", "-status"});
  ASSERT_EQ(with_status.failure, "");
  EXPECT_EQ(with_status.status, 0);
  EXPECT_EQ(with_status.out, "1.13.1\n");
  EXPECT_EQ(with_status.err, "");

  // With an install path to find: no log, no proxy stored, no configuration
  // written, the agent not stopped.
  SeedInstallPath();
  FakeAgent agent(install_.path(), "ko-service.exe");
  const UpdaterRun all = RunUpdater(
      {"-status", "-service", "stop", "-proxyURI=http://127.0.0.1:3128", "-apiURL=http://b.example/", "--version"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.out, "1.13.1\n");
  EXPECT_EQ(all.err, "");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(JoinPath({install_.path(), "logs"}))));
  EXPECT_FALSE(ReadWholeFile(JoinPath({install_.path(), "korvex-service-updater.json"})).has_value());
  EXPECT_EQ(proxy::StoredProxyUrl(), "");
  EXPECT_THAT(agent.Journal(), ElementsAre());
}

TEST_F(UpdaterCommandLine, MissingInstallPathIsFatalInTheInitialLayout) {
  const UpdaterRun run = RunUpdater({"-status"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  const std::string msg = Quote("error getting install path: " + SystemMessage(kErrorFileNotFound));
  const std::string layout("time=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\" level=fatal msg=");
  ASSERT_THAT(run.err, StartsWith("time=\""));
  EXPECT_TRUE(MatchesSomewhere(run.err, layout)) << run.err;
  EXPECT_THAT(run.err, ::testing::EndsWith(" level=fatal msg=" + msg + "\n"));
}

TEST_F(UpdaterCommandLine, CommandLinesThatDoNotParse) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_prefix;
    std::string err_prefix;
  };
  const Case cases[] = {
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of "},
      {{"-service"}, 2, "", "flag needs an argument: -service\nUsage of "},
      {{"-version=maybe"}, 2, "", "invalid boolean value \"maybe\" for -version: parse error\nUsage of "},
      {{"-h"}, 0, "Usage of ", ""},
      {{"--help"}, 0, "Usage of ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const UpdaterRun run = RunUpdater(c.args);
    EXPECT_EQ(run.status, c.status);
    if (c.out_prefix.empty()) EXPECT_EQ(run.out, "");
    else EXPECT_THAT(run.out, StartsWith(c.out_prefix));
    if (c.err_prefix.empty()) EXPECT_EQ(run.err, "");
    else EXPECT_THAT(run.err, StartsWith(c.err_prefix));
    const std::string usage = run.out + run.err;
    EXPECT_THAT(usage, HasSubstr("  -proxyURI string\n    \tSet proxy URI (default \"noproxy\")\n"));
    // The test build carries its test key: no note of unchecked agents.
    EXPECT_THAT(usage, ::testing::Not(HasSubstr("does not check agent signatures")));
  }
}

TEST_F(UpdaterCommandLine, UnknownActionLogsValidActionsThenFatal) {
  SeedInstallPath();
  FakeAgent agent(install_.path(), "ko-service.exe");
  const UpdaterRun run = RunUpdater({"-service", "bogus"});
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> want = {
      "INFO Updater Version: 1.13.1",
      "INFO Valid actions: [\"start\" \"stop\" \"restart\" \"install\" \"uninstall\"]",
      "<raw:>",
      "FATA Failed to bogus Korvex Service Updater: Unknown action bogus",
  };
  EXPECT_EQ(Messages(run.out, /*console=*/true), want);
  const auto log = ReadWholeFile(LogFile());
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(Messages(*log, /*console=*/false), want);
  EXPECT_EQ(log->find('\x1b'), std::string::npos);
  // The action is compared exactly: neither "bogus" nor "Stop" stops the agent.
  EXPECT_EQ(RunUpdater({"-service", "Stop"}).status, 1);
  EXPECT_THAT(agent.Journal(), ElementsAre());
}

TEST_F(UpdaterCommandLine, EntriesCarryTheCallerFieldOfTheEntryPoint) {
  SeedInstallPath();
  const UpdaterRun run = RunUpdater({"-status"});
  ASSERT_EQ(run.status, 0);
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  const auto entry = ParseConsoleLine(lines[0]);
  ASSERT_TRUE(entry.has_value()) << lines[0];
  EXPECT_TRUE(MatchesWhole(entry->caller, "\\[main\\.cpp:[0-9]+\\] \\[main\\(\\)\\]"))
      << entry->caller;
  EXPECT_EQ(entry->tag, "INFO");
  EXPECT_EQ(entry->message, "Updater Version: 1.13.1");
  // Not installed (or no service manager): the number is 0, never an error.
  EXPECT_EQ(lines[1], "0");
}

TEST_F(UpdaterCommandLine, StopRunsTheAgentsStopFirst) {
  SeedInstallPath();
  FakeAgent agent(install_.path(), "ko-service.exe");
  agent.SetState("installed", "1");
  agent.SetState("running", "1");
  (void)RunUpdater({"-service", "stop"});
  ASSERT_FALSE(agent.Journal().empty());
  EXPECT_EQ(agent.Journal().front(), "-service stop");
  EXPECT_EQ(agent.State("running"), "0");
}

// The administrator's stop runs the agent only while its bytes are those
// the updater installed; others are named and not run, and the updater's
// own action still goes on.
TEST_F(UpdaterCommandLine, StopRunsOnlyTheRecordedAgent) {
  SeedInstallPath();
  FakeAgent agent(install_.path(), "ko-service.exe");
  agent.SetState("installed", "1");
  agent.SetState("running", "1");
  ASSERT_TRUE(RecordAsInstalled(install_.path(), "ko-service.exe"));
  ASSERT_TRUE(WriteWholeFile(agent.path(), FakeAgent::BinaryWith({{"origin", "changed"}})));
  const UpdaterRun run = RunUpdater({"-service", "stop"});
  EXPECT_TRUE(agent.Journal().empty()) << "the changed binary ran";
  EXPECT_EQ(agent.State("running"), "1");
  const auto messages = Messages(run.out, /*console=*/true);
  ASSERT_GE(messages.size(), 3u) << run.out;
  EXPECT_THAT(messages[1], StartsWith("ERRO korvex-service's \"-service stop\" is not run: korvex-service's binary "));
  EXPECT_THAT(messages[1], HasSubstr("was changed since it was installed"));
  EXPECT_EQ(messages[2], "WARN Failed to stop korvex service");
}

TEST_F(UpdaterCommandLine, UninstallWithoutAgentWarnsTwiceAndCarriesOn) {
  SeedInstallPath();
  const UpdaterRun run = RunUpdater({"-service", "uninstall"});
  const auto messages = Messages(run.out, /*console=*/true);
  ASSERT_GE(messages.size(), 3u) << run.out;
  EXPECT_EQ(messages[1], "WARN Failed to stop korvex service");
  EXPECT_EQ(messages[2], "WARN Failed to uninstall korvex service");
}

TEST_F(UpdaterCommandLine, ProxyOptionGoesToTheStoreAndEndsTheProcess) {
  SeedInstallPath();
  FakeAgent agent(install_.path(), "ko-service.exe");
  // An empty value is a request too (it clears the setting).
  const UpdaterRun run = RunUpdater({"-proxyURI="});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");  // stored (here: cleared) silently
  // Beside other actions it is the one taken, and the process ends: no
  // status number, no version entry, no log, the agent left running.
  agent.SetState("installed", "1");
  agent.SetState("running", "1");
  const UpdaterRun with_status = RunUpdater({"-proxyURI=http://127.0.0.1:3128", "-status"});
  EXPECT_EQ(with_status.status, 0);
  EXPECT_EQ(with_status.out, "");
  EXPECT_EQ(with_status.err, "");
  EXPECT_EQ(proxy::StoredProxyUrl(), "http://127.0.0.1:3128");
  const UpdaterRun cleared = RunUpdater({"-proxyURI=", "-service", "stop", "-apiURL", "http://b.example/"});
  EXPECT_EQ(cleared.status, 0);
  EXPECT_EQ(cleared.out, "");
  EXPECT_EQ(proxy::StoredProxyUrl(), "");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(JoinPath({install_.path(), "logs"}))));
  EXPECT_FALSE(ReadWholeFile(JoinPath({install_.path(), "korvex-service-updater.json"})).has_value());
  EXPECT_THAT(agent.Journal(), ElementsAre());
  EXPECT_EQ(agent.State("running"), "1");

  // "noproxy" is the option not given: the status is what this run does.
  const UpdaterRun status = RunUpdater({"-proxyURI", "noproxy", "-status"});
  EXPECT_EQ(status.status, 0);
  const auto lines = Lines(status.out);
  ASSERT_EQ(lines.size(), 2u) << status.out;
  EXPECT_EQ(lines[1], "0");
}

// Beside a service action, -status only prints the status: the agent is not
// stopped, the updater's own service not touched, nothing fails.
TEST_F(UpdaterCommandLine, StatusWithAServiceActionOnlyPrintsTheStatus) {
  SeedInstallPath();
  FakeAgent agent(install_.path(), "ko-service.exe");
  agent.SetState("installed", "1");
  agent.SetState("running", "1");
  for (const char* action : {"start", "stop", "uninstall", "bogus"}) {
    SCOPED_TRACE(action);
    const UpdaterRun run = RunUpdater({"-status", "-service", action});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(Messages(lines[0], /*console=*/true), std::vector<std::string>{"INFO Updater Version: 1.13.1"});
    EXPECT_EQ(lines[1], "0");  // not installed (or no service manager): nothing was installed either
  }
  EXPECT_THAT(agent.Journal(), ElementsAre());
  EXPECT_EQ(agent.State("running"), "1");
  const auto log = ReadWholeFile(LogFile());
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(Messages(*log, /*console=*/false), std::vector<std::string>(4, "INFO Updater Version: 1.13.1"));
}

// An installer's step: the address goes into the configuration file, a
// refusal ends with status 1 and leaves the file, and nothing else happens.
TEST_F(UpdaterCommandLine, ApiUrlOptionWritesTheConfigurationAndEndsTheProcess) {
  SeedInstallPath();
  FakeAgent agent(install_.path(), "ko-service.exe");
  const std::string config = JoinPath({install_.path(), "korvex-service-updater.json"});
  agent.SetState("installed", "1");
  agent.SetState("running", "1");
  // Beside -status or -service, only the address is written: no status
  // number, no service action, the agent left running.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-apiURL", "https://backend.example/"},
        std::vector<std::string>{"-apiURL", "https://backend.example/", "-service", "stop"},
        std::vector<std::string>{"-status", "-service", "uninstall", "-apiURL=https://backend.example/"}}) {
    SCOPED_TRACE(args.back());
    ASSERT_TRUE(RemoveFile(config) || !ReadWholeFile(config).has_value());
    const UpdaterRun run = RunUpdater(args);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(Messages(run.out, /*console=*/true),
              (std::vector<std::string>{"INFO Updater Version: 1.13.1",
                                        "INFO The backend's address in " + config + " is now https://backend.example/"}));
    EXPECT_EQ(ReadWholeFile(config).value_or(""), "{\n  \"api_url\": \"https://backend.example/\"\n}\n");
  }
  EXPECT_THAT(agent.Journal(), ElementsAre());
  EXPECT_EQ(agent.State("running"), "1");

  const UpdaterRun refused = RunUpdater({"-apiURL=backend.example"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(Messages(refused.out, /*console=*/true).back(),
            "ERRO the backend's address must be an http:// or https:// URL with a host, in ASCII: backend.example");
  EXPECT_EQ(ReadWholeFile(config).value_or(""), "{\n  \"api_url\": \"https://backend.example/\"\n}\n");
}

// The installer runs -apiURL as LocalSystem: into a directory a user could
// change or lead elsewhere nothing is written, not even a log; one line on
// standard error says why, and the status is 1.
TEST(ApiUrlOption, WritesNothingWhereTheInstallGuardRefuses) {
  struct Case {
    const char* what;
    bool link;  // else open to everyone
    bool parent;
  } cases[] = {
      {"the directory open to everyone", false, false},
      {"its parent open to everyone", false, true},
      {"its parent a link another user owns", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last case.
    if (auto why = WhyNoLinks(LinkOwner::kOtherUser); c.link && !why.empty()) GTEST_SKIP() << why;
    RegistrySandbox registry;
    TempDir root;
    const std::string real = JoinPath({root.Join("real"), "Korvex"});
    ASSERT_TRUE(MakeDirectories(real));
    std::string dir = real;
    std::string refused = c.parent ? root.Join("real") : real;
    std::optional<ScopedLink> made;
    if (c.link) {
      refused = root.Join("parent");
      made.emplace(root.Join("real"), refused, LinkOwner::kOtherUser);
      ASSERT_TRUE(made->Made());
      dir = JoinPath({refused, "Korvex"});
    } else {
      ASSERT_TRUE(OpenToEveryone(refused));
    }
    ASSERT_TRUE(registry.SeedInstallPath(dir));

    const UpdaterRun run = RunUpdater({"-apiURL", "https://backend.example/"});
    ASSERT_EQ(run.failure, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const std::string want = c.link ? "the backend's address is not stored: " + RefusalOfOthersLink(refused) + "\n"
                                    : "the backend's address is not stored: " + refused + " can be written by everyone\n";
    EXPECT_EQ(AsciiLower(run.err), AsciiLower(want));
    std::vector<std::string> left;
    for (const auto& entry : ListDirectory(real).value_or(std::vector<DirEntry>{})) left.push_back(entry.name);
    EXPECT_THAT(left, ElementsAre());
  }
}

}  // namespace
}  // namespace korvex::testing
