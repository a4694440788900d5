// Staged rollouts and update windows end to end: the real updater, run as
// its service's loop in the console, against a tree the real korvex-release
// publishes, restages and halts, served by nginx. The tool is the Linux
// build's; under Wine it runs through the host's shell, as nginx does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/json_decode.h"
#include "base/path.h"
#include "base/process.h"
#include "base/utf8_path.h"
#include "log/local_time.h"
#include "release/utc_time.h"
#include "support/binary_path.h"
#include "support/fake_agent.h"
#include "support/nginx.h"
#include "support/registry_sandbox.h"
#include "support/release_signing.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tinyproxy.h"
#include "support/updater_run.h"
#include "support/wait_for.h"
#include "updater/status_file.h"

namespace korvex::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_seconds;

constexpr char kAgentFile[] = "ko-service.exe";

std::string SingleQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

sys_seconds Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// "HH:MM" of the host's local wall clock at the instant.
std::string LocalClock(sys_seconds at) {
  const log::LocalTime local = log::ToLocal(at);
  const auto two = [](int n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
  return two(local.hour) + ":" + two(local.minute);
}

// An update window on every day from the local time of `start` for
// `minutes`.
std::string WindowFrom(sys_seconds start, int minutes) {
  return R"("update_window":{"days":["Mon","Tue","Wed","Thu","Fri","Sat","Sun"],"start":")" + LocalClock(start) +
         R"(","minutes":)" + std::to_string(minutes) + "}";
}

sys_seconds TimeOf(const json::Value& object, const char* member) {
  return release::ParseUtcTime(object.value(member, "")).value_or(sys_seconds::min());
}

// One host: an install directory and the members its configuration has
// beside "api_url".
struct Host {
  explicit Host(std::string members = {}) : settings(std::move(members)) {}
  TempDir dir;
  std::string settings;
};

class StagedRollout : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(PathFromUtf8(host::LocalPath(KORVEX_RELEASE_TOOL_PATH))))
        << KORVEX_RELEASE_TOOL_PATH << " is missing: build the linux preset first "
        << "(cmake --preset linux && cmake --build --preset linux --target korvex_release)";
    ASSERT_TRUE(MakeDirectories(tree_).has_value());
    auto tree = host::HostPath(tree_);
    ASSERT_TRUE(tree) << tree.error().message();
    auto server = Nginx::Start("root " + *tree + ";\n    default_type application/json;");
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ASSERT_TRUE(WriteWholeFile(scratch_.Join("agent.json"), R"({"api_url": "https://agents.example/"})"));
  }

  // korvex-release with these arguments, which must succeed: what it printed.
  std::string Tool(const std::vector<std::string>& args) {
    const std::string dir = scratch_.Join("run-" + std::to_string(++tool_runs_));
    EXPECT_TRUE(MakeDirectories(dir).has_value());
    auto host_dir = host::HostPath(dir);
    if (!host_dir) {
      ADD_FAILURE() << host_dir.error().message();
      return {};
    }
    std::string line = SingleQuoted(KORVEX_RELEASE_TOOL_PATH);
    for (const auto& arg : args) line += " " + SingleQuoted(arg);
    // Under Wine the shell is not waited for, and now and then Wine loses a
    // host program it was asked to start: one that has not said it started
    // is started again (never one that did: a halt must not run twice). Its
    // exit status appears whole, once it has ended.
    const std::string started = SingleQuoted(*host_dir + "/started");
    const std::string status = SingleQuoted(*host_dir + "/status");
    const std::string script = "PATH=/usr/bin:/bin; mkdir " + started + " 2>/dev/null || exit 0; " + line + " >" +
                               SingleQuoted(*host_dir + "/out") + " 2>&1 </dev/null; echo $? >" + status +
                               ".new; mv " + status + ".new " + status;
    const auto exists = [&](const char* name) {
      return std::filesystem::exists(PathFromUtf8(JoinPath({dir, name})));
    };
    for (int launch = 0; launch < 6 && !exists("started"); ++launch) {
      const auto ran = host::RunHostShell("(" + script + ") </dev/null >/dev/null 2>&1");
      EXPECT_TRUE(ran.has_value()) << ran.error().message();
      (void)WaitFor([&] { return exists("started"); }, 10s);
    }
    const std::string status_path = JoinPath({dir, "status"});
    EXPECT_TRUE(WaitFor([&] { return exists("status"); })) << "korvex-release did not end: " << line;
    const std::string printed = ReadWholeFile(JoinPath({dir, "out"})).value_or("");
    EXPECT_EQ(ReadWholeFile(status_path).value_or(""), "0\n") << line << "\n" << printed;
    return printed;
  }

  std::string HostPathOf(const std::string& path) {
    auto host_path = host::HostPath(path);
    EXPECT_TRUE(host_path) << host_path.error().message();
    return host_path.value_or(path);
  }

  // The build's throwaway publisher key as PEM, beside its DER, as the
  // host names it.
  std::string KeyPath() {
    std::string key = BuildKeyPath();
    return HostPathOf(key.replace(key.size() - 4, 4, ".pem"));
  }

  // Publishes the fake agent as `version` with the key the build trusts,
  // with `more` on the command line (a stage).
  void Publish(const std::string& version, std::vector<std::string> more = {}) {
    const std::string binary = PublisherSigned(FakeAgent::BinaryWith({{"version", version}}));
    const std::string dir = scratch_.Join(version);
    ASSERT_TRUE(MakeDirectories(dir).has_value());
    ASSERT_TRUE(WriteWholeFile(JoinPath({dir, kAgentFile}), binary));
    published_[binary] = version;
    std::vector<std::string> args = {"publish",
                                     "--binary", HostPathOf(JoinPath({dir, kAgentFile})),
                                     "--version", version,
                                     "--key", KeyPath(),
                                     "--base-url", server_->url("/"),
                                     "--out", HostPathOf(tree_),
                                     "--config", HostPathOf(scratch_.Join("agent.json")),
                                     "--config-name", "ko-service.json"};
    args.insert(args.end(), more.begin(), more.end());
    (void)Tool(args);
  }

  void RolloutNow(const std::string& version) {
    (void)Tool({"rollout", "--key", KeyPath(), "--out", HostPathOf(tree_), "--version", version, "--now"});
  }

  void Halt() { (void)Tool({"halt", "--out", HostPathOf(tree_)}); }

  // Runs the updater on the host until its service has chosen the pause
  // after the first pass, then kills it. The status file it left.
  json::Value Run(Host& host) {
    EXPECT_TRUE(registry_.SeedInstallPath(host.dir.path()));
    EXPECT_TRUE(WriteWholeFile(host.dir.Join("korvex-service-updater.json"),
                               R"({"api_url":")" + server_->url("/") + R"(","health_check_seconds":1)" +
                                   (host.settings.empty() ? "" : "," + host.settings) + "}"));
    const std::string status_path = host.dir.Join(updater::kStatusFileName);
    std::error_code ec;
    std::filesystem::remove(PathFromUtf8(status_path), ec);
    json::Value status;
    // Read as a fleet tool should, sharing deletion: on Windows the
    // service's rename over a file a reader holds without that sharing fails.
    const auto chosen = [&] {
      status = json::Value::parse(korvex::ReadWholeFile(status_path, 1 << 20).value_or("{}"), nullptr,
                                  /*allow_exceptions=*/false);
      return status.is_object() && status.contains("next_pass");
    };
    Command updater(CommandSetup{.program = BinaryPath(KORVEX_UPDATER_TARGET)});
    EXPECT_TRUE(updater.Start().has_value());
    const bool done = WaitFor(chosen, 120s);
    Ignore(updater.Kill(), "a run that ended already needs no kill");
    Ignore(updater.Wait(), "killed on purpose");
    EXPECT_TRUE(done) << "no pass ended; log:\n"
                      << ReadWholeFile(JoinPath({host.dir.path(), "logs", "updater", "log.txt"})).value_or("")
                      << "\nnginx:\n" << server_->ErrorLog();
    return status.is_object() && status.contains("pass") ? status : json::Value::parse(R"({"pass":{}})");
  }

  // A host with 1.0.0 installed by one run; its agent's journal then empty.
  void Install(Host& host) {
    const json::Value status = Run(host);
    ASSERT_EQ(status["pass"].value("outcome", ""), "installed") << status.dump();
    FakeAgent::InstalledAt(host.dir.path(), kAgentFile).ClearJournal();
  }

  // The version whose binary the host's agent file is.
  std::string AgentVersion(const Host& host) const {
    const auto bytes = ReadWholeFile(host.dir.Join(kAgentFile));
    if (!bytes) return "<none>";
    const auto it = published_.find(*bytes);
    return it == published_.end() ? "<unpublished>" : it->second;
  }

  static std::vector<std::string> Journal(const Host& host) {
    return FakeAgent::InstalledAt(host.dir.path(), kAgentFile).Journal();
  }

  static bool Stopped(const Host& host) { return std::ranges::count(Journal(host), "-service stop") > 0; }

  // How often nginx was asked for the binary of `version`.
  std::size_t BinaryGets(const std::string& version) const {
    const std::string request = "GET /releases/korvex-service/" + version + "/" + kAgentFile + " HTTP";
    const std::string log = server_->AccessLog();
    std::size_t count = 0;
    for (auto at = log.find(request); at != std::string::npos; at = log.find(request, at + 1)) ++count;
    return count;
  }

  ScopedEnv no_proxy_{ScopedEnv::NoProxy()};
  RegistrySandbox registry_;
  TempDir scratch_;
  const std::string tree_ = scratch_.Join("tree");
  std::unique_ptr<Nginx> server_;
  std::map<std::string, std::string> published_;  // binary -> version
  int tool_runs_ = 0;
};

// Two hours from an hour ago: a host a quarter of the way in is due, one
// three quarters in waits for its turn, with its agent untouched.
TEST_F(StagedRollout, TheHostWhoseTurnHasComeUpdatesAndTheOtherWaitsForIt) {
  Host early(R"("rollout_position":0.25)");
  Host late(R"("rollout_position":0.75)");
  Publish("1.0.0");
  Install(early);
  Install(late);
  const sys_seconds start = Now() - 1h;
  Publish("2.0.0", {"--rollout-hours", "2", "--rollout-start", release::FormatUtcTime(start)});

  const json::Value updated = Run(early);
  EXPECT_EQ(updated["pass"].value("outcome", ""), "updated") << updated.dump();
  EXPECT_EQ(AgentVersion(early), "2.0.0");

  const json::Value waiting = Run(late);
  const json::Value& pass = waiting["pass"];
  EXPECT_EQ(pass.value("outcome", ""), "waiting") << waiting.dump();
  EXPECT_EQ(pass.value("waiting_for", ""), "rollout") << waiting.dump();
  EXPECT_EQ(pass.value("target_version", ""), "2.0.0") << waiting.dump();
  EXPECT_EQ(pass.value("agent_version", ""), "1.0.0") << waiting.dump();
  const sys_seconds eligible = TimeOf(pass, "eligible_at");
  EXPECT_EQ(eligible, start + 90min) << waiting.dump();
  const sys_seconds next = TimeOf(waiting, "next_pass");
  EXPECT_GE(next, eligible) << waiting.dump();
  EXPECT_LE(next, eligible + 10min) << waiting.dump();
  EXPECT_EQ(AgentVersion(late), "1.0.0");
  EXPECT_FALSE(Stopped(late)) << ::testing::PrintToString(Journal(late));
  EXPECT_EQ(FakeAgent::InstalledAt(late.dir.path(), kAgentFile).State("running"), "1");
}

TEST_F(StagedRollout, RolloutNowLetsTheWaitingHostUpdateOnItsNextRun) {
  Host late(R"("rollout_position":0.75)");
  Publish("1.0.0");
  Install(late);
  Publish("2.0.0", {"--rollout-hours", "2", "--rollout-start", release::FormatUtcTime(Now() - 1h)});
  json::Value status = Run(late);
  ASSERT_EQ(status["pass"].value("outcome", ""), "waiting") << status.dump();

  RolloutNow("2.0.0");
  status = Run(late);
  EXPECT_EQ(status["pass"].value("outcome", ""), "updated") << status.dump();
  EXPECT_EQ(status["pass"].value("agent_version", ""), "2.0.0") << status.dump();
  EXPECT_FALSE(status["pass"].contains("eligible_at")) << status.dump();
  EXPECT_EQ(AgentVersion(late), "2.0.0");
}

// A halt while a host waits for 3.0.0: the host keeps 2.0.0, and a new host,
// which would have installed 3.0.0 (installs are never staged), installs
// 2.0.0.
TEST_F(StagedRollout, AfterAHaltTheWaitingHostKeepsItsVersionAndANewHostInstallsTheOneBelow) {
  Host host(R"("rollout_position":0.75)");
  Publish("1.0.0");
  Install(host);
  Publish("2.0.0");
  ASSERT_EQ(Run(host)["pass"].value("outcome", ""), "updated");
  Publish("3.0.0", {"--rollout-hours", "2", "--rollout-start", release::FormatUtcTime(Now() - 1h)});
  json::Value status = Run(host);
  ASSERT_EQ(status["pass"].value("outcome", ""), "waiting") << status.dump();
  ASSERT_EQ(status["pass"].value("target_version", ""), "3.0.0") << status.dump();
  FakeAgent::InstalledAt(host.dir.path(), kAgentFile).ClearJournal();

  Halt();
  status = Run(host);
  EXPECT_EQ(status["pass"].value("outcome", ""), "current") << status.dump();
  EXPECT_EQ(status["pass"].value("target_version", ""), "2.0.0") << status.dump();
  EXPECT_EQ(AgentVersion(host), "2.0.0");
  EXPECT_FALSE(Stopped(host)) << ::testing::PrintToString(Journal(host));

  Host fresh;
  status = Run(fresh);
  EXPECT_EQ(status["pass"].value("outcome", ""), "installed") << status.dump();
  EXPECT_EQ(AgentVersion(fresh), "2.0.0");
}

// Outside its window a host still installs where there is no agent, and
// fetches and checks an update ahead with its agent left running; inside it,
// it updates.
TEST_F(StagedRollout, OutsideItsWindowAHostFetchesAheadAndItUpdatesOnceTheWindowHoldsNow) {
  const sys_seconds opening = Now() + 2h;
  Host host(WindowFrom(opening, 60));
  Publish("1.0.0");
  Install(host);
  Publish("2.0.0");

  json::Value status = Run(host);
  const json::Value& pass = status["pass"];
  EXPECT_EQ(pass.value("outcome", ""), "waiting") << status.dump();
  EXPECT_EQ(pass.value("waiting_for", ""), "window") << status.dump();
  EXPECT_FALSE(pass.contains("error")) << status.dump();
  // The window's next opening: today's or tomorrow's, at its local start.
  const sys_seconds eligible = TimeOf(pass, "eligible_at");
  EXPECT_GT(eligible, Now()) << status.dump();
  EXPECT_LE(eligible, opening + 24h) << status.dump();
  EXPECT_EQ(LocalClock(eligible), LocalClock(opening)) << status.dump();
  EXPECT_EQ(eligible.time_since_epoch() % 60s, 0s) << status.dump();
  // Within the first quarter of the 60 minutes.
  EXPECT_GE(TimeOf(status, "next_pass"), eligible) << status.dump();
  EXPECT_LE(TimeOf(status, "next_pass"), eligible + 15min) << status.dump();
  EXPECT_EQ(BinaryGets("2.0.0"), 1u) << server_->AccessLog();
  EXPECT_EQ(AgentVersion(host), "1.0.0");
  EXPECT_FALSE(Stopped(host)) << ::testing::PrintToString(Journal(host));

  host.settings = WindowFrom(Now() - 1h, 120);
  status = Run(host);
  EXPECT_EQ(status["pass"].value("outcome", ""), "updated") << status.dump();
  EXPECT_EQ(AgentVersion(host), "2.0.0");
  // The update took the binary the waiting pass fetched and kept.
  EXPECT_EQ(BinaryGets("2.0.0"), 1u) << server_->AccessLog();
}

}  // namespace
}  // namespace korvex::testing
