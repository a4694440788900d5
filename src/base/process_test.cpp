#include "base/process.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "base/utf8_path.h"
#include "fake_agent/state_file.h"
#include "support/fake_agent.h"
#include "support/process_end.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace korvex {
namespace {

using korvex::testing::FakeAgent;
using korvex::testing::TempDir;

TEST(BuildWindowsCommandLine, QuotesAsTheCRuntimeParses) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // after the quoted program
  };
  // Backslashes double only where a quote follows, be it an inner or the closing one. Two
  // backslashes and a quote between a and b become four plus one that escapes the quote, five in
  // all. In the row with the blank, the inner pair stays two while the final pair becomes four,
  // since the closing quote comes next. Without a blank nothing is quoted, so a trailing backslash
  // stays single.
  const Case cases[] = {
      {{}, ""},
      {{"-service", "stop"}, " -service stop"},
      {{""}, " \"\""},
      {{"a b"}, " \"a b\""},
      {{"tab\there"}, " \"tab\there\""},
      {{"line\nbreak"}, " \"line\nbreak\""},
      {{"say \"hi\""}, " \"say \\\"hi\\\"\""},
      {{"\""}, " \"\\\"\""},
      // Backslashes are literal unless a quote follows them.
      {{"C:\\dir\\file"}, " C:\\dir\\file"},
      {{"C:\\dir\\"}, " C:\\dir\\"},
      {{"C:\\my dir\\"}, " \"C:\\my dir\\\\\""},
      {{"a\\\\\"b"}, " \"a\\\\\\\\\\\"b\""},
      {{"a\\\\ b\\\\"}, " \"a\\\\ b\\\\\\\\\""},
      {{"x", "", "y"}, " x \"\" y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(BuildWindowsCommandLine("C:\\Program Files\\Korvex\\ko-service.exe", c.args),
              "\"C:\\Program Files\\Korvex\\ko-service.exe\"" + c.want);
  }
}

class CommandTest : public ::testing::Test {
 protected:
  CommandTest() : agent_(dir_.path(), "ko-service.exe") {}

  CommandSetup Setup(std::vector<std::string> args, bool collect = true) const {
    return CommandSetup{.program = agent_.path(), .args = std::move(args), .collect_stdout = collect};
  }

  // Waits until the agent has journaled its call, so the process is known
  // to be past its start.
  bool JournalReaches(std::size_t lines) const {
    return testing::WaitFor([&] { return agent_.Journal().size() >= lines; }, std::chrono::seconds(30));
  }

  // Waits until the agent has journaled this line.
  bool JournalHas(const std::string& line) const {
    return testing::WaitFor([&] { return std::ranges::count(agent_.Journal(), line) > 0; }, std::chrono::seconds(30));
  }

  // "-tree" prints the grandchild's process id: it must end with the tree.
  static void ExpectGrandchildEnds(const Command& command) {
    int grandchild = 0;
    ASSERT_TRUE(std::from_chars(command.output().data(), command.output().data() + command.output().size(),
                                grandchild).ec == std::errc())
        << command.output();
    EXPECT_TRUE(testing::ProcessEnds(grandchild, std::chrono::seconds(30))) << "grandchild " << grandchild;
  }

  // Must stay declared before agent_: members are built in this order, and the constructor passes
  // dir_.path() on to agent_.
  TempDir dir_;
  FakeAgent agent_;
};

TEST_F(CommandTest, ArgumentsArriveIntact) {
  const std::vector<std::string> args = {
      "plain", "", "a b", "  two  blanks ", "tab\tin", "say \"hi\"", "\"", "back\\slash", "trailing\\",
      "trailing two\\\\", "\\\"", "\\\\\"\\\\", "C:\\Program Files\\Korvex\\", "ünïcödé ✓", "-service",
  };
  std::vector<std::string> call = {"-echo-args"};
  call.insert(call.end(), args.begin(), args.end());
  Command command(Setup(call));
  auto status = RunCommand(command);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, 0);
  std::string want;
  // One escaped argument per line, so an argument that was split, joined or dropped on the way
  // changes the text.
  for (const auto& arg : args) want += fake_agent::Escape(arg) + "\n";
  EXPECT_EQ(command.output(), want);
}

TEST_F(CommandTest, WorkingDirectory) {
  const std::filesystem::path sub = PathFromUtf8(dir_.Join("work dir ü"));
  ASSERT_TRUE(std::filesystem::create_directory(sub));
  struct Case {
    std::string working_dir;
    std::filesystem::path want;
  };
  const Case cases[] = {
      {Utf8FromPath(sub), sub},
      {"", std::filesystem::current_path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.working_dir);
    CommandSetup setup = Setup({"-echo-cwd"});
    setup.working_dir = c.working_dir;
    Command command(std::move(setup));
    auto status = RunCommand(command);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    // An empty output must stop here, as size() - 1 below would wrap around. The character cut off
    // there is the line end.
    ASSERT_FALSE(command.output().empty());
    const std::string cwd = fake_agent::Unescape(command.output().substr(0, command.output().size() - 1));
    // Compares the directories themselves, not their spelling, as the child may report a path with
    // symbolic links resolved.
    EXPECT_TRUE(std::filesystem::equivalent(PathFromUtf8(cwd), c.want)) << cwd;
  }
}

TEST_F(CommandTest, OutputCollectedOrDiscarded) {
  agent_.SetState("version", "2.5.1");
  Command collected(Setup({"-version"}, true));
  ASSERT_EQ(RunCommand(collected), 0);
  EXPECT_EQ(collected.output(), "2.5.1\n");

  Command discarded(Setup({"-version"}, false));
  ASSERT_EQ(RunCommand(discarded), 0);
  EXPECT_EQ(discarded.output(), "");
}

TEST_F(CommandTest, ExitStatus) {
  agent_.SetState("fail", "version");
  agent_.SetState("exit_code", "42");
  Command failing(Setup({"-version"}));
  EXPECT_EQ(RunCommand(failing), 42);
  EXPECT_EQ(failing.output(), "1.0.0\n");  // written before the failure
  // On POSIX the first Wait has reaped the child, so this one must answer from the stored status.
  EXPECT_EQ(failing.Wait(), 42);           // asked again: the same answer

  Command unknown(Setup({"-bogus"}));
  EXPECT_EQ(RunCommand(unknown), 2);
}

TEST_F(CommandTest, StartFailuresCarryTheCause) {
  {
    const std::string missing = dir_.Join("no-such-agent.exe");
    Command command(CommandSetup{.program = missing, .args = {"-version"}});
    auto started = command.Start();
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().Is(kErrorFileNotFound)) << started.error().message();
    EXPECT_NE(started.error().message().find("\"" + missing + "\" could not be started: "), std::string::npos)
        << started.error().message();
    // A failed Start leaves the command unstarted, so Wait refuses at once instead of waiting for
    // a process that does not exist.
    EXPECT_FALSE(command.started());
    EXPECT_FALSE(command.Wait().has_value());
  }
  {
    CommandSetup setup = Setup({"-version"});
    // On POSIX chdir fails with ENOENT, the same errno as for a missing program; the step the
    // child reports beside it keeps the two apart.
    setup.working_dir = dir_.Join("missing-dir");
    Command command(std::move(setup));
    auto started = command.Start();
    ASSERT_FALSE(started.has_value());
    EXPECT_NE(started.error().message().find("could not be started"), std::string::npos);
    EXPECT_FALSE(started.error().Is(kErrorFileNotFound)) << "a missing directory is not a missing program";
  }
}

TEST_F(CommandTest, KillFromAnotherThreadEndsTheWait) {
  agent_.SetState("hang", "stop");
  // Without a pipe to read, Wait goes straight to waiting for the exit. It holds no lock
  // meanwhile, so Kill can get in.
  Command command(Setup({"-service", "stop"}, false));
  ASSERT_TRUE(command.Start().has_value());
  Result<int> status = Fail("not waited");
  std::thread waiter([&] { status = command.Wait(); });
  ASSERT_TRUE(JournalReaches(1));
  const auto killed = command.Kill();
  waiter.join();
  ASSERT_TRUE(killed.has_value()) << killed.error().message();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  // The number differs by platform: 128 + 9 = 137 on POSIX, 1 on Windows.
  EXPECT_NE(*status, 0);
  EXPECT_FALSE(command.Kill().has_value()) << "ended: nothing left to kill";
}

TEST_F(CommandTest, KillWhileCollectingOutput) {
  agent_.SetState("hang", "status");
  // Here Wait may be blocked reading the pipe; the kill closes the write end, which ends the
  // reading.
  Command command(Setup({"-status"}, true));
  ASSERT_TRUE(command.Start().has_value());
  ASSERT_TRUE(JournalReaches(1));
  Status killed;
  std::thread killer([&] { killed = command.Kill(); });
  auto status = command.Wait();
  killer.join();
  EXPECT_TRUE(killed.has_value()) << killed.error().message();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_NE(*status, 0);
}

// A kill or a request to end from elsewhere (the supervisor's, the
// worker's end) during a timed wait is neither a time-out nor a stop: the
// wait gives the status of the ended process.
TEST_F(CommandTest, EndFromAnotherThreadDuringATimedWait) {
  for (const bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "Kill" : "Terminate");
    agent_.ClearJournal();
    agent_.SetState("hang", "stop");
    Command command(Setup({"-service", "stop"}, false));
    ASSERT_TRUE(command.Start().has_value());
    Status ended;
    std::thread ender([&] {
      if (JournalReaches(1)) ended = kill ? command.Kill() : command.Terminate();
    });
    std::stop_source stop;
    auto status = WaitCommandFor(command, std::chrono::seconds(90), "", stop.get_token());
    ender.join();
    ASSERT_TRUE(ended.has_value()) << ended.error().message();
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_NE(*status, 0);
  }
}

TEST_F(CommandTest, KillWithoutARunningProcessFails) {
  Command never(Setup({"-version"}));
  EXPECT_FALSE(never.Kill().has_value());

  Command ended(Setup({"-version"}));
  ASSERT_EQ(RunCommand(ended), 0);
  EXPECT_FALSE(ended.Kill().has_value());
  EXPECT_EQ(ended.Wait(), 0);
}

// A grandchild that shares the output pipe keeps the reading open after its
// parent is gone: the time limit must end it too, whether the parent itself
// still runs or has already ended.
TEST_F(CommandTest, TimeLimitKillsTheWholeTree) {
  for (const char* parent : {"stay", "exit"}) {
    SCOPED_TRACE(parent);
    agent_.ClearJournal();
    Command command(Setup({"-tree", parent}));
    ASSERT_TRUE(command.Start().has_value());
    ASSERT_TRUE(JournalReaches(2)) << "the grandchild never started";
    const auto began = std::chrono::steady_clock::now();
    auto status = WaitCommandFor(command, std::chrono::seconds(1));
    const auto waited = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(status.has_value()) << "status " << *status;
    EXPECT_TRUE(status.error().Is(kErrorTimeout)) << status.error().message();
    EXPECT_TRUE(status.error().IsTimedOut());
    EXPECT_FALSE(status.error().IsCancelled());
    EXPECT_EQ(status.error().message(), "\"" + agent_.path() + "\" did not end within 1s and was killed");
    // The grandchild sleeps 120 s: a wait that ended well before was not its.
    EXPECT_LT(waited, std::chrono::seconds(60));
    ExpectGrandchildEnds(command);
  }
}

// With a grace, the limit first asks: a command that ends when asked ends
// then, one deaf to the request is killed with its tree after the grace;
// either way the wait reads as a time-out. (Windows has no request: there
// the ask is the kill.)
TEST_F(CommandTest, AGraceAsksBeforeItKills) {
  agent_.SetState("hang", "version");
  Command polite(Setup({"-version"}, /*collect=*/false));
  ASSERT_TRUE(polite.Start().has_value());
  auto began = std::chrono::steady_clock::now();
  auto status = WaitCommandFor(polite, TimeLimit{.limit = std::chrono::seconds(1), .grace = std::chrono::minutes(5)});
  ASSERT_FALSE(status.has_value()) << "status " << *status;
  EXPECT_TRUE(status.error().IsTimedOut()) << status.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::minutes(2)) << "it was asked, not waited out";

  Command deaf(Setup({"-hang-tree"}, /*collect=*/false));
  ASSERT_TRUE(deaf.Start().has_value());
  status = WaitCommandFor(deaf, TimeLimit{.limit = std::chrono::seconds(1), .grace = std::chrono::seconds(1)});
  ASSERT_FALSE(status.has_value()) << "status " << *status;
  EXPECT_TRUE(status.error().IsTimedOut()) << status.error().message();
  EXPECT_EQ(status.error().message(), "\"" + agent_.path() + "\" did not end within 1s and was killed");
  EXPECT_FALSE(deaf.Kill().has_value()) << "nothing of it is left to kill";
}

// A stoppable command that listens for the request (StopSignals) ends its
// own work when asked, on both targets: its exit status is its own, not a
// kill's, and a program it starts after taking the request is not handed
// it. Through a time limit's grace the same: asked at the limit, it ends
// within the grace by itself, while one deaf to the request is killed with
// its tree once the grace is over.
TEST_F(CommandTest, AStoppableCommandEndsItsOwnWorkWhenAsked) {
  const std::string unset = "KORVEX_STOP_EVENT unset\n";
  {
    Command command(CommandSetup{.program = agent_.path(), .args = {"-await-stop"}, .collect_stdout = true,
                                 .stoppable = true});
    ASSERT_TRUE(command.Start().has_value());
    ASSERT_TRUE(JournalHas("listening")) << ::testing::PrintToString(agent_.Journal());
    const auto asked = command.Terminate();
    ASSERT_TRUE(asked.has_value()) << asked.error().message();
    EXPECT_EQ(WaitCommandFor(command, std::chrono::seconds(60)), 37);
    EXPECT_EQ(agent_.Journal().back(), "stop asked");
    EXPECT_TRUE(command.output().ends_with(unset)) << command.output();
    EXPECT_FALSE(command.Terminate().has_value()) << "ended: nothing left to ask";
  }

  agent_.ClearJournal();
  Command polite(CommandSetup{.program = agent_.path(), .args = {"-await-stop"}, .stoppable = true});
  ASSERT_TRUE(polite.Start().has_value());
  ASSERT_TRUE(JournalHas("listening"));
  const auto began = std::chrono::steady_clock::now();
  auto status = WaitCommandFor(polite, TimeLimit{.limit = std::chrono::seconds(1), .grace = std::chrono::minutes(5)});
  ASSERT_FALSE(status.has_value()) << "status " << *status;
  EXPECT_TRUE(status.error().IsTimedOut()) << status.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::minutes(2)) << "it ended, not the grace";
  EXPECT_EQ(agent_.Journal().back(), "stop asked");
  EXPECT_EQ(polite.Wait(), 37);

  Command deaf(CommandSetup{.program = agent_.path(), .args = {"-hang-tree"}, .stoppable = true});
  ASSERT_TRUE(deaf.Start().has_value());
  status = WaitCommandFor(deaf, TimeLimit{.limit = std::chrono::seconds(1), .grace = std::chrono::seconds(1)});
  ASSERT_FALSE(status.has_value()) << "status " << *status;
  EXPECT_EQ(status.error().message(), "\"" + agent_.path() + "\" did not end within 1s and was killed");
  EXPECT_FALSE(deaf.Kill().has_value()) << "nothing of it is left to kill";
}

// The timed wait reads all along: output far past a pipe's buffer arrives
// whole, and the child, never blocked on a full pipe, ends within the limit.
TEST_F(CommandTest, TimedWaitDrainsTheOutput) {
  std::string big;
  for (int i = 0; big.size() < 1024 * 1024; ++i) big += "line-" + std::to_string(i) + "|";
  agent_.SetState("status_output", big);
  Command command(Setup({"-status"}));
  auto status = RunCommandFor(command, std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(command.output().size(), big.size());
  EXPECT_TRUE(command.output() == big);
}

// A stop ends the wait at once and the whole tree with it, whether asked
// for while the tree runs (a grandchild holding the output open) or before
// the wait began; with no stop the status comes as it would without a token.
TEST_F(CommandTest, StopTokenKillsTheTreeAndEndsTheWait) {
  struct Case {
    const char* label;
    bool stop_before;
    std::string name;
  };
  const Case cases[] = {
      {"stop while waiting", false, ""},
      {"stop before the wait", true, "the tree command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    agent_.ClearJournal();
    Command command(Setup({"-tree", "stay"}));
    ASSERT_TRUE(command.Start().has_value());
    ASSERT_TRUE(JournalReaches(2)) << "the grandchild never started";
    std::stop_source stop;
    if (c.stop_before) stop.request_stop();
    std::thread stopper;
    if (!c.stop_before) {
      stopper = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
      });
    }
    const auto began = std::chrono::steady_clock::now();
    // Only the stop can end this wait within a minute.
    auto status = WaitCommandFor(command, std::chrono::seconds(90), c.name, stop.get_token());
    const auto waited = std::chrono::steady_clock::now() - began;
    if (stopper.joinable()) stopper.join();
    ASSERT_FALSE(status.has_value()) << "status " << *status;
    EXPECT_TRUE(status.error().IsCancelled()) << status.error().message();
    EXPECT_FALSE(status.error().IsTimedOut());
    const std::string who = c.name.empty() ? "\"" + agent_.path() + "\"" : c.name;
    EXPECT_EQ(status.error().message(), who + " was stopped and killed");
    // Both processes sleep 120 s: a wait that ended well before was not theirs.
    EXPECT_LT(waited, std::chrono::seconds(60));
    ExpectGrandchildEnds(command);
    // Reaped: the status stays, and there is nothing left to kill.
    auto again = command.Wait();
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_NE(*again, 0);
    EXPECT_FALSE(command.Kill().has_value());
  }
}

TEST_F(CommandTest, StopTokenNeverStoppedGivesTheStatus) {
  agent_.SetState("fail", "version");
  agent_.SetState("exit_code", "42");
  std::stop_source stop;
  Command command(Setup({"-version"}));
  ASSERT_TRUE(command.Start().has_value());
  EXPECT_EQ(WaitCommandFor(command, std::chrono::seconds(60), "", stop.get_token()), 42);
  EXPECT_EQ(command.output(), "1.0.0\n");
  // A stop after the end changes nothing.
  stop.request_stop();
  EXPECT_EQ(WaitCommandFor(command, std::chrono::seconds(60), "", stop.get_token()), 42);
}

TEST_F(CommandTest, DestroyingAnUnwaitedCommandEndsIt) {
  agent_.SetState("hang", "version");
  {
    // Leaving this block runs the destructor, which kills the hanging agent and waits for its end
    // before the file is removed.
    Command command(Setup({"-version"}));
    ASSERT_TRUE(command.Start().has_value());
    ASSERT_TRUE(JournalReaches(1));
  }
  // Windows refuses to delete the file of a running program.
  std::error_code ec;
  std::filesystem::remove(PathFromUtf8(agent_.path()), ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace korvex
