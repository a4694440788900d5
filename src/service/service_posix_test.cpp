// The POSIX stand-in: refused service actions, and a foreground run that
// SIGINT or SIGTERM ends through Stop.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/service.h"

namespace korvex::service {
namespace {

// Repeats the host's text, which must match it character for character; only the split between the
// literals differs.
constexpr std::string_view kNoServiceManager =
    "no service control manager on this platform; run the program in the foreground under the host's service "
    "manager (for example a systemd unit of Type=simple)";

// Records its calls; raises the signal from a thread of its own once started,
// as an outside kill would arrive while the work runs.
class SignalledProgram final : public Program {
 public:
  explicit SignalledProgram(int signal_number, bool fail_start = false, bool fail_stop = false)
      : signal_(signal_number), fail_start_(fail_start), fail_stop_(fail_stop) {}
  // Destroying a joinable std::thread terminates the process. After a failed Start, or when Run
  // was never called, there is no thread to join.
  ~SignalledProgram() override {
    if (raiser_.joinable()) raiser_.join();
  }

  Status Start() override {
    calls.push_back("start");
    // Returns before the thread exists, so no signal is sent: Run leaves without waiting, and a
    // late SIGTERM could end the test process.
    if (fail_start_) return Fail("start failed");
    // Sent to the whole process. This relies on Run installing its signal handling before it calls
    // Start.
    raiser_ = std::thread([this] { ::kill(::getpid(), signal_); });
    return {};
  }
  Status Stop() override {
    calls.push_back("stop");
    if (fail_stop_) return Fail("stop failed");
    return {};
  }

  // Needs no lock: Start and Stop run on the thread that calls Run, and the raising thread never
  // touches it.
  std::vector<std::string> calls;

 private:
  int signal_;
  bool fail_start_;
  bool fail_stop_;
  std::thread raiser_;
};

std::unique_ptr<Host> MakeHost(Program& program) {
  auto host = CreateHost({.name = "Korvex Host Probe", .display_name = "Korvex Host Probe Display"}, program);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // On failure the caller gets nullptr.
  EXPECT_TRUE(host) << host.error().message();
  return host ? std::move(*host) : nullptr;
}

TEST(PosixHostTest, ServiceActionsAreRefusedWithTheReason) {
  SignalledProgram program(SIGTERM);
  auto host = MakeHost(program);
  for (std::string_view action : kControlActions) {
    SCOPED_TRACE(action);
    auto done = host->Control(action);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(),
              "Failed to " + std::string(action) + " Korvex Host Probe Display: " + std::string(kNoServiceManager));
  }
  // The comparison is case-sensitive: "Stop" is not "stop", so the cause is the unknown action,
  // not the absent service manager.
  auto unknown = host->Control("Stop");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Failed to Stop Korvex Host Probe Display: Unknown action Stop");
  EXPECT_TRUE(program.calls.empty());
}

TEST(PosixHostTest, StateIsUnknownWithAnError) {
  SignalledProgram program(SIGTERM);
  auto host = MakeHost(program);
  auto state = host->QueryState();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message(), kNoServiceManager);
  EXPECT_TRUE(Interactive());
}

TEST(PosixHostTest, RunStopsOnSignalAndRestoresTheDefaultAction) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    // A null new action makes sigaction only read the current one, which is compared with the
    // action found after Run.
    struct sigaction before {};
    ASSERT_EQ(::sigaction(signal_number, nullptr, &before), 0);

    SignalledProgram program(signal_number);
    auto host = MakeHost(program);
    // Blocks until the signal raised by Start arrives, then calls Stop on this same thread.
    auto ran = host->Run();
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(program.calls, (std::vector<std::string>{"start", "stop"}));

    struct sigaction after {};
    ASSERT_EQ(::sigaction(signal_number, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
  }
}

TEST(PosixHostTest, RunReturnsTheProgramsFailures) {
  {
    SignalledProgram program(SIGTERM, /*fail_start=*/true);
    auto host = MakeHost(program);
    auto ran = host->Run();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), "start failed");
    // Stop must not be called for a program that failed to start.
    EXPECT_EQ(program.calls, (std::vector<std::string>{"start"}));
  }
  {
    SignalledProgram program(SIGTERM, /*fail_start=*/false, /*fail_stop=*/true);
    auto host = MakeHost(program);
    auto ran = host->Run();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), "stop failed");
    // Here the signal does arrive, and Stop's own error becomes the result of Run.
    EXPECT_EQ(program.calls, (std::vector<std::string>{"start", "stop"}));
  }
}

// A file that cannot be opened reads as an empty string, so the polling below can begin before the
// journal exists.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The probe as a real foreground process, stopped by another process's kill.
TEST(PosixHostTest, ForegroundProbeStopsOnSigterm) {
  namespace fs = std::filesystem;
  std::string dir_template = (fs::temp_directory_path() / "korvex-host-probe-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so dir must be taken from the string after this call.
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  const fs::path dir = dir_template;
  const fs::path probe = dir / KORVEX_HOST_PROBE_EXE;
  // Running a copy from a fresh directory, where the journal is expected, keeps an earlier run's
  // journal from being read.
  fs::copy_file(fs::path(KORVEX_TEST_BINARY_DIR) / KORVEX_HOST_PROBE_EXE, probe);

  std::string program = probe.string();
  std::string name = "Korvex Host Probe Foreground";
  std::string command = "run";
  // argv takes writable char pointers and ends with a null; the strings must live until the spawn.
  char* argv[] = {program.data(), name.data(), command.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself, with 0 for success.
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);

  // A guard against hanging forever, not a speed goal.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The signal must wait for "start", or it could hit the probe before it is ready to handle it.
  while (ReadFile(dir / "host_probe.journal") != "start\n" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Reports a loop that ran out of time, but goes on so that the child is still signalled and
  // reaped.
  EXPECT_EQ(ReadFile(dir / "host_probe.journal"), "start\n");
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A normal exit shows that the probe handled SIGTERM; the default action would have ended it by
  // signal.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(dir / "host_probe.journal"), "start\nstop\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvex::service
