#include <windows.h>

#include <gtest/gtest.h>

#include "base/handles_windows.h"
#include "base/process.h"
#include "support/fake_agent.h"
#include "support/temp_dir.h"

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

}  // namespace
}  // namespace korvex
