#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "base/handles_windows.h"
#include "base/process.h"
#include "support/fake_agent.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace korvex {
namespace {

// Another part of the process left a pipe inheritable; the child must not
// hold its write end, or that pipe's reader would wait for the child.
TEST(CommandWindows, ForeignHandlesStayWithTheParent) {
  testing::TempDir dir;
  testing::FakeAgent agent(dir.path(), "ko-service.exe");
  agent.SetState("hang", "version");
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  ASSERT_TRUE(CreatePipe(&read_raw, &write_raw, &inheritable, 0));
  UniqueHandleW read_end(read_raw);
  UniqueHandleW write_end(write_raw);

  Command command(CommandSetup{.program = agent.path(), .args = {"-version"}});
  ASSERT_TRUE(command.Start().has_value());
  write_end.reset();
  DWORD available = 0;
  const BOOL peeked = PeekNamedPipe(read_end.get(), nullptr, 0, nullptr, &available, nullptr);
  const DWORD error = peeked ? 0 : GetLastError();
  EXPECT_TRUE(command.Kill().has_value());
  EXPECT_EQ(command.Wait(), 1);
  EXPECT_FALSE(peeked) << "a writer is left";
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

// Only a stoppable child is handed a stop event: its own, named in its
// environment in place of a variable of that name the parent has (in any
// letter case), the rest of the environment the parent's; Terminate sets
// it, and the child ends by itself. Any other child gets nothing of it, and
// Terminate kills it.
TEST(CommandWindows, OnlyAStoppableChildIsHandedAStopEvent) {
  testing::TempDir dir;
  testing::FakeAgent agent(dir.path(), "worker.exe");
  const std::string runs = dir.Join("runs.txt");
  const std::string prefix = "KORVEX_STOP_EVENT=";
  struct Case {
    bool stoppable;
    int status;
    const char* last_entry;
  };
  for (const Case& c : {Case{true, 37, "stop asked"}, Case{false, 1, "listening"}}) {
    SCOPED_TRACE(c.stoppable ? "stoppable" : "not stoppable");
    agent.ClearJournal();
    ASSERT_TRUE(testing::WriteWholeFile(runs, ""));
    // A stale variable would reach a child that is not stoppable as it is
    // (and fail its listener's install): only the stoppable one meets it.
    testing::ScopedEnv env({{"korvex_stop_event", c.stoppable ? std::optional<std::string>("12345") : std::nullopt},
                            {"KORVEX_FAKE_AGENT_RUNS", runs}});
    Command command(CommandSetup{.program = agent.path(), .args = {"-await-stop"}, .collect_stdout = true,
                                 .stoppable = c.stoppable});
    ASSERT_TRUE(command.Start().has_value());
    ASSERT_TRUE(testing::WaitFor([&] { return std::ranges::count(agent.Journal(), "listening") == 1; },
                                 std::chrono::seconds(30)))
        << ::testing::PrintToString(agent.Journal());
    const auto asked = command.Terminate();
    ASSERT_TRUE(asked.has_value()) << asked.error().message();
    EXPECT_EQ(command.Wait(), c.status);
    EXPECT_EQ(agent.Journal().back(), c.last_entry);

    // The child's own line, then the line of the copy it started.
    const std::string& out = command.output();
    const std::size_t first_end = out.find('\n');
    ASSERT_NE(first_end, std::string::npos) << out;
    const std::string first = out.substr(0, first_end);
    if (c.stoppable) {
      ASSERT_TRUE(first.starts_with(prefix)) << first;
      const std::string value = first.substr(prefix.size());
      EXPECT_TRUE(!value.empty() && std::ranges::all_of(value, [](char d) { return d >= '0' && d <= '9'; }))
          << value;
      EXPECT_NE(value, "12345") << "the parent's own variable";
    } else {
      EXPECT_EQ(first, "KORVEX_STOP_EVENT unset");
    }
    EXPECT_EQ(out.substr(first_end + 1), "KORVEX_STOP_EVENT unset\n") << "what the child started saw it";
    // The rest of the environment came as the parent's.
    EXPECT_NE(testing::ReadWholeFile(runs).value_or("").find(" -await-stop\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvex
