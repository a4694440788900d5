// The update cycle under faults. Each row breaks one thing (the backend,
// the download, the install directory, the agent's command line), runs a
// pass against the test backend and the fake agent, and checks the pass's
// pause, its log entries, the files it left and the agent's state; then the
// fault is removed (or stays) and within two more passes the target version
// must be registered and running, or the fault must be logged again as an
// error. No row may touch anything beside the install directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include "base/environment.h"
#include "base/file_io.h"
#include "base/path.h"
#include "base/utf8_path.h"
#include "release/statement.h"
#include "fake_agent/state_file.h"
#include "support/agent_backend.h"
#include "support/digest.h"
#include "support/fake_agent.h"
#include "support/http_test_server.h"
#include "support/log_sink.h"
#include "support/registry_sandbox.h"
#include "support/release_signing.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_socket.h"
#include "updater/pauses.h"
#include "updater/update_pass.h"

namespace korvex::updater {
namespace {

using namespace std::chrono_literals;
using korvex::testing::FakeAgent;
using korvex::testing::HttpResponse;
using korvex::testing::HttpTestServer;
using korvex::testing::LogSink;
using korvex::testing::ReadWholeFile;
using korvex::testing::RegistrySandbox;
using korvex::testing::ScopedEnv;
using korvex::testing::TempDir;
using korvex::testing::WriteWholeFile;
namespace t = korvex::testing;

using Settings = std::vector<std::pair<std::string, std::string>>;

constexpr char kOldVersion[] = "1.0.0";
constexpr char kTarget[] = "2.0.0";

// What the install directory holds before the faulty pass.
enum class Start {
  kInstall,  // no agent yet
  kUpdate,   // the old agent installed and running
  kCurrent,  // the target version installed and running
};

const char* Name(Start start) {
  switch (start) {
    case Start::kInstall: return "install";
    case Start::kUpdate: return "update";
    case Start::kCurrent: return "current";
  }
  return "?";
}

std::string MadeDir(const TempDir& root, const char* name) {
  std::string dir = root.Join(name);
  EXPECT_TRUE(MakeDirectories(dir).has_value()) << dir;
  return dir;
}

// One install directory with its updater, backend and agent, beside a tree
// that must stay as it is.
class Scene {
 public:
  explicit Scene(Start start) : start_(start) {
    EXPECT_TRUE(registry_.SeedInstallPath(install_));
    EXPECT_TRUE(WriteWholeFile(JoinPath({install_, "korvex-service-updater.json"}),
                               R"({"api_url":")" + backend_->url("/") + R"("})"));
    EXPECT_TRUE(WriteWholeFile(JoinPath({outside_, "config.json"}), "not the agent's"));
    EXPECT_TRUE(MakeDirectories(JoinPath({outside_, "nested"})).has_value());
    EXPECT_TRUE(WriteWholeFile(JoinPath({outside_, "nested", "ko-service.exe"}), "not the agent either"));
    outside_before_ = t::Snapshot(outside_);
    Offer({});
    switch (start) {
      case Start::kInstall:
        EXPECT_TRUE(RemoveFile(agent_.path()).has_value());
        break;
      case Start::kUpdate:
        InstallAgent(FakeAgent::BinaryWith({{"version", kOldVersion}}));
        break;
      case Start::kCurrent:
        InstallAgent(served_);
        break;
    }
    before_ = ReadWholeFile(agent_.path());
    EXPECT_TRUE(updater_->Prepare());
  }

  // The backend offers the target version; its binary carries the settings.
  void Offer(Settings baked) { served_ = t::OfferAgent(*backend_, kTarget, std::move(baked)); }

  // The installed agent's binary is replaced by one with the settings.
  void Bake(Settings baked) {
    baked.insert(baked.begin(), {"version", start_ == Start::kCurrent ? kTarget : kOldVersion});
    ASSERT_TRUE(WriteWholeFile(agent_.path(), FakeAgent::BinaryWith(baked)));
    ASSERT_TRUE(t::RecordAsInstalled(install_, "ko-service.exe"));
    before_ = ReadWholeFile(agent_.path());
    if (start_ == Start::kCurrent) served_ = *before_;
  }

  // The backend goes away; Restart brings it back on the same port.
  void StopBackend() {
    port_ = backend_->port();
    backend_.reset();
  }
  void RestartBackend() {
    if (backend_) return;
    backend_ = std::make_unique<HttpTestServer>(port_);
    Offer({});
  }

  // Runs one pass; a command of the agent that hangs is ended the way the
  // service's stop does it: the pass is asked to end, and the command, which
  // does not end by itself, is then ended as the grace's kill would (its
  // hang released: it fails). A stopped pass is followed by a fresh start,
  // as the service manager's next start of the service would do.
  std::chrono::milliseconds Pass() {
    agent_.ClearJournal();
    std::atomic<bool> done = false;
    std::atomic<bool> stopped = false;
    std::thread stopper;
    if (!hang_line_.empty()) {
      // Watches the whole pass rather than waiting for one event: each new
      // call of the hanging line is judged once.
      stopper = std::thread([&] {
        std::size_t decided = 0;
        while (!done) {
          const auto journal = agent_.Journal();
          const auto seen = static_cast<std::size_t>(std::ranges::count(journal, hang_line_));
          if (seen > decided) {
            // Only the hanging binary's calls never end; others end by themselves.
            if (ReadWholeFile(agent_.path()) == hang_binary_) {
              updater_->End();
              stopped = true;
              EXPECT_TRUE(WriteWholeFile(JoinPath({install_, fake_agent::kReleaseFileName}), ""));
            }
            decided = seen;
          }
          std::this_thread::sleep_for(20ms);
        }
      });
    }
    const auto pause = updater_->Run().pause;
    done = true;
    if (stopper.joinable()) stopper.join();
    if (stopped) {
      updater_ = MakeUpdater();
      EXPECT_TRUE(updater_->Prepare());
    }
    return pause;
  }

  // The target's binary as served, registered and running.
  bool RunsTarget() const {
    return ReadWholeFile(agent_.path()) == served_ && agent_.State("installed") == "1" &&
           agent_.State("running") == "1";
  }

  // Files of the install directory, without the fake agent's own.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : ListDirectory(install_).value_or(std::vector<DirEntry>{})) {
      if (!entry.name.starts_with("fake-agent-") && entry.name != "korvex-service-updater.json" &&
          entry.name != "korvex-service-updater.lock" && entry.name != "korvex-service-updater.status.json") {
        names.push_back(entry.name + (entry.regular ? "" : "/"));
      }
    }
    std::ranges::sort(names);
    return names;
  }

  void ExpectNothingOutsideTouched() const {
    EXPECT_EQ(t::Snapshot(outside_), outside_before_);
    std::vector<std::string> beside;
    for (const auto& entry : ListDirectory(root_.path()).value_or(std::vector<DirEntry>{})) {
      beside.push_back(entry.name);
    }
    std::ranges::sort(beside);
    EXPECT_EQ(beside, (std::vector<std::string>{"install", "outside"}));
  }

  Start start_;
  ScopedEnv no_proxy_{ScopedEnv::NoProxy()};
  RegistrySandbox registry_;
  TempDir root_;
  std::string install_ = MadeDir(root_, "install");
  std::string outside_ = MadeDir(root_, "outside");
  t::Tree outside_before_;
  std::unique_ptr<HttpTestServer> backend_ = std::make_unique<HttpTestServer>();
  std::uint16_t port_ = 0;
  FakeAgent agent_{install_, "ko-service.exe"};
  static std::unique_ptr<UpdatePass> MakeUpdater(const std::string& dir) {
    return std::make_unique<UpdatePass>(dir, [](std::chrono::milliseconds, std::stop_token) { return true; });
  }
  std::unique_ptr<UpdatePass> MakeUpdater() const { return MakeUpdater(install_); }
  std::unique_ptr<UpdatePass> updater_ = MakeUpdater(install_);
  std::string served_;                  // the target's binary on the backend
  std::optional<std::string> before_;  // the agent's binary before the faulty pass
  std::string hang_line_;               // journal line of a call that hangs
  std::string hang_binary_;             // the binary whose call hangs

 private:
  void InstallAgent(const std::string& binary) {
    ASSERT_TRUE(WriteWholeFile(agent_.path(), binary));
    ASSERT_TRUE(MakeExecutable(agent_.path()).has_value());
    ASSERT_TRUE(WriteWholeFile(JoinPath({install_, "config.json"}), "old config"));
    agent_.SetState("installed", "1");
    agent_.SetState("running", "1");
    ASSERT_TRUE(t::RecordAsInstalled(install_, "ko-service.exe"));
  }
};

// The agent after the faulty pass.
enum class Agent {
  kUntouched,   // binary and state as before
  kNone,        // no binary
  kOldRunning,  // the old binary back, registered and running
  kNewRunning,  // the target's binary, registered and running
  kNewIdle,     // the target's binary, not registered
  kNewStopped,  // the target's binary, not running
};

// What the next passes end with.
enum class Next {
  kRunsTarget,  // within two passes
  kErrorAgain,  // the fault stays and the next pass logs an error
};

// One start of a row and what the faulty pass must do from there. Entries
// are prefixes of logged lines; "{bin}" stands for the binary's address and
// "{exe}" for the agent's path.
struct Case {
  Start start;
  std::vector<std::string> entries;
  Agent agent;
  Next next;
  std::chrono::milliseconds pause{0};  // 0: the long pause
  // A stop cut the pass: no rollback begins, and the backups stay for the
  // next start.
  bool cut_by_stop = false;
};

struct Row {
  const char* fault;
  std::function<void(Scene&)> apply;
  std::function<void(Scene&)> remove;  // empty: the fault stays
  std::vector<Case> cases;
};

bool Logged(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::ranges::any_of(lines, [&](const std::string& line) { return line.starts_with(prefix); });
}

std::string Joined(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : separator) + item;
  return text;
}

std::string Substituted(std::string text, const Scene& scene) {
  const std::pair<std::string, std::string> kNames[] = {{"{bin}", scene.backend_ ? scene.backend_->url(t::kAgentRoute) : ""},
                                                        {"{exe}", scene.agent_.path()}};
  for (const auto& [name, value] : kNames) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

bool IsLongPause(std::chrono::milliseconds pause) { return pause >= 240min && pause <= 359min; }

std::string PauseText(std::chrono::milliseconds pause) {
  return IsLongPause(pause) ? "long" : std::to_string(pause.count() / 1000) + " s";
}

// KORVEX_FAULT_TABLE=1 prints each row's observed outcome as a table line.
void Report(const std::string& text) {
  if (GetEnv("KORVEX_FAULT_TABLE").value_or("").empty()) return;
  std::cout << text << std::endl;
}

void RunCase(const Row& row, const Case& c) {
  SCOPED_TRACE(std::string(row.fault) + " (" + Name(c.start) + ")");
  Scene scene(c.start);
  row.apply(scene);
  const std::string old_binary = scene.before_.value_or("");
  std::vector<std::string> lines;
  std::chrono::milliseconds pause{};
  {
    LogSink log;
    pause = scene.Pass();
    lines = log.Lines();
  }
  if (c.pause == 0ms) {
    EXPECT_TRUE(IsLongPause(pause)) << pause.count();
  } else {
    EXPECT_EQ(pause, c.pause);
  }
  for (const auto& entry : c.entries) {
    const std::string wanted = Substituted(entry, scene);
    EXPECT_TRUE(Logged(lines, wanted)) << "no entry " << wanted << " in\n" << Joined(lines, "\n");
  }
  const auto binary = ReadWholeFile(scene.agent_.path());
  const std::string installed = scene.agent_.State("installed");
  const std::string running = scene.agent_.State("running");
  switch (c.agent) {
    case Agent::kUntouched:
      EXPECT_EQ(binary, scene.before_);
      EXPECT_EQ(running, c.start == Start::kInstall ? "" : "1");
      break;
    case Agent::kNone:
      EXPECT_FALSE(binary.has_value());
      break;
    case Agent::kOldRunning:
      EXPECT_TRUE(binary == old_binary && installed == "1" && running == "1") << installed << running;
      break;
    case Agent::kNewRunning:
      EXPECT_TRUE(scene.RunsTarget()) << installed << running;
      break;
    case Agent::kNewIdle:
      EXPECT_EQ(binary, scene.served_);
      EXPECT_NE(installed, "1");
      break;
    case Agent::kNewStopped:
      EXPECT_EQ(binary, scene.served_);
      EXPECT_NE(running, "1");
      break;
  }
  if (c.cut_by_stop) {
    EXPECT_FALSE(Logged(lines, "ERRO failed to update korvex-service. rolling back")) << Joined(lines, "\n");
    EXPECT_FALSE(Logged(lines, "INFO restored")) << Joined(lines, "\n");
  }
  // Never an unverified binary under the agent's name, nor leftovers
  // (backups, partial downloads).
  EXPECT_TRUE(!binary || *binary == old_binary || *binary == scene.served_);
  const auto files = scene.Files();
  for (const auto& file : files) {
    static const std::string kKnown[] = {"config.json", "config.json/", "ko-service.exe",
                                         "korvex-service-updater.staging/", "korvex-service-updater.state.json"};
    static const std::string kBackups[] = {"config.json.bak", "ko-service.exe.bak", "korvex-service.bak.json"};
    EXPECT_TRUE(std::ranges::find(kKnown, file) != std::end(kKnown) ||
                (c.cut_by_stop && std::ranges::find(kBackups, file) != std::end(kBackups)))
        << file;
  }
  // Whatever was fetched was committed or removed: nothing unverified waits
  // (the fake agent's own files are those its staged -version wrote).
  for (const auto& entry : ListDirectory(JoinPath({scene.install_, "korvex-service-updater.staging"}))
                               .value_or(std::vector<DirEntry>{})) {
    EXPECT_TRUE(entry.name.starts_with("fake-agent-")) << "left in the staging folder: " << entry.name;
  }
  scene.ExpectNothingOutsideTouched();
  const std::string observed = std::string("| ") + row.fault + " | " + Name(c.start) + " | " + PauseText(pause) +
                               " | " + Joined(lines, "<br>") + " | " + Joined(files, ", ") + " | ";

  if (row.remove) row.remove(scene);
  std::string next = row.remove ? "fault removed: " : "fault stays: ";
  for (int pass = 1; pass <= 2; ++pass) {
    LogSink log;
    const auto next_pause = scene.Pass();
    const auto next_lines = log.Lines();
    const bool errors = Logged(next_lines, "ERRO ");
    next += (pass == 1 ? "" : "; then ") + PauseText(next_pause) + ", " +
            (scene.RunsTarget() ? "target running" : "target not running") + ", " + Joined(next_lines, "<br>");
    if (c.next == Next::kErrorAgain) {
      EXPECT_TRUE(errors) << Joined(next_lines, "\n");
      break;
    }
    if (scene.RunsTarget()) break;
    EXPECT_LT(pass, 2) << "the target does not run after two passes:\n" << Joined(next_lines, "\n");
  }
  scene.ExpectNothingOutsideTouched();
  Report(observed + next + " |");
}

void RunRows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    for (const auto& c : row.cases) RunCase(row, c);
  }
}

// The backend's answer for one route is replaced; Reoffer restores it.
std::function<void(Scene&)> Serve(const char* route, HttpResponse response) {
  return [route, response](Scene& scene) { scene.backend_->Handle("GET", route, response); };
}
void Reoffer(Scene& scene) { scene.Offer({}); }

HttpResponse CutShort(HttpResponse response, std::uint64_t at) {
  response.cut_short_at = at;
  return response;
}

// A failed request before the agent is looked at: nothing changes, the
// backend is asked again after five minutes. The agent plays no part, so
// most rows run from an installed agent only.
std::vector<Case> Untouched(std::vector<std::string> entries, bool from_both = false) {
  std::vector<Case> cases = {{Start::kUpdate, entries, Agent::kUntouched, Next::kRunsTarget, 300s}};
  if (from_both) cases.push_back({Start::kInstall, entries, Agent::kUntouched, Next::kRunsTarget, 300s});
  return cases;
}

const std::vector<std::string> kRolledBack = {"ERRO failed to update korvex-service. rolling back to previous version",
                                              "INFO restored previous working version of korvex-service"};
const std::vector<std::string> kInstalled = {"INFO successfully installed ko-service.exe in version 2.0.0"};
const std::vector<std::string> kUpdated = {"INFO successfully updated korvex-service to version 2.0.0"};

std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr char kMetadataNotOk[] =
    "ERRO request was not OK for /api/v1/infrastructure/internal/korvex-service/download. Method: GET. Status: ";

TEST(FaultMatrix, MetadataRequest) {
  std::atomic<std::uint64_t> generated = 0;
  HttpResponse huge = HttpResponse::Json("");
  huge.generated_size = 512ull * 1024 * 1024;
  huge.generator = [&generated](std::uint64_t offset, std::span<char> out) {
    std::ranges::fill(out, ' ');
    generated = std::max<std::uint64_t>(generated, offset + out.size());
  };
  const std::vector<Row> rows = {
      {"backend refuses connections", [](Scene& s) { s.StopBackend(); }, [](Scene& s) { s.RestartBackend(); },
       Untouched({"ERRO "}, true)},
      {"metadata body cut short",
       Serve(t::kMetadataPath, CutShort(HttpResponse::Json(R"({"Download_url_v2":"http://x/","Version":"2.0.0"})"), 20)),
       Reoffer, Untouched({"ERRO "})},
      {"metadata 500", Serve(t::kMetadataPath, HttpResponse::Text(500, "boom")), Reoffer,
       Untouched({std::string(kMetadataNotOk) + "500 Internal Server Error. "}, true)},
      {"metadata 204", Serve(t::kMetadataPath, HttpResponse::Text(204, "")), Reoffer,
       Untouched({std::string(kMetadataNotOk) + "204 No Content. "})},
      {"metadata 302 to itself",
       [](Scene& s) {
         s.backend_->Handle("GET", t::kMetadataPath, HttpResponse::Redirect(s.backend_->url(t::kMetadataPath)));
       },
       Reoffer, Untouched({"ERRO "})},
      {"metadata not JSON", Serve(t::kMetadataPath, HttpResponse::Json("<html>busy</html>")), Reoffer,
       Untouched({"ERRO invalid character '<' where a JSON value should begin"})},
      {"metadata of the wrong types",
       Serve(t::kMetadataPath, HttpResponse::Json(R"({"Version":2,"Filename":["ko-service.exe"]})")), Reoffer,
       Untouched({"ERRO JSON "})},
      {"metadata of 512 MiB", Serve(t::kMetadataPath, huge), Reoffer,
       {{Start::kUpdate, {"ERRO response body exceeds 4194304 bytes"}, Agent::kUntouched, Next::kRunsTarget, 300s}}},
  };
  RunRows(rows);
  // The body was given up near the limit, not read to its end.
  EXPECT_LT(generated.load(), 64ull * 1024 * 1024);
}

// The binary is fetched and checked before the agent is touched: a failed
// download is no outage and needs no rollback.
TEST(FaultMatrix, BinaryAndDigest) {
  // A release refused for what it is waits for the long pause, so that a
  // broken release is not fetched by every host every five minutes; a
  // transfer cut on the way is tried again after five.
  const auto refused = [](std::vector<std::string> entries) {
    return std::vector<Case>{{Start::kInstall, entries, Agent::kNone, Next::kRunsTarget},
                             {Start::kUpdate, entries, Agent::kUntouched, Next::kRunsTarget}};
  };
  const auto cut = [](std::vector<std::string> entries) {
    return std::vector<Case>{{Start::kInstall, entries, Agent::kNone, Next::kRunsTarget, 300s},
                             {Start::kUpdate, entries, Agent::kUntouched, Next::kRunsTarget, 300s}};
  };
  const std::vector<Row> rows = {
      {"binary 404", Serve(t::kAgentRoute, HttpResponse::Text(404, "gone")), Reoffer,
       refused({"ERRO error happened while downloading {bin}: request was not OK for /bin/ko-service.exe. "
                "Method: GET. Status: 404 Not Found. "})},
      {"digest 404", Serve(t::kDigestRoute, HttpResponse::Text(404, "gone")), Reoffer,
       refused({"ERRO error happened while downloading {bin}.sha256: "})},
      {"binary cut short",
       [](Scene& s) {
         s.backend_->Handle("GET", t::kAgentRoute,
                            CutShort(HttpResponse::Text(200, s.served_, "application/octet-stream"), s.served_.size() / 2));
       },
       Reoffer, cut({"ERRO error happened while downloading {bin}: "})},
      {"digest of other bytes", Serve(t::kDigestRoute, HttpResponse::Text(200, t::Sha256Hex("other bytes"))), Reoffer,
       refused({"ERRO error with file integrity"})},
      {"digest file garbage", Serve(t::kDigestRoute, HttpResponse::Text(200, "<html>not a digest</html>")), Reoffer,
       refused({"ERRO error with file integrity: invalid hexadecimal digit in digest: "})},
      {"digest of other bytes, for good",
       Serve(t::kDigestRoute, HttpResponse::Text(200, t::Sha256Hex("other bytes"))), nullptr,
       {{Start::kUpdate, {"ERRO error with file integrity"}, Agent::kUntouched, Next::kErrorAgain}}},
      {"binary past max_binary_mib",
       [](Scene& s) {
         ASSERT_TRUE(WriteWholeFile(JoinPath({s.install_, "korvex-service-updater.json"}),
                                    R"({"api_url":")" + s.backend_->url("/") + R"(","max_binary_mib":1})"));
         ASSERT_TRUE(s.updater_->Prepare());
         HttpResponse endless = HttpResponse::Text(200, "", "application/octet-stream");
         endless.generated_size = 64ull * 1024 * 1024;
         endless.generator = [](std::uint64_t, std::span<char> out) { std::ranges::fill(out, 'x'); };
         s.backend_->Handle("GET", t::kAgentRoute, endless);
         // Its statement allows it all: only the configured cap stops it.
         const std::string statement = release::EncodeStatement({.component = "korvex-service",
                                                                 .version = kTarget,
                                                                 .file = "ko-service.exe",
                                                                 .size = endless.generated_size,
                                                                 .sha256 = {}});
         t::ServeStatement(*s.backend_, t::kAgentRoute, statement, t::ReleaseSigner::BuildKey().Sign(statement));
       },
       [](Scene& s) {
         ASSERT_TRUE(WriteWholeFile(JoinPath({s.install_, "korvex-service-updater.json"}),
                                    R"({"api_url":")" + s.backend_->url("/") + R"("})"));
         ASSERT_TRUE(s.updater_->Prepare());
         s.Offer({});
       },
       refused({"ERRO error happened while downloading {bin}: {exe} refused: the body is larger than 1 MiB"})},
  };
  RunRows(rows);
}

TEST(FaultMatrix, InstallDirectory) {
  const auto config_dir = [](Scene& s) {
    Ignore(RemoveFile(JoinPath({s.install_, "config.json"})), "there may be none");
    ASSERT_TRUE(MakeDirectories(JoinPath({s.install_, "config.json", "inside"})).has_value());
  };
  const auto config_blocked = [](Next next) {
    return std::vector<Case>{
        {Start::kInstall, {"ERRO error writing config: "}, Agent::kNone, next},
        {Start::kUpdate,
         Plus({"ERRO error on config backup: ", "ERRO error writing config: ", "ERRO error on config restore: "},
              kRolledBack),
         Agent::kOldRunning, next},
    };
  };
  const std::vector<Row> rows = {
      {"install directory gone after the start",
       [](Scene& s) {
         std::error_code ec;
         std::filesystem::remove_all(PathFromUtf8(s.install_), ec);
         ASSERT_FALSE(ec) << ec.message();
       },
       nullptr,
       {{Start::kInstall, kInstalled, Agent::kNewRunning, Next::kRunsTarget}}},
      // The configuration is part of the release: an install that cannot
      // write it leaves no agent, an update rolls back; each pass tries again.
      {"\"config.json\" is a directory", config_dir, nullptr, config_blocked(Next::kErrorAgain)},
      {"\"config.json\" is a directory, then removed", config_dir,
       [](Scene& s) {
         std::error_code ec;
         std::filesystem::remove_all(PathFromUtf8(JoinPath({s.install_, "config.json"})), ec);
         ASSERT_FALSE(ec) << ec.message();
       },
       config_blocked(Next::kRunsTarget)},
  };
  RunRows(rows);
}

TEST(FaultMatrix, ReadOnlyInstallDirectory) {
  {
    // Permissions bind neither for root nor on Windows (the read-only
    // attribute of a directory does not stop new files in it).
    TempDir probe;
    namespace fs = std::filesystem;
    fs::permissions(PathFromUtf8(probe.path()), fs::perms::owner_write | fs::perms::group_write |
                                                    fs::perms::others_write, fs::perm_options::remove);
    const bool binds = !WriteWholeFile(probe.Join("probe"), "x");
    fs::permissions(PathFromUtf8(probe.path()), fs::perms::owner_write, fs::perm_options::add);
    if (!binds) GTEST_SKIP() << "a read-only directory still takes new files here (root, or Windows)";
  }
  const auto writable = [](Scene& s, bool yes) {
    namespace fs = std::filesystem;
    fs::permissions(PathFromUtf8(s.install_), fs::perms::owner_write,
                    yes ? fs::perm_options::add : fs::perm_options::remove);
  };
  RunRows({{"install directory read-only", [&](Scene& s) { writable(s, false); },
            [&](Scene& s) { writable(s, true); },
            {{Start::kInstall, {"ERRO error happened while downloading {bin}: "}, Agent::kNone, Next::kRunsTarget}}}});
}

TEST(FaultMatrix, AgentCommands) {
  const auto offer = [](Settings baked) { return [baked](Scene& s) { s.Offer(baked); }; };
  const auto bake = [](Settings baked) { return [baked](Scene& s) { s.Bake(baked); }; };
  const std::vector<Row> rows = {
      {"new agent's install fails", offer({{"fail", "install"}}), nullptr,
       {{Start::kInstall, {"ERRO could not install service {exe}: "}, Agent::kNone, Next::kErrorAgain},
        {Start::kUpdate, kRolledBack, Agent::kOldRunning, Next::kErrorAgain}}},
      {"new agent's start fails", offer({{"fail", "start"}}), nullptr,
       {{Start::kInstall, {"ERRO could not start service {exe}: "}, Agent::kNewIdle, Next::kErrorAgain},
        {Start::kUpdate, kRolledBack, Agent::kOldRunning, Next::kErrorAgain}}},
      {"new agent's stop fails", offer({{"fail", "stop"}}), nullptr,
       {{Start::kUpdate, kUpdated, Agent::kNewRunning, Next::kRunsTarget}}},
      {"new agent's uninstall fails", offer({{"fail", "uninstall"}}), nullptr,
       {{Start::kUpdate, kUpdated, Agent::kNewRunning, Next::kRunsTarget}}},
      {"old agent's stop fails", bake({{"fail", "stop"}}), nullptr,
       {{Start::kUpdate, kUpdated, Agent::kNewRunning, Next::kRunsTarget}}},
      {"old agent's uninstall fails", bake({{"fail", "uninstall"}}), nullptr,
       {{Start::kUpdate, kUpdated, Agent::kNewRunning, Next::kRunsTarget}}},
      // Unknown is not stopped: a running agent is left alone.
      {"-status fails", bake({{"fail", "status"}}), nullptr,
       {{Start::kCurrent, {"WARN error reading korvex-service status: "}, Agent::kUntouched, Next::kRunsTarget}}},
      {"-status prints garbage", bake({{"status_output", "garbage\n"}}), nullptr,
       {{Start::kCurrent,
         {"INFO starting korvex-service", "ERRO could not start korvex-service: ",
          "INFO registered korvex-service again and started it"},
         Agent::kNewRunning, Next::kErrorAgain}}},
      {"old agent's -version fails", bake({{"fail", "version"}}), nullptr,
       {{Start::kUpdate,
         Plus({"ERRO error getting version from korvex service: ",
               "INFO no korvex-service detected. installing new one in version 2.0.0"},
              kInstalled),
         Agent::kNewRunning, Next::kRunsTarget}}},
      {"old agent's -version prints garbage", bake({{"version", "garbage"}}), nullptr,
       {{Start::kUpdate, Plus({"INFO new korvex-service found. updating from garbage to 2.0.0"}, kUpdated),
         Agent::kNewRunning, Next::kRunsTarget}}},
      // A release must be the version it is offered as; it is refused before
      // the running agent is touched.
      {"new agent's -version fails", offer({{"fail", "version"}}), nullptr,
       {{Start::kInstall, {"ERRO the downloaded korvex-service reports no version"}, Agent::kNone,
         Next::kErrorAgain}}},
      {"new agent's -version prints garbage", offer({{"version", "garbage"}}), nullptr,
       {{Start::kUpdate, {"ERRO the downloaded korvex-service reports version \"garbage\", not \"2.0.0\""},
         Agent::kUntouched, Next::kErrorAgain}}},
  };
  RunRows(rows);
}

// An agent's -service command that hangs holds the pass until the service
// stops (or its 10-minute limit), whose handler kills it; the step then sees
// a failure.
TEST(FaultMatrix, HangingAgentCommands) {
  const std::vector<Row> rows = {
      {"new agent's start hangs",
       [](Scene& s) {
         s.Offer({{"hang", "start"}});
         s.hang_line_ = "-service start";
         s.hang_binary_ = s.served_;
       },
       nullptr,
       // The update's commands go on through the stop: the start ends only
       // by the kill, and the old agent is brought back.
       {{Start::kInstall, {"ERRO could not start service {exe}: "}, Agent::kNewStopped, Next::kErrorAgain},
        {Start::kUpdate, {"ERRO failed to update korvex-service. rolling back to previous version",
                          "INFO restored previous working version of korvex-service"},
         Agent::kOldRunning, Next::kErrorAgain}}},
      {"old agent's stop hangs",
       [](Scene& s) {
         s.Bake({{"hang", "stop"}});
         s.hang_line_ = "-service stop";
         s.hang_binary_ = *s.before_;
       },
       // Cut before anything is put in place: the old agent is registered
       // and started again. Once the stop no longer hangs, the next start
       // updates.
       [](Scene& s) {
         s.hang_line_.clear();
         s.Bake({});
       },
       {{Start::kUpdate, {"INFO the update of korvex-service to version 2.0.0 was not begun: the updater is stopping"},
         Agent::kUntouched, Next::kRunsTarget, 300s, true}}},
  };
  RunRows(rows);
}

}  // namespace
}  // namespace korvex::updater
