// The real executable's pass under the faults that matter most, observed
// through its log file. The pass after the faulty one comes with a restart
// of the process (its next pass would come hours later): the fault is
// removed between the two runs and the second run must end with the target
// version registered and running. Nothing beside the install directory may
// change.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/path.h"
#include "base/process.h"
#include "base/utf8_path.h"
#include "fake_agent/state_file.h"
#include "release/statement.h"
#include "support/agent_backend.h"
#include "support/binary_path.h"
#include "support/digest.h"
#include "support/fake_agent.h"
#include "support/http_test_server.h"
#include "support/log_line.h"
#include "support/registry_sandbox.h"
#include "support/release_signing.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_socket.h"
#include "support/updater_run.h"
#include "support/wait_for.h"

namespace korvex::testing {
namespace {

std::string MadeDir(const TempDir& root, const char* name) {
  std::string dir = root.Join(name);
  EXPECT_TRUE(MakeDirectories(dir).has_value()) << dir;
  return dir;
}

class FaultPass : public ::testing::Test {
 public:  // the cases' table reaches in
  void SetUp() override {
    ASSERT_TRUE(registry_.SeedInstallPath(install_));
    ASSERT_TRUE(WriteWholeFile(JoinPath({outside_, "config.json"}), "not the agent's"));
    outside_before_ = Snapshot(outside_);
  }

  // The backend at the address the configuration names; `more` adds
  // members to the configuration ("," first).
  void UseBackend(std::uint16_t port = 0, const std::string& more = "") {
    backend_ = std::make_unique<HttpTestServer>(port);
    ASSERT_TRUE(WriteWholeFile(JoinPath({install_, "korvex-service-updater.json"}),
                               R"({"api_url":")" + backend_->url("/") + R"(")" + more + "}"));
    served_ = OfferAgent(*backend_, "2.0.0");
  }

  // The served binary's statement with one change, signed by `signer` (none:
  // no signature at all).
  void ServeStatementWith(const std::function<void(release::Statement&)>& change,
                          const std::optional<ReleaseSigner>& signer = ReleaseSigner::BuildKey()) {
    release::Statement statement = StatementOf(served_, "2.0.0", kAgentRoute);
    change(statement);
    const std::string bytes = release::EncodeStatement(statement);
    ServeStatement(*backend_, kAgentRoute, bytes,
                   signer ? std::optional(signer->Sign(bytes)) : std::optional<std::string>());
  }

  // An older agent, registered and running.
  void InstallOldAgent() {
    old_binary_ = FakeAgent::BinaryWith({{"version", "1.0.0"}});
    FakeAgent agent(install_, "ko-service.exe");
    ASSERT_TRUE(WriteWholeFile(agent.path(), old_binary_));
    ASSERT_TRUE(WriteWholeFile(JoinPath({install_, "config.json"}), "old config"));
    agent.SetState("installed", "1");
    agent.SetState("running", "1");
    agent.SetState("record_runs", "1");
    ASSERT_TRUE(korvex::testing::RecordAsInstalled(install_, "ko-service.exe"));
  }

  // The agent gone as if never installed; the updater's state file stays.
  void RemoveAgent() {
    FakeAgent agent = FakeAgent::InstalledAt(install_, "ko-service.exe");
    agent.SetState("installed", "0");
    agent.SetState("running", "0");
    ASSERT_TRUE(RemoveFile(agent.path()));
  }

  // The real updater, started; its standard error goes to NAME in scratch.
  std::unique_ptr<Command> StartUpdater(const std::string& stderr_name = "stderr.txt") {
    auto updater = std::make_unique<Command>(CommandSetup{.program = BinaryPath(KORVEX_UPDATER_TARGET),
                                                          .collect_stdout = true,
                                                          .stderr_path = scratch_.Join(stderr_name)});
    EXPECT_TRUE(updater->Start().has_value());
    return updater;
  }

  static void End(Command& updater) {
    (void)updater.Kill();
    (void)updater.Wait();
  }

  // Runs the updater until its log gains an entry beginning with the text
  // (60 s by default: a guard, not a goal), then kills it. Gives the entries
  // of this run.
  std::vector<std::string> RunUntil(const std::string& entry, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const std::string log_path = JoinPath({install_, "logs", "updater", "log.txt"});
    const std::size_t earlier = Messages(ReadWholeFile(log_path).value_or(""), false).size();
    auto entries = [&] {
      auto all = Messages(ReadWholeFile(log_path).value_or(""), false);
      return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(earlier, all.size())),
                                      all.end());
    };
    const auto updater = StartUpdater();
    auto seen = [&] {
      return std::ranges::any_of(entries(), [&](const std::string& line) { return line.starts_with(entry); });
    };
    (void)WaitFor(seen, limit);
    End(*updater);
    auto lines = entries();
    EXPECT_TRUE(seen()) << "no entry " << entry << " in\n" << ::testing::PrintToString(lines);
    return lines;
  }

  std::string Agent() const { return ReadWholeFile(JoinPath({install_, "ko-service.exe"})).value_or("<none>"); }
  std::string AgentState(const char* key) const { return fake_agent::LoadState(install_)[key]; }
  // The agent's calls so far ("-service stop", "-status", ...).
  std::vector<std::string> AgentCalls() const {
    return Lines(ReadWholeFile(JoinPath({install_, std::string(fake_agent::kJournalFileName)})).value_or(""));
  }

  bool RunsTarget() const {
    return Agent() == served_ && AgentState("installed") == "1" && AgentState("running") == "1";
  }

  void ExpectNothingOutsideTouched() const {
    EXPECT_EQ(Snapshot(outside_), outside_before_);
    std::vector<std::string> beside;
    for (const auto& entry : ListDirectory(root_.path()).value_or(std::vector<DirEntry>{})) {
      beside.push_back(entry.name);
    }
    std::ranges::sort(beside);
    EXPECT_EQ(beside, (std::vector<std::string>{"install", "outside"}));
  }

  ScopedEnv no_proxy_{ScopedEnv::NoProxy()};
  RegistrySandbox registry_;
  TempDir scratch_;
  TempDir root_;
  std::string install_ = MadeDir(root_, "install");
  // The calls of every copy of the agent, a staged release's too.
  ScopedEnv runs_{{"KORVEX_FAKE_AGENT_RUNS", JoinPath({install_, std::string(fake_agent::kRunsFileName)})}};
  std::string outside_ = MadeDir(root_, "outside");
  Tree outside_before_;
  std::unique_ptr<HttpTestServer> backend_;
  std::string served_;
  std::string old_binary_;
};

constexpr char kInstalled[] = "INFO successfully installed ko-service.exe in version 2.0.0";

bool Has(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::ranges::any_of(lines, [&](const std::string& line) { return line.starts_with(prefix); });
}

TEST_F(FaultPass, ABackendThatRefusesIsReachedAgainAfterARestart) {
  auto port = UnusedLoopbackPort();
  ASSERT_TRUE(port.has_value()) << port.error().message();
  // Written for the port before anything listens there.
  ASSERT_TRUE(WriteWholeFile(JoinPath({install_, "korvex-service-updater.json"}),
                             R"({"api_url":"http://localhost:)" + std::to_string(*port) + R"(/"})"));
  const auto first = RunUntil("ERRO ");
  EXPECT_EQ(Agent(), "<none>");
  EXPECT_FALSE(Has(first, "INFO no korvex-service detected"));

  UseBackend(*port);
  RunUntil(kInstalled);
  EXPECT_TRUE(RunsTarget());
  ExpectNothingOutsideTouched();
}

// An install whose pass fails on the backend's answer leaves no agent; the
// next run installs it once the answer is right.
TEST_F(FaultPass, AFailedInstallIsDoneByTheNextRun) {
  const struct {
    const char* what;
    std::function<void(FaultPass&)> apply;
    const char* entry;  // the faulty pass's last entry begins so
  } kCases[] = {
      {"metadata not JSON",
       [](FaultPass& f) { f.backend_->Handle("GET", kMetadataPath, HttpResponse::Json("<html>busy</html>")); },
       "ERRO "},
      {"digest of other bytes",
       [](FaultPass& f) { f.backend_->Handle("GET", kDigestRoute, HttpResponse::Text(200, Sha256Hex("other"))); },
       "ERRO error with file integrity"},
      {"binary cut short",
       [](FaultPass& f) {
         auto response = HttpResponse::Text(200, f.served_, "application/octet-stream");
         response.cut_short_at = f.served_.size() / 2;
         f.backend_->Handle("GET", kAgentRoute, response);
       },
       "ERRO error happened while downloading "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    UseBackend();
    c.apply(*this);
    RunUntil(c.entry);
    EXPECT_EQ(Agent(), "<none>");

    served_ = OfferAgent(*backend_, "2.0.0");
    RunUntil(kInstalled);
    EXPECT_TRUE(RunsTarget());
    ExpectNothingOutsideTouched();
    // A clean directory for the next case.
    std::error_code ec;
    std::filesystem::remove_all(PathFromUtf8(install_), ec);
    ASSERT_TRUE(MakeDirectories(install_).has_value());
  }
}

TEST_F(FaultPass, ANewAgentThatWillNotStartIsRolledBackAndTheFixedOneTakesOver) {
  UseBackend();
  InstallOldAgent();
  OfferAgent(*backend_, "2.0.0", {{"fail", "start"}});
  const auto first = RunUntil("INFO restored previous working version of korvex-service");
  EXPECT_TRUE(Has(first, "ERRO failed to update korvex-service. rolling back to previous version"));
  EXPECT_EQ(Agent(), old_binary_);
  EXPECT_EQ(AgentState("running"), "1");
  EXPECT_EQ(ReadWholeFile(JoinPath({install_, "config.json"})), "old config");

  served_ = OfferAgent(*backend_, "2.0.0");
  RunUntil("INFO successfully updated korvex-service to version 2.0.0");
  EXPECT_TRUE(RunsTarget());
  ExpectNothingOutsideTouched();
}

// The new binary is fetched and checked while the old agent runs: a failed
// download or a release that is not the version it is offered as is no
// outage, and no stop reaches the agent. The build trusts its test key, so
// each release needs a statement signed by it, and one that is refused
// never runs: not even its "-version".
TEST_F(FaultPass, ABadReleaseNeverStopsTheRunningAgent) {
  const auto unchanged = [](release::Statement&) {};
  const struct {
    const char* what;
    std::function<void(FaultPass&)> apply;
    const char* entry;
    bool runs = false;  // the release's "-version" is asked (and refused)
  } kCases[] = {
      {"digest of other bytes",
       [](FaultPass& f) { f.backend_->Handle("GET", kDigestRoute, HttpResponse::Text(200, Sha256Hex("other"))); },
       "ERRO error with file integrity"},
      {"mislabelled release", [](FaultPass& f) { f.served_ = OfferAgent(*f.backend_, "2.0.0", {{"version", "2.0.1"}}); },
       "ERRO the downloaded korvex-service reports version \"2.0.1\", not \"2.0.0\"", true},
      {"an older signed release replayed as a newer version",
       [](FaultPass& f) {
         f.served_ = ServeRelease(*f.backend_, kAgentRoute, FakeAgent::BinaryWith({{"version", "1.5.0"}}), "1.5.0");
       },
       "ERRO error with the release statement: it names version \"1.5.0\", not \"2.0.0\""},
      {"a statement for another version",
       [](FaultPass& f) { f.ServeStatementWith([](auto& s) { s.version = "2.0.1"; }); },
       "ERRO error with the release statement: it names version \"2.0.1\", not \"2.0.0\""},
      {"a statement for another file",
       [](FaultPass& f) { f.ServeStatementWith([](auto& s) { s.file = "ko-service-debug.exe"; }); },
       "ERRO error with the release statement: it names file \"ko-service-debug.exe\", not \"ko-service.exe\""},
      {"a statement for another component",
       [](FaultPass& f) { f.ServeStatementWith([](auto& s) { s.component = "korvex-service-updater"; }); },
       "ERRO error with the release statement: it names component \"korvex-service-updater\", not "
       "\"korvex-service\""},
      {"a statement of another size",
       [](FaultPass& f) { f.ServeStatementWith([](auto& s) { s.size += 1; }); },
       "ERRO error with the release statement: it states "},
      {"a statement of a smaller size, which bounds the transfer",
       [](FaultPass& f) { f.ServeStatementWith([](auto& s) { s.size -= 1; }); },
       "ERRO error happened while downloading "},
      {"a statement of another digest",
       [](FaultPass& f) { f.ServeStatementWith([](auto& s) { s.sha256 = Sha256Of("other"); }); },
       "ERRO error with the release statement: it states SHA-256 "},
      {"a modified binary with a matching digest",
       [](FaultPass& f) {
         const std::string modified = f.served_ + "tampered";
         f.backend_->Handle("GET", kAgentRoute, HttpResponse::Text(200, modified, "application/octet-stream"));
         f.backend_->Handle("GET", kDigestRoute, HttpResponse::Text(200, Sha256Hex(modified)));
       },
       "ERRO error happened while downloading "},
      {"no statement", [](FaultPass& f) { f.backend_->Handle("GET", kStatementRoute, HttpResponse::Text(404, "")); },
       "ERRO error with the release statement: error happened while downloading {statement}: request was not OK"},
      {"a statement without a signature",
       [unchanged](FaultPass& f) { f.ServeStatementWith(unchanged, std::nullopt); },
       "ERRO error with the release statement: error happened while downloading {statement}.sig: request was not OK"},
      {"a statement signed by another key",
       [unchanged](FaultPass& f) { f.ServeStatementWith(unchanged, ReleaseSigner::Stranger()); },
       "ERRO error with the release statement: {statement}.sig is signed by none of the 1 publisher keys"},
      {"a truncated signature",
       [](FaultPass& f) {
         const std::string bytes = release::EncodeStatement(StatementOf(f.served_, "2.0.0", kAgentRoute));
         const std::string signature = ReleaseSigner::BuildKey().Sign(bytes);
         ServeStatement(*f.backend_, kAgentRoute, bytes, signature.substr(0, signature.size() - 1));
       },
       "ERRO error with the release statement: {statement}.sig: malformed signature: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    UseBackend();
    InstallOldAgent();
    c.apply(*this);
    std::string entry = c.entry;
    if (const auto at = entry.find("{statement}"); at != std::string::npos) {
      entry.replace(at, 11, backend_->url(kStatementRoute));
    }
    RunUntil(entry);
    EXPECT_EQ(Agent(), old_binary_);
    EXPECT_EQ(AgentState("running"), "1");
    const auto calls = AgentCalls();
    EXPECT_TRUE(std::ranges::none_of(calls, [](const std::string& call) { return call.starts_with("-service"); }))
        << ::testing::PrintToString(calls);
    // Every call of the release itself, by the digest of what ran, the
    // staged copy's too (KORVEX_FAKE_AGENT_RUNS).
    const std::string staging = JoinPath({install_, "korvex-service-updater.staging"});
    const auto runs = Lines(ReadWholeFile(JoinPath({install_, std::string(fake_agent::kRunsFileName)})).value_or(""));
    const std::string release = Sha256Hex(served_) + " ";
    EXPECT_EQ(std::ranges::count_if(runs, [&](const std::string& run) { return run.starts_with(release); }),
              c.runs ? 1 : 0)
        << ::testing::PrintToString(runs);
    EXPECT_FALSE(ReadWholeFile(JoinPath({install_, "ko-service.exe.partial"})).has_value());
    EXPECT_FALSE(ReadWholeFile(JoinPath({staging, "ko-service.exe.partial"})).has_value());
    EXPECT_FALSE(ReadWholeFile(JoinPath({install_, "ko-service.exe.sha256"})).has_value());
    ExpectNothingOutsideTouched();
  }
}

// The version floor: once a signed release was installed, an older signed
// one is refused even where no agent is installed any more; the current one
// installs. The administrator's override may go below it on purpose.
TEST_F(FaultPass, AReleaseBelowTheVersionFloorIsRefused) {
  UseBackend();
  RunUntil(kInstalled);
  ASSERT_TRUE(RunsTarget());
  RemoveAgent();

  const std::string older = FakeAgent::BinaryWith({{"version", "1.0.0"}});
  backend_->Handle("GET", kMetadataPath, HttpResponse::Json(AgentMetadata(*backend_, "1.0.0")));
  ServeRelease(*backend_, kAgentRoute, older, "1.0.0");
  const std::size_t requests = backend_->requests().size();
  RunUntil("ERRO korvex-service version 1.0.0 is refused: it is older than version 2.0.0, the version floor");
  EXPECT_TRUE(Agent() == "<none>");
  EXPECT_EQ(backend_->requests().size(), requests + 1);  // the metadata alone

  served_ = OfferAgent(*backend_, "2.0.0");
  RunUntil(kInstalled);
  EXPECT_TRUE(RunsTarget());

  ASSERT_TRUE(WriteWholeFile(JoinPath({install_, "version.json"}),
                             R"({"korvex_service":{"base_download_path":")" + backend_->url("/custom") +
                                 R"(","version":"1.0.0","service_name":"ko-service.exe"}})"));
  RemoveAgent();
  served_ = ServeRelease(*backend_, "/custom/1.0.0/ko-service.exe", older, "1.0.0");
  const auto overridden = RunUntil("INFO successfully installed ko-service.exe in version 1.0.0");
  EXPECT_TRUE(Has(overridden, "WARN version.json asks for korvex-service version 1.0.0, below the version floor "
                              "2.0.0: installing it as the override says"));
  EXPECT_TRUE(RunsTarget());
  ExpectNothingOutsideTouched();
}

// A build that pins its publisher runs a release only when its Authenticode
// signature chains to the pinned root: the detached signature and the
// digest are right in every row, so only the pin can refuse.
TEST_F(FaultPass, WithThePublisherPinOnlyThePinnedPublishersReleaseRuns) {
  if (!PinsTestPublisher()) GTEST_SKIP() << "the publisher pin is the Windows build's, signed for under Wine";
  const std::string release = FakeAgent::BinaryWith({{"version", "2.0.0"}});
  std::string changed = PublisherSigned(release);
  changed[0x60] ^= 0x20;  // a letter of the DOS stub's text: the program still runs
  const struct {
    const char* what;
    std::string served;
    const char* entry;
  } kCases[] = {
      {"signed by a self-signed certificate with the publisher's name", ImpostorSigned(release),
       "ERRO error with the publisher's signature: "},
      {"unsigned", release, "ERRO error with the publisher's signature: "},
      {"changed after signing", changed, "ERRO error with the publisher's signature: "},
      {"signed by the pinned publisher", PublisherSigned(release),
       "INFO successfully updated korvex-service to version 2.0.0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    UseBackend();
    InstallOldAgent();
    served_ = ServeRelease(*backend_, kAgentRoute, c.served, "2.0.0", Authenticode::kAsIs);
    RunUntil(c.entry);
    if (std::string_view(c.entry).starts_with("INFO")) {
      EXPECT_TRUE(RunsTarget());
      continue;
    }
    EXPECT_EQ(Agent(), old_binary_);
    EXPECT_EQ(AgentState("running"), "1");
    const auto calls = AgentCalls();
    EXPECT_TRUE(std::ranges::none_of(calls, [](const std::string& call) { return call.starts_with("-service"); }))
        << ::testing::PrintToString(calls);
  }
}

// Most Windows programs end their lines with CR LF: such an agent is current
// and running, and gets no service command.
TEST_F(FaultPass, AnAgentThatAnswersInCrLfIsLeftAlone) {
  UseBackend();
  const std::string current = FakeAgent::BinaryWith({{"version", "2.0.0\r"}, {"status_output", "1\r\n"}});
  FakeAgent agent(install_, "ko-service.exe");
  ASSERT_TRUE(WriteWholeFile(agent.path(), current));
  agent.SetState("installed", "1");
  agent.SetState("running", "1");
  ASSERT_TRUE(korvex::testing::RecordAsInstalled(install_, "ko-service.exe"));
  const auto updater = StartUpdater();
  ASSERT_TRUE(updater->started());
  auto queried = [&] {
    const auto calls = AgentCalls();
    return std::ranges::find(calls, "-status") != calls.end();
  };
  // The pass's outcome is written when it is over, after any start it gave.
  auto recorded = [&] { return ReadWholeFile(JoinPath({install_, "korvex-service-updater.status.json"})).has_value(); };
  (void)WaitFor(recorded);
  End(*updater);
  EXPECT_TRUE(recorded()) << "the pass did not end";
  EXPECT_TRUE(queried());
  EXPECT_EQ(Agent(), current);
  const auto calls = AgentCalls();
  EXPECT_TRUE(std::ranges::none_of(calls, [](const std::string& call) { return call.starts_with("-service"); }))
      << ::testing::PrintToString(calls);
}

// The binary's transfer is bounded by its progress, not by a total: an agent
// that takes longer than a minute to arrive still installs.
TEST_F(FaultPass, ABinaryTrickledOverMoreThanAMinuteInstalls) {
  UseBackend();
  auto bytes = std::make_shared<const std::string>(served_);
  HttpResponse trickle;
  trickle.headers.Add("Content-Type", "application/octet-stream");
  trickle.generated_size = bytes->size();
  // 64 KiB pieces spread over about 70 s: never a silence near a minute.
  const auto pieces = std::max<std::uint64_t>(1, (bytes->size() + 65535) / 65536);
  const auto pause = std::chrono::milliseconds(70'000 / pieces);
  trickle.generator = [bytes, pause](std::uint64_t offset, std::span<char> out) {
    std::this_thread::sleep_for(pause);
    std::memcpy(out.data(), bytes->data() + offset, out.size());
  };
  backend_->Handle("GET", kAgentRoute, trickle);
  const auto started = std::chrono::steady_clock::now();
  RunUntil(kInstalled, std::chrono::seconds(180));
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_TRUE(RunsTarget());
}

// A new agent that stops within its health check is rolled back, and that
// version is not tried again by the next run; another version is.
TEST_F(FaultPass, AVersionThatFailsItsHealthCheckIsRolledBackAndSkipped) {
  UseBackend(0, R"(,"health_check_seconds":12)");
  InstallOldAgent();
  OfferAgent(*backend_, "2.0.0", {{"status_output", "0\r\n"}});
  const auto first = RunUntil("INFO restored previous working version of korvex-service");
  EXPECT_TRUE(Has(first, "INFO health check of korvex-service 2.0.0 for 12 s"));
  EXPECT_TRUE(Has(first, "INFO health check of korvex-service 2.0.0 failed: it stopped running within 12 s"));
  EXPECT_TRUE(Has(first, "ERRO failed to update korvex-service. rolling back to previous version"));
  EXPECT_EQ(Agent(), old_binary_);
  EXPECT_EQ(AgentState("running"), "1");

  const std::size_t requests = backend_->requests().size();
  RunUntil("INFO korvex-service version 2.0.0 failed its health check within the last 24 hours; keeping 1.0.0");
  EXPECT_EQ(Agent(), old_binary_);
  EXPECT_EQ(backend_->requests().size(), requests + 3);  // the metadata, the statement and its signature

  served_ = OfferAgent(*backend_, "2.0.1");
  RunUntil("INFO korvex-service 2.0.1 kept running for 12 s; update kept");
  EXPECT_TRUE(RunsTarget());
  ExpectNothingOutsideTouched();
}

// The metadata record with other names for the agent's binary and its
// configuration file.
std::string MetadataNaming(const HttpTestServer& backend, const std::string& filename,
                           const std::string& config_name) {
  std::string metadata = AgentMetadata(backend, "2.0.0");
  for (const auto& [from, to] : {std::pair<std::string, std::string>{R"("Filename":"ko-service.exe")",
                                                                     R"("Filename":")" + filename + "\""},
                                 {R"("Config_name":"config.json")", R"("Config_name":")" + config_name + "\""}}) {
    const auto at = metadata.find(from);
    EXPECT_NE(at, std::string::npos) << metadata;
    if (at != std::string::npos) metadata.replace(at, from.size(), to);
  }
  return metadata;
}

// Unverified bytes never lie where a name from the backend could run them:
// a program served as a refused release's digest and then named as the
// binary never runs, and no file of that name is ever made.
TEST_F(FaultPass, AProgramServedAsARefusedReleasesDigestThenNamedAsFilenameNeverRuns) {
  const std::string marker = scratch_.Join("script-ran.txt");
  const struct {
    const char* what;
    std::string program;
    std::string refusal;  // the first pass's entry, "{digest}" the digest's address
  } kCases[] = {
      {"the fake agent, longer than a digest may be", FakeAgent::BinaryWith({{"version", "2.0.0"}}),
       "ERRO error happened while downloading {digest}: "},
      {"a shell script, no digest at all", "#!/bin/sh\necho ran >'" + marker + "'\n", "ERRO error with file integrity"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    UseBackend();
    InstallOldAgent();
    backend_->Handle("GET", kDigestRoute, HttpResponse::Text(200, c.program, "application/octet-stream"));
    std::string refusal = c.refusal;
    if (const auto at = refusal.find("{digest}"); at != std::string::npos) {
      refusal.replace(at, 8, backend_->url(kDigestRoute));
    }
    RunUntil(refusal);

    backend_->Handle("GET", kMetadataPath,
                     HttpResponse::Json(MetadataNaming(*backend_, "ko-service.exe.sha256", "config.json")));
    const std::size_t requests = backend_->requests().size();
    RunUntil(R"(ERRO Filename "ko-service.exe.sha256" ends in ".sha256", which the updater keeps for its own files)");
    EXPECT_EQ(backend_->requests().size(), requests + 1);  // the metadata alone

    // What ran, by the digest of its bytes, whichever copy ran.
    const auto runs = Lines(ReadWholeFile(JoinPath({install_, std::string(fake_agent::kRunsFileName)})).value_or(""));
    const std::string program = Sha256Hex(c.program) + " ";
    EXPECT_TRUE(std::ranges::none_of(runs, [&](const std::string& run) { return run.starts_with(program); }))
        << ::testing::PrintToString(runs);
    EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(marker)));
    for (const auto& [path, bytes] : Snapshot(install_)) {
      EXPECT_EQ(path.find(".sha256"), std::string::npos) << path;
      EXPECT_NE(bytes, c.program) << path;
    }
    EXPECT_EQ(Agent(), old_binary_);
    EXPECT_EQ(AgentState("running"), "1");
    ExpectNothingOutsideTouched();
  }
}

// A configuration file named as one of the updater's own files beside the
// agent's, a backup or a staged write, is never written: the backup a
// rollback would restore keeps its bytes, and nothing else changes.
TEST_F(FaultPass, AConfigNameNamingABackupOrAStagedFileWritesNothing) {
  const struct {
    const char* config_name;
    const char* suffix;
  } kCases[] = {
      {"ko-service.exe.bak", ".bak"},
      {"KO-SERVICE.EXE.BAK", ".bak"},
      {"config.json.partial", ".partial"},
  };
  // The agent's files, without the log and the updater's records of its
  // pass; a binary by its digest, which a failure can print.
  const auto agent_files = [this] {
    Tree files = Snapshot(install_);
    std::erase_if(files, [](const auto& entry) {
      return entry.first == "logs" || entry.first.starts_with("logs/") ||
             entry.first.starts_with("korvex-service-updater.");
    });
    for (auto& [path, bytes] : files) {
      if (bytes.size() > 256) bytes = "SHA-256 " + Sha256Hex(bytes);
    }
    return files;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.config_name);
    UseBackend();
    InstallOldAgent();
    ASSERT_TRUE(WriteWholeFile(JoinPath({install_, "ko-service.exe.bak"}), old_binary_));
    ASSERT_TRUE(WriteWholeFile(JoinPath({install_, "config.json.partial"}), "a write cut short"));
    backend_->Handle("GET", kMetadataPath,
                     HttpResponse::Json(MetadataNaming(*backend_, "ko-service.exe", c.config_name)));
    const Tree before = agent_files();

    RunUntil("ERRO Config_name \"" + std::string(c.config_name) + "\" ends in \"" + c.suffix +
             "\", which the updater keeps for its own files");

    EXPECT_EQ(agent_files(), before);
    EXPECT_TRUE(ReadWholeFile(JoinPath({install_, "ko-service.exe.bak"})) == old_binary_) << "the backup changed";
    EXPECT_EQ(AgentState("running"), "1");
    const auto requests = backend_->requests();
    EXPECT_TRUE(std::ranges::none_of(requests, [](const HttpRequest& r) { return r.path != kMetadataPath; }))
        << "only the metadata is fetched";
    ExpectNothingOutsideTouched();
  }
}

// An administrator's console run beside the service: two updaters started
// together take turns, and the second tries again later.
TEST_F(FaultPass, TwoUpdatersStartedTogetherTakeTurns) {
  UseBackend();
  HttpResponse held = HttpResponse::Text(200, served_, "application/octet-stream");
  held.stall = HttpResponse::Stall::kBeforeHeaders;
  backend_->Handle("GET", kAgentRoute, held);
  const std::string log_path = JoinPath({install_, "logs", "updater", "log.txt"});
  auto wait_for = [&](const std::string& text) {
    return WaitFor([&] { return ReadWholeFile(log_path).value_or("").find(text) != std::string::npos; });
  };
  const auto first = StartUpdater("first.txt");
  ASSERT_TRUE(first->started());
  ASSERT_TRUE(wait_for("Downloading ")) << ReadWholeFile(log_path).value_or("");
  const auto second = StartUpdater("second.txt");
  ASSERT_TRUE(second->started());
  EXPECT_TRUE(wait_for("another korvex-service-updater is updating this host; trying again later"))
      << ReadWholeFile(log_path).value_or("");
  backend_->ReleaseStalls();
  EXPECT_TRUE(wait_for("successfully installed ko-service.exe in version 2.0.0"))
      << ReadWholeFile(log_path).value_or("");
  End(*first);
  End(*second);
  EXPECT_TRUE(RunsTarget());
  // One download, one install: the second run never began its own.
  const auto requests = backend_->requests();
  EXPECT_EQ(std::ranges::count_if(requests, [](const HttpRequest& r) { return r.path == kAgentRoute; }), 1);
}

}  // namespace
}  // namespace korvex::testing
