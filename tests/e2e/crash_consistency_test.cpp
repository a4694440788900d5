// The update of a running agent (1.0.0 to 2.0.0) ended at each of its steps,
// by a kill or by the host's stop, and then run again: the next passes bring
// the agent to 2.0.0, registered and running, with the new configuration
// and no backups left; or, for a release that fails its health check (it
// crashes a while after it starts, or says it is stopped), back to 1.0.0
// with 2.0.0 recorded as failed. They never run a binary that is neither
// the old one nor the verified new one. Which bytes ran is told by the fake agent itself: each call notes the
// SHA-256 of its own executable file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/self.h"
#include "base/utf8_path.h"
#include "fake_agent/state_file.h"
#include "install/install_dir.h"
#include "release/statement.h"
#include "support/agent_backend.h"
#include "support/digest.h"
#include "support/fake_agent.h"
#include "support/http_test_server.h"
#include "support/log_line.h"
#include "support/registry_sandbox.h"
#include "support/release_signing.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/updater_process.h"
#include "support/updater_run.h"
#include "support/wait_for.h"

namespace korvex::testing {
namespace {

namespace fs = std::filesystem;
using Ending = UpdaterProcess::Ending;
using Settings = std::vector<std::pair<std::string, std::string>>;

constexpr char kBinaryPath[] = "/bin/ko-service.exe";
constexpr char kDigestPath[] = "/bin/ko-service.exe.sha256";
constexpr char kOldConfig[] = R"({"api_url":"https://old.example"})";
constexpr char kNewConfig[] = R"({"api_url":"https://new.example"})";

// Where the first pass is ended.
enum class Fault {
  kAgentHangs,           // an agent call hangs: "hung" in its state lists `hung`
  kBinaryBeforeHeaders,  // the binary's request gets no answer
  kBinaryHalfway,        // the binary's body stops halfway
  kDigestStalls,         // the digest's request gets no answer
  kLogged,               // the log shows `hung` (a text of the pass)
};

// What the served 2.0.0 does once it runs.
enum class Kind {
  kGood,
  kCrashes,      // its second "-status" after a start finds it gone
  kSaysStopped,  // "-status" says stopped from the start
};

struct Step {
  const char* name;
  Fault fault;
  const char* hung = "";  // kAgentHangs: the entry the hanging call notes; kLogged: the text
  Settings old_state;     // added to the old agent's state
  Settings baked;         // baked into the served 2.0.0 besides its version
  bool under_service = true;  // also stopped as a Windows service (slow under Wine)
};

const Step kSteps[] = {
    // The verified download and the backup are done; the old agent runs.
    {"OldAgentStopHangsAfterTheBackup", Fault::kAgentHangs, "stop", {{"hang_once", "stop"}}, {}},
    {"BinaryRequestStallsBeforeHeaders", Fault::kBinaryBeforeHeaders, "", {}, {}, false},
    {"BinaryBodyStallsHalfway", Fault::kBinaryHalfway, "", {}, {}},
    {"DigestRequestStallsAfterTheDownload", Fault::kDigestStalls, "", {}, {}, false},
    {"NewAgentStopHangsAfterTheConfigWrite", Fault::kAgentHangs, "stop", {}, {{"hang_once", "stop"}}, false},
    {"NewAgentStartHangs", Fault::kAgentHangs, "start", {}, {{"hang_once", "start"}}},
    {"NewAgentStartedThenHangs", Fault::kAgentHangs, "+start", {}, {{"hang_once_after", "start"}}, false},
    {"InsideTheHealthCheck", Fault::kLogged, "health check of korvex-service 2.0.0", {}, {}},
};

bool Listed(const std::string& list, const std::string& entry) {
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    if (list.compare(start, comma - start, entry) == 0) return true;
    start = comma + 1;
  }
  return false;
}

// Holds a body at its middle until opened; the bytes before went out.
class HalfwayGate {
 public:
  BodyGenerator Generator(std::shared_ptr<const std::string> bytes) {
    return [this, bytes](std::uint64_t offset, std::span<char> out) {
      if (offset + out.size() > bytes->size() / 2) {
        std::unique_lock lock(mutex_);
        reached_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
      }
      std::memcpy(out.data(), bytes->data() + offset, out.size());
    };
  }
  bool reached() {
    std::lock_guard lock(mutex_);
    return reached_;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

// The health window of the pass that is ended (long enough to be ended in),
// and of those that follow (two polls, so that a crash is seen).
constexpr char kFaultWindow[] = "600";
constexpr char kRecoveryWindow[] = "10";

class CrashConsistency : public ::testing::TestWithParam<std::tuple<int, Kind, Ending>> {
 protected:
  CrashConsistency()
      : release_(std::make_shared<std::string>(PublisherSigned(FakeAgent::BinaryWith(ReleaseSettings())))) {}
  ~CrashConsistency() override {
    gate_.Open();
    backend_.ReleaseStalls();
    // Ends any agent call still hanging, so that nothing holds the directory.
    (void)WriteWholeFile(InDir(fake_agent::kReleaseFileName), "");
    WaitForIdleAgent();
  }

  // An ended updater may leave an agent call of its own running for a moment
  // (a "-status" query); on Windows it holds the binary, which the next pass
  // or the directory's removal would trip over. A running image cannot be
  // opened for writing (a sharing violation there, ETXTBSY on Linux).
  bool WaitForIdleAgent() const {
    const fs::path binary = PathFromUtf8(InDir("ko-service.exe"));
    return WaitFor([&] {
      std::error_code ec;
      if (!fs::exists(binary, ec)) return true;
      return std::ofstream(binary, std::ios::binary | std::ios::app).is_open();
    });
  }

  const Step& step() const { return kSteps[std::get<0>(GetParam())]; }
  Kind kind() const { return std::get<1>(GetParam()); }
  Ending ending() const { return std::get<2>(GetParam()); }

  Settings ReleaseSettings() const {
    Settings settings = {{"version", "2.0.0"}};
    settings.insert(settings.end(), step().baked.begin(), step().baked.end());
    if (kind() == Kind::kCrashes) settings.emplace_back("crashes_after", "2");
    if (kind() == Kind::kSaysStopped) settings.emplace_back("status_output", "2\r\n");
    return settings;
  }

  void WriteConfig(const char* health_window) {
    ASSERT_TRUE(WriteWholeFile(InDir("korvex-service-updater.json"), R"({"api_url":")" + backend_.url("/") +
                                                                          R"(","health_check_seconds":)" +
                                                                          health_window + "}"));
  }

  std::string InDir(std::string_view name) const { return JoinPath({install_.path(), name}); }
  std::string Log() const {
    return ReadWholeFile(JoinPath({install_.path(), "logs", "updater", "log.txt"})).value_or("");
  }
  std::string AgentState(std::string_view key) const {
    const auto state = fake_agent::LoadState(install_.path());
    const auto it = state.find(key);
    return it == state.end() ? std::string() : it->second;
  }

  void InstallOldAgent() {
    ASSERT_TRUE(registry_.SeedInstallPath(install_.path()));
    WriteConfig(kFaultWindow);
    ASSERT_TRUE(WriteWholeFile(InDir("ko-service.exe"), old_));
    std::error_code ec;
    fs::permissions(PathFromUtf8(InDir("ko-service.exe")), fs::perms::owner_all, fs::perm_options::add, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(WriteWholeFile(InDir("config.json"), kOldConfig));
    fake_agent::State state = {{"installed", "1"}, {"running", "1"}, {"record_runs", "1"}};
    for (const auto& [key, value] : step().old_state) state[key] = value;
    ASSERT_TRUE(fake_agent::SaveState(install_.path(), state));
    ASSERT_TRUE(testing::RecordAsInstalled(install_.path(), "ko-service.exe"));
    backend_.Handle("GET", kMetadataPath,
                    HttpResponse::Json(R"({"Download_url_v2":")" + backend_.url(kBinaryPath) +
                                       R"(","Filename":"ko-service.exe","Version":"2.0.0",)"
                                       R"("Config_name":"config.json","Config":)" + kNewConfig + "}"));
  }

  // The release, its digest and signature, answering at once.
  void ServeRelease() {
    testing::ServeRelease(backend_, kBinaryPath, *release_, "2.0.0");
  }

  // The routes of the first pass, and the condition that it reached its fault.
  std::function<bool()> ServeFault() {
    ServeRelease();
    auto requested = [this](std::string path) {
      return [this, path] {
        const auto requests = backend_.requests();
        return std::ranges::any_of(requests, [&](const HttpRequest& r) { return r.path == path; });
      };
    };
    switch (step().fault) {
      case Fault::kAgentHangs:
        return [this] { return Listed(AgentState("hung"), step().hung); };
      case Fault::kLogged:
        return [this] { return Log().find(step().hung) != std::string::npos; };
      case Fault::kBinaryBeforeHeaders: {
        HttpResponse stalled = HttpResponse::Text(200, *release_, "application/octet-stream");
        stalled.stall = HttpResponse::Stall::kBeforeHeaders;
        backend_.Handle("GET", kBinaryPath, stalled);
        return requested(kBinaryPath);
      }
      case Fault::kBinaryHalfway: {
        HttpResponse halfway;
        halfway.headers.Add("Content-Type", "application/octet-stream");
        halfway.generator = gate_.Generator(release_);
        halfway.generated_size = release_->size();
        backend_.Handle("GET", kBinaryPath, halfway);
        return [this] { return gate_.reached(); };
      }
      case Fault::kDigestStalls: {
        // Bytes that only a digest check could tell from the release (a
        // corrupted or substituted transfer): they must never run.
        // The statement is the publisher's for them, so that the pass reaches
        // the digest.
        const std::string unverified = FakeAgent::BinaryWith({{"version", "2.0.0"}, {"origin", "unverified"}});
        backend_.Handle("GET", kBinaryPath, HttpResponse::Text(200, unverified, "application/octet-stream"));
        const std::string statement = release::EncodeStatement(StatementOf(unverified, "2.0.0", kBinaryPath));
        ServeStatement(backend_, kBinaryPath, statement, ReleaseSigner::BuildKey().Sign(statement));
        HttpResponse stalled = HttpResponse::Text(200, "0000\n");
        stalled.stall = HttpResponse::Stall::kBeforeHeaders;
        backend_.Handle("GET", kDigestPath, stalled);
        return requested(kDigestPath);
      }
    }
    return [] { return false; };
  }

  std::string Runs() const { return ReadWholeFile(InDir(fake_agent::kRunsFileName)).value_or(""); }

  // The pass whose log began at `from` (and its agent calls at `runs_from`)
  // has come to its end.
  bool PassClosed(std::size_t from, std::size_t runs_from) const {
    const std::string log = Log();
    const auto messages = Messages(log.size() > from ? log.substr(from) : std::string(), /*console=*/false);
    auto has = [&](std::string_view text) {
      return std::ranges::any_of(messages, [&](const std::string& m) { return m.find(text) != std::string::npos; });
    };
    // A verdict on 2.0.0, or a rollback that could not bring 1.0.0 back.
    if (has("korvex-service 2.0.0 kept running for") || has("restored previous working version of korvex-service") ||
        has("Restoring to an old version failed") || has("restoring old version did not work") ||
        has("could not register korvex-service again") ||
        has("korvex-service did not start after registering it again")) {
      return true;
    }
    // The up-to-date path logs nothing after its status query and a start
    // that worked, unless it had to register the agent again first.
    const std::string runs = Runs();
    return has("korvex-service is up to date with version") && AgentState("running") == "1" &&
           runs.find(" -status\n", std::min(runs_from, runs.size())) != std::string::npos &&
           (!has("could not start korvex-service") || has("registered korvex-service again and started it"));
  }

  // 2.0.0 kept, or a bad 2.0.0 rolled back and recorded as failed; the
  // agent registered and running.
  bool Converged() const {
    if (AgentState("installed") != "1" || AgentState("running") != "1") return false;
    if (kind() == Kind::kGood) return ReadWholeFile(InDir("ko-service.exe")) == *release_;
    const std::string state = ReadWholeFile(InDir("korvex-service-updater.state.json")).value_or("");
    return ReadWholeFile(InDir("ko-service.exe")) == old_ && state.find(R"("2.0.0":)") != std::string::npos;
  }

  std::vector<std::string> Leftovers(std::string_view suffix) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(PathFromUtf8(install_.path()), ec)) {
      const std::string name = Utf8FromPath(entry.path().filename());
      if (name.ends_with(suffix)) names.push_back(name);
    }
    std::ranges::sort(names);
    return names;
  }

  ScopedEnv no_proxy_{ScopedEnv::NoProxy()};
  RegistrySandbox registry_;
  TempDir install_;
  // The calls of every copy of the agent, a staged release's too.
  ScopedEnv runs_{{"KORVEX_FAKE_AGENT_RUNS", InDir(fake_agent::kRunsFileName)}};
  HalfwayGate gate_;  // outlives the backend's threads, which may wait in it
  HttpTestServer backend_;
  const std::string old_ = FakeAgent::BinaryWith({{"version", "1.0.0"}});
  std::shared_ptr<const std::string> release_;
};

TEST_P(CrashConsistency, TheNextPassesConvergeOnTheVerifiedRelease) {
  if (ending() == Ending::kStop && ExecutableSuffix() == ".exe" && !step().under_service) {
    GTEST_SKIP() << "not stopped as a Wine service (slow, or see the step's note); covered natively";
  }
  // Under Wine the bad releases are cut where the verdict is at stake:
  // after the backup, and from the configuration write on.
  if (kind() != Kind::kGood && ExecutableSuffix() == ".exe" && std::get<0>(GetParam()) != 0 &&
      std::get<0>(GetParam()) < 4) {
    GTEST_SKIP() << "a bad release cut before its binary went in place is updated as any other; covered natively";
  }
  InstallOldAgent();
  if (HasFatalFailure()) return;

  // The pass that is ended at the fault.
  const std::function<bool()> at_fault = ServeFault();
  std::size_t at_end = 0;
  {
    UpdaterProcess updater(ending());
    ASSERT_TRUE(updater.Start());
    const bool reached = WaitFor(at_fault);
    at_end = Log().size();
    ASSERT_TRUE(updater.End());
    ASSERT_TRUE(reached) << "the pass never reached its fault; log:\n" << Log();
  }
  gate_.Open();
  backend_.ReleaseStalls();
  const bool killed_in_a_call = ending() == Ending::kKill && step().fault == Fault::kAgentHangs;
  if (killed_in_a_call && ExecutableSuffix() == ".exe") {
    // The call's job object closed with the updater's handles: it ended too.
    ASSERT_TRUE(WaitForIdleAgent()) << "the hanging agent call outlived the killed updater";
  }
  ASSERT_TRUE(WriteWholeFile(InDir(fake_agent::kReleaseFileName), ""));
  if (killed_in_a_call && ExecutableSuffix() != ".exe") {
    // Nobody ended the agent call the updater was waiting for: its process
    // group outlives the updater.
    ASSERT_TRUE(WaitFor([&] {
      return Runs().find("\nreleased ") != std::string::npos;
    })) << "the hanging agent call did not end";
  }
  WaitForIdleAgent();
  const std::string after_fault = Log();
  if (ending() == Ending::kStop) {
    // The worker ended its pass itself; the service did not have to kill it.
    const std::string ending_log = after_fault.substr(std::min(at_end, after_fault.size()));
    EXPECT_NE(ending_log.find("the update pass was asked to stop"), std::string::npos) << ending_log;
    // WinHTTP looks at the stop between reads only: a read that stalls is
    // ended by the service's kill after the grace.
    const bool stalled_read = step().fault == Fault::kBinaryHalfway || step().fault == Fault::kBinaryBeforeHeaders ||
                              step().fault == Fault::kDigestStalls;
    if (!(stalled_read && ExecutableSuffix() == ".exe")) {
      EXPECT_EQ(ending_log.find("was ended with everything it started"), std::string::npos) << ending_log;
    }
  }

  // Passes that are left to run to their end; at least one, to see what it
  // does to an agent that may already be right.
  ServeRelease();
  WriteConfig(kRecoveryWindow);
  int passes = 0;
  while (passes == 0 || (passes < 2 && !Converged())) {
    ++passes;
    const std::size_t from = Log().size();
    const std::size_t runs_from = Runs().size();
    UpdaterProcess updater(ending());
    ASSERT_TRUE(updater.Start());
    const bool closed = WaitFor([&] { return PassClosed(from, runs_from); });
    if (closed && Log().find("update kept", from) != std::string::npos) {
      // The backups go after the entry.
      (void)WaitFor([&] { return Leftovers(".bak").empty(); }, std::chrono::seconds(10));
    }
    // Ended while quiet: under Wine a child caught starting as its parent is
    // terminated can stay behind, holding the binary.
    WaitForIdleAgent();
    ASSERT_TRUE(updater.End());
    WaitForIdleAgent();
    EXPECT_TRUE(closed) << "pass " << passes << " did not close; its log:\n" << Log().substr(from);
  }
  const std::string log = Log();
  ASSERT_TRUE(Converged()) << "not the right version, registered and running after " << passes << " passes; state:\n"
                           << ReadWholeFile(InDir(fake_agent::kStateFileName)).value_or("") << "log:\n"
                           << log;

  // Every call ran the old binary or the verified release, whole.
  const std::string old_digest = Sha256Hex(old_);
  const std::string new_digest = Sha256Hex(*release_);
  int released = 0;
  for (const auto& line : Lines(Runs())) {
    if (line.starts_with("released ")) {
      ++released;
      continue;
    }
    const std::string digest = line.substr(0, line.find(' '));
    EXPECT_TRUE(digest == old_digest || digest == new_digest) << "ran bytes that are neither release: " << line;
  }
  if (ending() == Ending::kStop) {
    EXPECT_EQ(released, 0) << "the stop left an agent call running";
  }
  EXPECT_EQ(ReadWholeFile(InDir("config.json")), kind() == Kind::kGood ? kNewConfig : kOldConfig);
  // The verdict was reached: nothing is left to go back to.
  EXPECT_EQ(Leftovers(".bak"), std::vector<std::string>{});
  EXPECT_EQ(Leftovers(".bak.json"), std::vector<std::string>{});
  // A kill right after a pass's last entry may cut the staged writes that
  // come after it (the floor raised after "update kept", the status file);
  // the next save starts them over.
  std::vector<std::string> partials = Leftovers(".partial");
  std::erase(partials, std::string(install::kStatusFileName) + ".partial");
  std::erase(partials, std::string(install::kUpdaterStateFileName) + ".partial");
  EXPECT_EQ(partials, std::vector<std::string>{});
  EXPECT_TRUE(backend_.unexpected().empty());

  // What the product promises nothing about, shown for the record.
  std::string baks;
  for (const auto& name : Leftovers(".bak")) baks += " " + name;
  RecordProperty("recovery_passes", passes);
  auto notable = [&](std::size_t from, std::size_t to) {
    std::string text;
    for (const auto& message : Messages(log.substr(std::min(from, log.size()), to - from), /*console=*/false)) {
      static constexpr std::string_view kRoutine[] = {"Updater Version", "Trying to load", "Loaded configuration",
                                                      "Downloading", "Writing binary", "Written Size"};
      if (std::ranges::none_of(kRoutine, [&](std::string_view r) { return message.find(r) != std::string::npos; })) {
        text += "\n    " + message;
      }
    }
    return text;
  };
  std::printf("[ outcome  ] %s/%s: %d pass(es) after the fault; .bak left:%s\n  while ending:%s\n  next:%s\n",
              step().name, ending() == Ending::kKill ? "kill" : "stop", passes, baks.empty() ? " none" : baks.c_str(),
              notable(at_end, after_fault.size()).c_str(), notable(after_fault.size(), log.size()).c_str());
}

std::string Name(const ::testing::TestParamInfo<std::tuple<int, Kind, Ending>>& info) {
  static constexpr const char* kKinds[] = {"", "_Crashes", "_SaysStopped"};
  return std::string(kSteps[std::get<0>(info.param)].name) + kKinds[static_cast<int>(std::get<1>(info.param))] +
         (std::get<2>(info.param) == Ending::kKill ? "_Killed" : "_Stopped");
}

INSTANTIATE_TEST_SUITE_P(EachStep, CrashConsistency,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kSteps))),
                                            ::testing::Values(Kind::kGood, Kind::kCrashes, Kind::kSaysStopped),
                                            ::testing::Values(Ending::kKill, Ending::kStop)),
                         Name);

}  // namespace
}  // namespace korvex::testing
