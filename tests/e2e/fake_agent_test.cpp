// The fake agent itself: the tests of the agent's callers trust its answers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/file_io.h"
#include "base/path.h"
#include "base/process.h"
#include "fake_agent/state_file.h"
#include "support/digest.h"
#include "support/fake_agent.h"
#include "support/temp_dir.h"
#include "support/updater_run.h"
#include "support/wait_for.h"

namespace korvex::testing {
namespace {

// Drives the fake agent the way its callers do, one command line per run, and checks exit status,
// output, journal and stored state. Nothing but what is stored in the directory links one run to
// the next, so the steps of a test build on each other and their order matters.
class FakeAgentTest : public ::testing::Test {
 protected:
  FakeAgentTest() : agent_(dir_.path(), "ko-service.exe") {}

  // Declared before agent_, whose initializer takes this directory's path.
  TempDir dir_;
  FakeAgent agent_;
};

TEST_F(FakeAgentTest, BehavesLikeAServiceThroughItsLifecycle) {
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  // One continuous life, not independent cases. "-status" answers 0 when not installed, 2 when
  // installed but stopped and 1 when running; a command that does not fit the current state exits
  // with 1. The last uninstall comes while the agent runs and must clear both flags.
  const Step steps[] = {
      {{"-status"}, 0, "0\n"},
      {{"-service", "stop"}, 1, ""},
      {{"-service", "start"}, 1, ""},
      {{"-service", "uninstall"}, 1, ""},
      {{"-service", "install"}, 0, ""},
      {{"-status"}, 0, "2\n"},
      {{"-service", "install"}, 1, ""},
      {{"-service", "start"}, 0, ""},
      {{"-status"}, 0, "1\n"},
      {{"-service", "start"}, 1, ""},
      {{"-service", "stop"}, 0, ""},
      {{"-service", "stop"}, 1, ""},
      {{"-service", "start"}, 0, ""},
      {{"-service", "uninstall"}, 0, ""},
      {{"-status"}, 0, "0\n"},
      {{"-version"}, 0, "1.0.0\n"},
  };
  std::vector<std::string> journal;
  for (const Step& step : steps) {
    std::string line;
    for (const auto& arg : step.args) line += (line.empty() ? "" : " ") + arg;
    SCOPED_TRACE(line);
    // Noted whatever the outcome, since refused commands belong in the journal too.
    journal.push_back(line);
    const auto ran = agent_.Run(step.args);
    // A refusal is a value here (exit status 1); an error leaves no status to dereference below.
    ASSERT_TRUE(ran.status.has_value()) << ran.status.error().message();
    EXPECT_EQ(*ran.status, step.status);
    EXPECT_EQ(ran.output, step.output);
  }
  EXPECT_EQ(agent_.Journal(), journal);
  EXPECT_EQ(agent_.State("installed"), "0");
  EXPECT_EQ(agent_.State("running"), "0");
}

TEST_F(FakeAgentTest, ForcedFailuresPrintThenFailAndChangeNothing) {
  agent_.SetState("installed", "1");
  agent_.SetState("version", "3.2.1");
  // The uneven spacing is deliberate: a blank after a comma must not hide "start".
  agent_.SetState("fail", "version, start,status");
  agent_.SetState("exit_code", "7");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  // Uninstall is not in the fail list, so it still exits with 0 and takes effect.
  const Case cases[] = {
      {{"-version"}, 7, "3.2.1\n"},
      {{"-status"}, 7, "2\n"},
      {{"-service", "start"}, 7, ""},
      {{"-service", "uninstall"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto ran = agent_.Run(c.args);
    ASSERT_TRUE(ran.status.has_value()) << ran.status.error().message();
    EXPECT_EQ(*ran.status, c.status);
    EXPECT_EQ(ran.output, c.output);
  }
  EXPECT_EQ(agent_.State("running"), "0") << "a failed start does not run";
  EXPECT_EQ(agent_.State("installed"), "0");
}

TEST_F(FakeAgentTest, StatusOutputVerbatimThroughTheEscapes) {
  // There is no closing newline, so the output check also shows that none is added, unlike in the
  // ordinary "0\n".
  const std::string raw = "1\r\n\tx\\y";
  agent_.SetState("status_output", raw);
  EXPECT_EQ(agent_.State("status_output"), raw);
  const auto ran = agent_.Run({"-status"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.output, raw);
}

TEST_F(FakeAgentTest, UnknownArgumentsAreJournaledAndRefused) {
  const std::vector<std::vector<std::string>> calls = {
      {}, {"-service"}, {"-service", "restart"}, {"-status", "extra"}, {"--version"}, {"-service", "two\nlines"}};
  for (const auto& args : calls) {
    EXPECT_EQ(agent_.Run(args).status, 2);
  }
  // A call without arguments still leaves an entry, an empty one, and a newline inside an argument
  // is written as \n so that one call stays one entry.
  EXPECT_EQ(agent_.Journal(), (std::vector<std::string>{"", "-service", "-service restart", "-status extra",
                                                         "--version", "-service two\\nlines"}));
  agent_.ClearJournal();
  EXPECT_TRUE(agent_.Journal().empty());
}

TEST_F(FakeAgentTest, OneTimeHangsEndOnReleaseAndTheRunsNameTheBytes) {
  agent_.SetState("installed", "1");
  agent_.SetState("running", "1");
  agent_.SetState("record_runs", "1");
  agent_.SetState("hang_once", "stop");
  agent_.SetState("hang_once_after", "start");
  const struct {
    const char* action;
    const char* hung;     // "hung" once the call hangs; nullptr: it does not
    const char* running;  // afterwards
  } kCalls[] = {
      {"stop", "stop", "1"},           // hangs before acting
      {"stop", nullptr, "0"},          // once only
      {"start", "stop,+start", "1"},   // acts, then hangs
      {"stop", nullptr, "0"},
      {"start", nullptr, "1"},
  };
  const std::string release = JoinPath({dir_.path(), fake_agent::kReleaseFileName});
  std::string runs;
  const std::string digest = Sha256Hex(ReadWholeFile(agent_.path()).value_or(""));
  for (const auto& call : kCalls) {
    SCOPED_TRACE(call.action);
    Command command(CommandSetup{.program = agent_.path(), .args = {"-service", call.action}});
    ASSERT_TRUE(command.Start().has_value());
    runs += digest + " -service " + call.action + "\n";
    if (call.hung != nullptr) {
      (void)WaitFor([&] { return agent_.State("hung") == call.hung; }, std::chrono::seconds(30));
      ASSERT_EQ(agent_.State("hung"), call.hung);
      ASSERT_TRUE(WriteWholeFile(release, ""));
      runs += std::string("released -service ") + call.action + "\n";
    }
    EXPECT_EQ(command.Wait(), call.hung != nullptr ? 1 : 0);
    (void)RemoveFile(release);
    EXPECT_EQ(agent_.State("running"), call.running);
  }
  EXPECT_EQ(ReadWholeFile(JoinPath({dir_.path(), fake_agent::kRunsFileName})), runs);
}

}  // namespace
}  // namespace korvex::testing
