// Entry point: the administrator's command line and the service's start.
#include <atomic>
#include <optional>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/args.h"
#include "base/path.h"
#include "base/process.h"
#include "base/sleep.h"
#include "base/self.h"
#include "base/stop_signals.h"
#include "base/strings.h"
#include "crypto/file_digest.h"
#include "install/install_dir.h"
#include "install/install_guard.h"
#include "log/logger.h"
#include "net/url.h"
#include "net/proxy/proxy_setting.h"
#include "service/service.h"
#include "updater/config.h"
#include "updater/events.h"
#include "updater/logging.h"
#include "updater/options.h"
#include "updater/own_home.h"
#include "updater/pauses.h"
#include "updater/release_trust.h"
#include "updater/supervisor.h"
#include "updater/update_pass.h"
#include "updater/version.h"

namespace korvex::updater {
namespace {

// The agent's binary as the command line knows it (the update cycle takes
// the name from the backend's metadata instead).
constexpr std::string_view kAgentBinary = "ko-service.exe";

service::Config ServiceConfig() {
  return service::Config{
      .name = kServiceName,  // also the event log's source
      .display_name = kServiceName,
      .description = "Keeps the Korvex Service up to date",
      .delayed_auto_start = true,
      .on_failure = "restart",
      .on_failure_delay = std::chrono::hours(4),
      .on_failure_reset_period_seconds = 0,
  };
}

// Only the bytes the updater put in place run, as in a pass; a host from
// before the record runs what it has. The digest the command must find.
Result<std::optional<std::string>> MayRunRecorded(const std::string& dir, const std::string& program) {
  auto state = UpdaterState::Load(dir);
  if (!state || !state->installed()) return std::optional<std::string>();
  const InstalledAgent& record = *state->installed();
  if (!EqualsIgnoringCase(record.file, kAgentBinary)) {
    return Fail(program + " is not the agent the updater installed (" + record.file + ")");
  }
  auto digest = crypto::DigestFile(program);
  if (!digest) {
    // No binary: the command fails by itself, with the warning it always had.
    if (IsMissingFile(digest.error())) return std::optional<std::string>();
    return Fail(Error::Wrap("error reading " + program, digest.error()));
  }
  const std::string actual = crypto::LowerHex(digest->digest);
  if (record.Holds(actual)) return std::optional<std::string>(actual);
  return Fail(agent::ChangedBinaryError(program, actual, record.sha256));
}

// Runs the agent's "-service <action>" through its command line (its time
// limit, the guard's hold), in our own working directory, output
// discarded; true when it ran and exited 0.
bool RunAgentCommand(const std::string& dir, std::string_view action) {
  auto release = agent::AgentRelease::InPlace({.filename = std::string(kAgentBinary)}, dir);
  if (!release) {
    LogError(release.error().message());
    return false;
  }
  if (auto may_run = MayRunFrom(dir, release->exec_path()); !may_run) {
    LogError(may_run.error().message());
    return false;
  }
  auto recorded = MayRunRecorded(dir, release->exec_path());
  if (!recorded) {
    LogError(Error::Wrap("korvex-service's \"-service " + std::string(action) + "\" is not run", recorded.error())
                 .message());
    return false;
  }
  agent::AgentCommandLine agent(*release);
  agent.RunInCallersDirectory();
  agent.Expect(*recorded);
  return agent.Control(action).has_value();
}

// A pass in a worker process of the service's (-pass DIR), in the service's
// install directory: its log holds the pass alone, from its first step.
// Asked to stop, it ends the pass at its next safe point (UpdatePass::End)
// and asks for the short pause. The exit status.
int RunPassWorker(const std::string& dir, const std::string& version) {
  EndWithStarter();
  SetUpLogging(dir);
  UpdatePass pass(dir, SleepFor, version);
  auto stops = StopSignals::Install();  // before the pass starts anything
  if (!stops) {
    LogWarning(Error::Wrap("the update pass cannot be asked to stop; a stop ends it", stops.error()).message());
    return pass.RunToExitStatus();
  }
  std::atomic<bool> stopped = false;
  // Ended by the pass's own end when no stop came.
  std::jthread listener([&](std::stop_token pass_ended) {
    if (auto waited = (*stops)->Wait(pass_ended); !waited && waited.error().IsCancelled()) return;
    LogInfo("the update pass was asked to stop: it ends at its next safe point");
    stopped = true;
    pass.End();
  });
  const int status = pass.RunToExitStatus();
  listener.request_stop();
  listener.join();
  if (!stopped) return status;
  LogInfo("the update pass was stopped");
  return kRetryExitStatus;
}

int main(const std::vector<std::string>& argv) {
  const std::string program = argv.empty() ? std::string("korvex-service-updater") : argv.front();
  const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());

  const ParseResult parsed = ParseOptions(args, program, UsageNoteOf(BuiltInReleaseTrust()));
  switch (parsed.kind) {
    case ParseResult::Kind::kHelp:
      Ignore(WriteStdout(parsed.text), "nowhere else to say it");
      return 0;
    case ParseResult::Kind::kError:
      Ignore(WriteStderr(parsed.text), "nowhere else to say it");
      return 2;
    case ParseResult::Kind::kRun:
      break;
  }
  const Options& options = parsed.options;
  const std::string version = ProgramVersionOr(KORVEX_VERSION);
  // One action a run; whatever else was given is not acted on.
  const Action action = ChosenAction(options);

  if (action == Action::kPrintVersion) {
    Ignore(WriteStdout(version + "\n"), "nowhere else to say it");
    return 0;
  }

  if (action == Action::kStoreProxy) {
    // A setting that was not stored must not look stored to an installer:
    // the failure is an error entry (on standard error), at error level so
    // that it cannot pass unnoticed, and the status says it.
    if (auto stored = proxy::StoreProxySetting(*options.proxy_uri); !stored) {
      LogError(stored.error().message());
      return 1;
    }
    return 0;
  }

  if (action == Action::kPass) return RunPassWorker(*options.pass_dir, version);

  auto location = install::GetInstallPath();
  if (!location) {
    LogFatal("error getting install path: " + location.error().message());
    return 1;
  }
  const std::string dir = location->dir;

  // The service would run this executable as LocalSystem: never from where
  // a user could change it. Refused before anything in the directory is read
  // or written, logs included.
  const Status home = CheckOwnHome(dir);
  if (action == Action::kControlService && options.service->action == ServiceAction::kInstall && !home) {
    Ignore(WriteStderr("the service is not installed: " + home.error().message() + "\n"), "nowhere else to say it");
    return 1;
  }

  // The installer runs -apiURL as LocalSystem: the configuration is written
  // only into a directory no user can change or redirect, held so until it
  // is written; else nothing at all is written there, logs included.
  Result<install::GuardedPath> config_home = install::GuardedPath();
  if (options.api_url) config_home = install::HoldGuardedDirectory(dir);
  if (!config_home) {
    Ignore(WriteStderr("the backend's address is not stored: " + config_home.error().message() + "\n"),
           "nowhere else to say it");
    return 1;
  }

  // A run of the service from a home that fails its guard logs on standard
  // error only; the supervisor says why before every pass it does not start.
  if (home || action != Action::kRunService) SetUpLogging(dir);
  LogInfo("Updater Version: " + version);

  if (action == Action::kWriteConfig) {
    // An installer's step: a failure must not look done.
    if (auto stored = StoreApiUrl(dir, *options.api_url); !stored) {
      LogError(stored.error().message());
      return 1;
    }
    LogInfo("The backend's address in " + JoinPath({dir, kConfigFileName}) + " is now " +
            net::MaskUserinfo(*options.api_url));
    return 0;
  }

  Supervisor supervisor(dir, {.version = version});
  auto host = service::CreateHost(ServiceConfig(), supervisor);
  if (!host) {
    LogFatal(host.error().message());
    return 1;
  }

  if (action == Action::kPrintStatus) {
    // A failed query (not installed, no access) prints 0.
    const auto state = (*host)->QueryState();
    const int number = state ? static_cast<int>(*state) : static_cast<int>(service::State::kUnknown);
    Ignore(WriteStdout(std::to_string(number) + "\n"), "nowhere else to say it");
    return 0;
  }

  if (action == Action::kControlService) {
    // Our own service first: a pass in progress ends at its safe point and
    // no later one starts, so the agent's stop below is not undone, nor
    // taken for a new release failing its health check. The agent's
    // failures never hold up the action on our own service, nor its
    // failure the agent's stop.
    const ServiceAction asked = options.service->action;
    const Status done = (*host)->Control(options.service->text);
    if (asked == ServiceAction::kStop || asked == ServiceAction::kUninstall) {
      if (!RunAgentCommand(dir, "stop")) LogWarning("Failed to stop korvex service");
    }
    if (asked == ServiceAction::kUninstall) {
      if (!RunAgentCommand(dir, "uninstall")) LogWarning("Failed to uninstall korvex service");
    }
    if (!done) {
      const std::vector<std::string> actions(service::kControlActions.begin(), service::kControlActions.end());
      LogInfo("Valid actions: " + QuoteList(actions) + "\n");
      LogFatal(done.error().message());
      return 1;
    }
    return 0;
  }

  if (auto ran = (*host)->Run(); !ran) LogError(ran.error().message());
  // A configuration the task could not use: status 1, so that the service
  // manager's failure action applies (the service still runs in its eyes).
  return supervisor.Failed() ? 1 : 0;
}

}  // namespace
}  // namespace korvex::updater

int main(int argc, char** argv) {
  korvex::RestrictLibrarySearch();
  // The one end of the process, with main's status. The log's tidy thread
  // may still run (see EndProcess), and so may the service dispatcher of a
  // service that ended by itself (service::Host::Run).
  korvex::EndProcess(korvex::updater::main(korvex::ProgramArguments(argc, argv)));
}
