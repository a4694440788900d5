// The foreground run ends on SIGTERM: the host's own stop.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/binary_path.h"
#include "support/updater_process.h"

extern char** environ;

namespace korvex::testing {
namespace {

// Owns the child until it is reaped: pid_ is set to -1 once waitpid has collected it, so the
// destructor never signals a number that the system may have given to another process.
class SignalledRun final : public UpdaterProcess::Stoppable {
 public:
  explicit SignalledRun(pid_t pid) : pid_(pid) {}
  ~SignalledRun() override {
    // Reached with a live pid when Stop was not called or gave up. SIGKILL cannot be caught, so
    // the blocking wait comes to an end and leaves no zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  ::testing::AssertionResult Stop() override {
    if (::kill(pid_, SIGTERM) != 0) return ::testing::AssertionFailure() << "SIGTERM: " << std::strerror(errno);
    // Bounded so that a stop that never ends fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    for (;;) {
      // WNOHANG gives 0 while the child still runs; that and an interrupted call both go on to the
      // deadline check and another round.
      const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
      if (ended == pid_) break;
      if (ended < 0 && errno != EINTR) return ::testing::AssertionFailure() << "waitpid: " << std::strerror(errno);
      if (std::chrono::steady_clock::now() > deadline) {
        return ::testing::AssertionFailure() << "the updater did not end within 60s of SIGTERM";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Cleared before the status is judged, because a child that ended badly has been reaped too.
    pid_ = -1;
    // The updater has to handle SIGTERM and exit with 0. One that dies of the signal itself fails
    // here as "ended by signal 15".
    if (!WIFEXITED(status)) return ::testing::AssertionFailure() << "ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) != 0) return ::testing::AssertionFailure() << "exit status " << WEXITSTATUS(status);
    return ::testing::AssertionSuccess();
  }

 private:
  pid_t pid_;
};

}  // namespace

std::unique_ptr<UpdaterProcess::Stoppable> StartStoppableUpdater(std::string& failure) {
  const std::string program = BinaryPath(KORVEX_UPDATER_TARGET);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With all three streams on /dev/null the child neither reads the test's input nor mixes its
  // output into the test's.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number, so the message is made from that and not from errno.
  if (spawned != 0) {
    failure = program + ": " + std::strerror(spawned);
    return nullptr;
  }
  return std::make_unique<SignalledRun>(pid);
}

}  // namespace korvex::testing
