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
//   hang           comma list of commands that never end (until released)
//   hang_once      like hang, for the first such call only; the state key
//                  "hung" lists the hangs taken (a plain name, or "+name" for
//                  hang_once_after), so a copy that runs again answers
//   hang_once_after like hang_once, but the command takes its effect (the
//                  state file is saved) before it hangs
//   pause_once     like hang_once ("hung" lists "~name"), but once released
//                  the call goes on and acts as it would have
//   crashes_after  N: a running agent crashes (is no longer running) at its
//                  Nth "-status" query since it last started
//   record_runs    1: every call also appends "<SHA-256 of the executable
//                  file> <call>" to "fake-agent-runs.txt", telling which
//                  bytes ran
// With KORVEX_FAKE_AGENT_RUNS set in its environment, every call of every
// copy appends that line to the file it names instead, so a test also sees
// the calls of copies that run away from the state file (a staged release).
// A hanging call ends, as a killed one would, with status 1 and nothing more
// done once "fake-agent-release.txt" exists beside it; it first appends
// "released <call>" to "fake-agent-runs.txt". Tests release the hangs of an
// agent whose caller they killed.
// A command refused by the service's own state exits 1; unknown arguments 2.
// A copy served by a test backend may carry settings of its own after its
// last bytes ("\n#fake-agent-baked\n", then key=value lines); they win over
// the state file, so a downloaded "new version" answers as one.
// Journal lines show a line break inside an argument as \n or \r.
//
// Calls that serve the tests of the process runner rather than the agent's
// command line: "-echo-args ARGS..." prints each argument escaped as in the
// state file, one per line; "-echo-cwd" prints the working directory;
// "-tree exit|stay" starts a copy of itself as "-sleep", which shares its
// standard output and sleeps for 120 s, prints that copy's process id, and
// then ends or sleeps as long itself. For the tests of the service's side
// of a pass worker: "-exit N" ends with status N, "-crash" aborts, and
// "-hang-tree" ignores SIGTERM, starts a "-sleep" copy whose process id it
// writes to "fake-agent-tree.txt", and sleeps. "-await-stop" is a worker
// that listens: it prints what it found in KORVEX_STOP_EVENT, takes the
// stop request (StopSignals), runs a "-echo-stop-variable" copy, which
// prints what it finds there in turn, passes that on, journals
// "listening", and once asked to end journals "stop asked" and ends with
// status 37 (a listener it could not take: "no stop listener: <why>",
// status 3).
#include <charconv>
#include <csignal>
#include <cstdlib>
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
#include "base/environment.h"
#include "base/process.h"
#include "base/self.h"
#include "base/stop_signals.h"
#include "base/utf8_path.h"
#include "crypto/sha256.h"
#include "spawn.h"
#include "state_file.h"

namespace {

namespace agent = korvex::fake_agent;

constexpr int kRefused = 1;
constexpr int kUsage = 2;
constexpr int kNoStopListener = 3;
constexpr int kStoppedWhenAsked = 37;
// Long past any test's time limit, yet not for ever should a kill miss it.
constexpr std::chrono::seconds kTreeSleep{120};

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

// The executable file's SHA-256 in lowercase hex; "unreadable" on failure.
std::string OwnDigest(const std::string& exe) {
  std::ifstream file(korvex::PathFromUtf8(exe), std::ios::binary);
  auto hash = korvex::crypto::Sha256::Create();
  if (!file || !hash) return "unreadable";
  std::string piece(64 * 1024, '\0');
  while (file) {
    file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto got = static_cast<std::size_t>(file.gcount());
    if (got > 0 && !hash->Update({piece.data(), got})) return "unreadable";
  }
  auto digest = hash->Finish();
  if (!digest) return "unreadable";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : *digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xf];
  }
  return text;
}

bool AppendRun(const std::string& dir, std::string_view line) {
  std::ofstream out(agent::FileIn(dir, agent::kRunsFileName), std::ios::binary | std::ios::app);
  out << line << '\n';
  return static_cast<bool>(out.flush());
}

// Polls rather than blocks so that a test can end a hang whose caller is gone.
int HangUntilReleased(const std::string& dir, const std::string& call) {
  for (;;) {
    std::error_code ec;
    if (std::filesystem::exists(agent::FileIn(dir, agent::kReleaseFileName), ec)) {
      (void)AppendRun(dir, "released " + call);
      return kRefused;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Whether a one-time hang of that entry is due; notes it as taken in state.
bool TakeOnce(const agent::State& settings, agent::State& state, std::string_view key, const std::string& entry,
              std::string_view name) {
  if (!Listed(Get(settings, key), name)) return false;
  std::string hung = Get(state, "hung");
  if (Listed(hung, entry)) return false;
  state["hung"] = hung.empty() ? entry : hung + "," + entry;
  return true;
}

// "KORVEX_STOP_EVENT=<value>" or "KORVEX_STOP_EVENT unset", one line.
std::string StopVariableSeen() {
  const std::string name(korvex::kStopEventVariable);
  const auto value = korvex::GetEnv(name);
  return value ? name + "=" + *value + "\n" : name + " unset\n";
}

int AwaitStop(const std::string& dir, const std::string& exe) {
  Print(StopVariableSeen());
  auto stops = korvex::StopSignals::Install();
  if (!stops) {
    (void)agent::AppendJournal(dir, "no stop listener: " + stops.error().message());
    return kNoStopListener;
  }
  korvex::Command echo(korvex::CommandSetup{.program = exe, .args = {"-echo-stop-variable"}, .collect_stdout = true});
  if (auto echoed = korvex::RunCommand(echo); !echoed) return Refuse(echoed.error().message().c_str());
  Print(echo.output());
  (void)agent::AppendJournal(dir, "listening");
  if (auto waited = (*stops)->Wait(); !waited) return Refuse(waited.error().message().c_str());
  (void)agent::AppendJournal(dir, "stop asked");
  return kStoppedWhenAsked;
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
    state["queries_since_start"] = "0";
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
  const char* runs_file = std::getenv("KORVEX_FAKE_AGENT_RUNS");
  if (runs_file != nullptr && *runs_file != '\0') {
    std::ofstream out(korvex::PathFromUtf8(runs_file), std::ios::binary | std::ios::app);
    out << OwnDigest(*exe) << ' ' << line << '\n';
    if (!out.flush()) std::fprintf(stderr, "fake agent: cannot write %s\n", runs_file);
  } else if (Flag(agent::LoadState(dir), "record_runs") && !AppendRun(dir, OwnDigest(*exe) + " " + line)) {
    std::fprintf(stderr, "fake agent: cannot write the runs file\n");
  }

  if (!args.empty() && args[0] == "-echo-args") {
    std::string out;
    for (std::size_t i = 1; i < args.size(); ++i) out += agent::Escape(args[i]) + "\n";
    Print(out);
    return 0;
  }
  if (args.size() == 2 && args[0] == "-tree" && (args[1] == "exit" || args[1] == "stay")) {
    auto pid = agent::StartSharingStdout(*exe, "-sleep");
    if (!pid) return Refuse(pid.error().message().c_str());
    Print(std::to_string(*pid) + "\n");
    if (args[1] == "stay") std::this_thread::sleep_for(kTreeSleep);
    return 0;
  }
  if (args.size() == 1 && args[0] == "-hang-tree") {
    // A stuck pass worker: deaf to a polite request to end (the copy inherits
    // that on POSIX), it starts a copy of itself, notes the copy's id in
    // "fake-agent-tree.txt" and sleeps.
    std::signal(SIGTERM, SIG_IGN);
    auto pid = agent::StartSharingStdout(*exe, "-sleep");
    if (!pid) return Refuse(pid.error().message().c_str());
    std::ofstream(korvex::PathFromUtf8(dir) / "fake-agent-tree.txt") << *pid << "\n";
    std::this_thread::sleep_for(kTreeSleep);
    return 0;
  }
  if (args.size() == 2 && args[0] == "-exit") {
    int code = 0;
    const auto [end, ec] = std::from_chars(args[1].data(), args[1].data() + args[1].size(), code);
    if (ec != std::errc() || end != args[1].data() + args[1].size()) return kUsage;
    return code;
  }
  if (args.size() == 1 && args[0] == "-crash") std::abort();
  if (args.size() == 1 && args[0] == "-await-stop") return AwaitStop(dir, *exe);
  if (args.size() == 1 && args[0] == "-echo-stop-variable") {
    Print(StopVariableSeen());
    return 0;
  }
  if (args.size() == 1 && args[0] == "-sleep") {
    std::this_thread::sleep_for(kTreeSleep);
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
  if (Listed(Get(settings, "hang"), name)) return HangUntilReleased(dir, line);
  if (TakeOnce(settings, state, "hang_once", name, name)) {
    if (!agent::SaveState(dir, state)) return Refuse("cannot write the state file");
    return HangUntilReleased(dir, line);
  }
  if (TakeOnce(settings, state, "pause_once", "~" + name, name)) {
    if (!agent::SaveState(dir, state)) return Refuse("cannot write the state file");
    (void)HangUntilReleased(dir, line);
    state = agent::LoadState(dir);
  }
  // Saved with the command's own effect below.
  const bool hang_after = TakeOnce(settings, state, "hang_once_after", "+" + name, name);
  const bool forced_failure = Listed(Get(settings, "fail"), name);

  if (name == "version") {
    Print(Get(settings, "version", "1.0.0") + "\n");
  } else if (name == "status") {
    if (const std::string after = Get(settings, "crashes_after"); !after.empty() && Flag(state, "running")) {
      const int queries = std::atoi(Get(state, "queries_since_start", "0").c_str()) + 1;
      state["queries_since_start"] = std::to_string(queries);
      if (queries >= std::atoi(after.c_str())) state["running"] = "0";
      if (!agent::SaveState(dir, state)) return Refuse("cannot write the state file");
    }
    const auto custom = settings.find("status_output");
    if (custom != settings.end()) {
      Print(custom->second);
    } else {
      Print(Flag(state, "running") ? "1\n" : Flag(state, "installed") ? "2\n" : "0\n");
    }
  } else if (!forced_failure) {
    const int status = Service(dir, state, name);  // saves "hung" with the effect
    return hang_after && status == 0 ? HangUntilReleased(dir, line) : status;
  }
  if (forced_failure) return ExitCode(settings);
  if (hang_after) {
    if (!agent::SaveState(dir, state)) return Refuse("cannot write the state file");
    return HangUntilReleased(dir, line);
  }
  return 0;
}
