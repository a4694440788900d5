// A stand-in for the managed agent: answers the agent's command line
//   -service install|start|stop|uninstall, -status, -version
// as a real agent would, steered by "fake-agent-state.txt" beside its own
// executable, and appends every call to "fake-agent-journal.txt" there before
// acting on it. State keys:
//   version        printed by -version (default "1.0.0")
//   installed      0/1, running 0/1: kept up to date by the -service commands
//   status_output  printed verbatim by -status instead of "1\n" (running),
//                  "2\n" (installed, stopped) or "0\n" (not installed)
//   fail           comma list of commands (install, start, stop, uninstall,
//                  status, version) that fail with exit status exit_code
//                  (default 1), after printing their normal output; a failing
//                  -service command changes nothing
//   hang           comma list of commands that never end
// A command refused by the service's own state exits 1; unknown arguments 2.
// A copy served by a test backend may carry settings of its own after its
// last bytes ("\n#fake-agent-baked\n", then key=value lines); they win over
// the state file, so a downloaded "new version" answers as one.
// Journal lines show a line break inside an argument as \n or \r.
//
// Two calls serve the tests of the process runner rather than the agent's
// command line: "-echo-args ARGS..." prints each argument escaped as in the
// state file, one per line, and "-echo-cwd" prints the working directory.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/args.h"
#include "base/self.h"
#include "base/utf8_path.h"
#include "state_file.h"

namespace {

namespace agent = korvex::fake_agent;

constexpr int kRefused = 1;
constexpr int kUsage = 2;

bool Listed(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == name) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string Get(const agent::State& state, std::string_view key, std::string_view fallback = "") {
  const auto it = state.find(key);
  return it == state.end() ? std::string(fallback) : it->second;
}

// The settings baked into the executable file itself, if any.
agent::State BakedSettings(const std::string& exe) {
  std::ifstream file(korvex::PathFromUtf8(exe), std::ios::binary | std::ios::ate);
  if (!file) return {};
  const std::streamoff size = file.tellg();
  const std::streamoff tail = std::min<std::streamoff>(size, 4096);
  std::string bytes(static_cast<std::size_t>(tail), '\0');
  file.seekg(size - tail);
  file.read(bytes.data(), tail);
  const std::size_t marker = bytes.rfind(agent::kBakedMarker);
  if (marker == std::string::npos) return {};
  return agent::ParseState(std::string_view(bytes).substr(marker + agent::kBakedMarker.size()));
}

bool Flag(const agent::State& state, std::string_view key) { return Get(state, key, "0") == "1"; }

int ExitCode(const agent::State& state) {
  const std::string text = Get(state, "exit_code", "1");
  int code = 1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  return ec == std::errc() && end == text.data() + text.size() ? code : 1;
}

void Print(std::string_view text) {
  if (auto written = korvex::WriteStdout(text); !written) {
    std::fprintf(stderr, "fake agent: %s\n", written.error().message().c_str());
  }
}

int Refuse(const char* why) {
  std::fprintf(stderr, "fake agent: %s\n", why);
  return kRefused;
}

// The name of the call, as the fail and hang lists spell it; "" if unknown.
std::string CommandName(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "-status") return "status";
  if (args.size() == 1 && args[0] == "-version") return "version";
  if (args.size() == 2 && args[0] == "-service" &&
      (args[1] == "install" || args[1] == "start" || args[1] == "stop" || args[1] == "uninstall")) {
    return args[1];
  }
  return "";
}

int Service(const std::string& dir, agent::State& state, const std::string& action) {
  const bool installed = Flag(state, "installed");
  const bool running = Flag(state, "running");
  if (action == "install") {
    if (installed) return Refuse("already installed");
    state["installed"] = "1";
    state["running"] = "0";
  } else if (action == "start") {
    if (!installed) return Refuse("not installed");
    if (running) return Refuse("already running");
    state["running"] = "1";
  } else if (action == "stop") {
    if (!running) return Refuse("not running");
    state["running"] = "0";
  } else {
    if (!installed) return Refuse("not installed");
    state["installed"] = "0";
    state["running"] = "0";
  }
  if (!agent::SaveState(dir, state)) return Refuse("cannot write the state file");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = korvex::ProgramArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());

  auto exe = korvex::ExecutablePath();
  if (!exe) {
    std::fprintf(stderr, "fake agent: own path: %s\n", exe.error().message().c_str());
    return kUsage;
  }
  const std::string dir = korvex::Utf8FromPath(korvex::PathFromUtf8(*exe).parent_path());

  std::string line;
  for (const auto& arg : args) {
    if (!line.empty()) line += ' ';
    // One call, one line.
    for (const char c : arg) {
      if (c == '\n') {
        line += "\\n";
      } else if (c == '\r') {
        line += "\\r";
      } else {
        line += c;
      }
    }
  }
  if (!agent::AppendJournal(dir, line)) std::fprintf(stderr, "fake agent: cannot write the journal\n");

  if (!args.empty() && args[0] == "-echo-args") {
    std::string out;
    for (std::size_t i = 1; i < args.size(); ++i) out += agent::Escape(args[i]) + "\n";
    Print(out);
    return 0;
  }
  if (args.size() == 1 && args[0] == "-echo-cwd") {
    std::error_code ec;
    Print(agent::Escape(korvex::Utf8FromPath(std::filesystem::current_path(ec))) + "\n");
    return 0;
  }

  const std::string name = CommandName(args);
  if (name.empty()) {
    std::fprintf(stderr, "usage: -service install|start|stop|uninstall | -status | -version\n");
    return kUsage;
  }
  agent::State state = agent::LoadState(dir);
  // Reads see the baked settings over the state file; writes go to the file only.
  agent::State settings = state;
  for (auto& [key, value] : BakedSettings(*exe)) settings[key] = value;
  if (Listed(Get(settings, "hang"), name)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  const bool forced_failure = Listed(Get(settings, "fail"), name);

  if (name == "version") {
    Print(Get(settings, "version", "1.0.0") + "\n");
  } else if (name == "status") {
    const auto custom = settings.find("status_output");
    if (custom != settings.end()) {
      Print(custom->second);
    } else {
      Print(Flag(state, "running") ? "1\n" : Flag(state, "installed") ? "2\n" : "0\n");
    }
  } else if (!forced_failure) {
    return Service(dir, state, name);
  }
  return forced_failure ? ExitCode(settings) : 0;
}
