/*
 * Runs real child processes to check what belongs to the fork and exec side: how a death by signal
 * turns into an exit status, which cause a refused exec hands back through Start, and that a
 * descriptor the parent left inheritable is closed in the child.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "base/fd_posix.h"
#include "base/process.h"
#include "support/fake_agent.h"
#include "support/temp_dir.h"

namespace korvex {
namespace {

TEST(CommandPosix, SignalDeathReadsAsFailure) {
  // The shell signals itself: $$ is its own pid and SIGTERM is number 15, so DecodeStatus gives
  // 143.
  Command command(CommandSetup{.program = "/bin/sh", .args = {"-c", "kill -TERM $$"}});
  EXPECT_EQ(RunCommand(command), 128 + 15);
}

TEST(CommandPosix, FileWithoutExecutePermission) {
  testing::TempDir dir;
  const std::string path = dir.Join("not-executable");
  ASSERT_TRUE(testing::WriteWholeFile(path, "#!/bin/sh\n"));
  Command command(CommandSetup{.program = path});
  auto started = command.Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().Is(kErrorAccessDenied)) << started.error().message();
  EXPECT_NE(started.error().message().find("Permission denied"), std::string::npos) << started.error().message();
}

// Another part of the process left a pipe inheritable; the child must not
// keep its write end open, or that pipe's reader would wait for the child.
TEST(CommandPosix, ForeignDescriptorsStayWithTheParent) {
  testing::TempDir dir;
  testing::FakeAgent agent(dir.path(), "ko-service.exe");
  agent.SetState("hang", "version");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // Non-blocking, so that a write end still open in the child shows as -1 with EAGAIN instead of
  // hanging the test.
  ASSERT_EQ(::fcntl(read_end.get(), F_SETFL, O_NONBLOCK), 0);

  Command command(CommandSetup{.program = agent.path(), .args = {"-version"}});
  ASSERT_TRUE(command.Start().has_value());
  write_end.reset();
  char byte = 0;
  const ssize_t n = ::read(read_end.get(), &byte, 1);
  const int error = errno;
  EXPECT_TRUE(command.Kill().has_value());
  EXPECT_EQ(command.Wait(), 128 + 9);
  EXPECT_EQ(n, 0) << "a writer is left: " << (n < 0 ? std::strerror(error) : "data");
}

}  // namespace
}  // namespace korvex
