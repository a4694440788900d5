// A tiny program hosted by the service host, so that the host can be tested
// as a real service without the updater. Its files sit beside it:
//   host_probe.journal     one line per call: "start", "stop", "error: ..."
//   host_probe.name        the service name, written by a successful install,
//                          read when the service control manager starts the
//                          probe without arguments
//   host_probe.fail_start  when present, Start fails
//   host_probe.fail_stop   when present, Stop fails
//   host_probe.hang_stop   while present, Stop does not return
//
// Usage:
//   host_probe                       run as the service named in host_probe.name
//   host_probe NAME run              run (as a service or interactively)
//   host_probe NAME status           print the state number
//   host_probe NAME control ACTION   apply a service action
// The display name is NAME followed by " Display". Exit status 0 on success,
// 1 on failure (the error on standard error and in the journal), 2 for bad
// usage.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/self.h"
#include "base/utf8_path.h"
#include "service/service.h"

namespace {

namespace fs = std::filesystem;
using korvex::Fail;
using korvex::Status;

fs::path g_dir;

fs::path Beside(std::string_view file) { return g_dir / fs::path(file); }

void Journal(const std::string& line) {
  std::ofstream out(Beside("host_probe.journal"), std::ios::app | std::ios::binary);
  out << line << '\n';
}

class ProbeProgram final : public korvex::service::Program {
 public:
  Status Start() override {
    Journal("start");
    if (fs::exists(Beside("host_probe.fail_start"))) return Fail("start refused by host_probe.fail_start");
    return {};
  }
  Status Stop() override {
    Journal("stop");
    while (fs::exists(Beside("host_probe.hang_stop"))) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fs::exists(Beside("host_probe.fail_stop"))) return Fail("stop refused by host_probe.fail_stop");
    return {};
  }
};

int Failed(const korvex::Error& error) {
  std::fprintf(stderr, "%s\n", error.message().c_str());
  Journal("error: " + error.message());
  return 1;
}

int Usage() {
  std::fprintf(stderr, "usage: host_probe [NAME run | NAME status | NAME control ACTION]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The service control manager's choice of argv[0] is not ours to trust.
  auto self = korvex::ExecutablePath();
  if (!self) {
    std::fprintf(stderr, "%s\n", self.error().message().c_str());
    return 1;
  }
  g_dir = korvex::PathFromUtf8(*self).parent_path();

  std::string name;
  std::string command = "run";
  std::string action;
  if (argc == 1) {
    std::ifstream in(Beside("host_probe.name"), std::ios::binary);
    std::getline(in, name);
    if (name.empty()) return Usage();
  } else if (argc >= 3) {
    name = argv[1];
    command = argv[2];
    if (command == "control") {
      if (argc != 4) return Usage();
      action = argv[3];
    } else if (argc != 3) {
      return Usage();
    }
  } else {
    return Usage();
  }

  ProbeProgram program;
  auto host = korvex::service::CreateHost(
      {.name = name,
       .display_name = name + " Display",
       .description = "Host probe for " + name,
       .delayed_auto_start = true,
       .on_failure = "restart",
       .on_failure_delay = std::chrono::hours(4),
       .on_failure_reset_period_seconds = 0},
      program);
  if (!host) return Failed(host.error());

  if (command == "run") {
    if (auto ran = (*host)->Run(); !ran) return Failed(ran.error());
    return 0;
  }
  if (command == "status") {
    auto state = (*host)->QueryState();
    (void)korvex::WriteStdout(
        std::to_string(static_cast<int>(state.value_or(korvex::service::State::kUnknown))) + "\n");
    if (!state) return Failed(state.error());
    return 0;
  }
  if (command == "control") {
    if (auto done = (*host)->Control(action); !done) return Failed(done.error());
    if (action == "install") std::ofstream(Beside("host_probe.name"), std::ios::binary) << name << '\n';
    return 0;
  }
  return Usage();
}
