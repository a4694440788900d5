// The managed agent "korvex-service" as the updater drives it: always
// through the agent's own command line. The update task is its only user;
// the pass's stop token, asked from another thread, kills the command in
// flight and refuses every later one, except under a StopShield.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/release.h"
#include "agent/version_probe.h"
#include "base/error.h"
#include "base/process.h"

namespace korvex::agent {

// How long "-status" may run before it is killed.
inline constexpr std::chrono::milliseconds kStatusQueryLimit{60'000};
// How long a "-service" command may run before its tree is killed: one that
// hangs must not hold every later pass.
inline constexpr std::chrono::milliseconds kControlLimit = std::chrono::minutes{10};

// "korvex-service's binary PATH was changed since it was installed: its
// SHA-256 is ACTUAL, the updater installed INSTALLED".
[[nodiscard]] Error ChangedBinaryError(std::string_view path, std::string_view actual, std::string_view installed);

class AgentCommandLine {
 public:
  // The agent of one release: its binary in its install directory, run with
  // that directory as its working directory. `release` outlives this.
  // `stop`: the pass's; once it is asked, the command in flight is killed
  // with its tree and no later one starts, since it would outlive the
  // stopping process. `shielded_stop`: what ends a command under a
  // StopShield after all, once the pass cannot wait for it any longer.
  explicit AgentCommandLine(const AgentRelease& release, std::stop_token stop = {},
                            std::stop_token shielded_stop = {})
      : release_(release), stop_(std::move(stop)), shielded_stop_(std::move(shielded_stop)) {}

  [[nodiscard]] const std::string& dir() const { return release_.dir(); }
  [[nodiscard]] const std::string& exec_path() const { return release_.exec_path(); }
  // The "-service" commands run in the caller's working directory instead
  // (the command line's stop and uninstall of the agent).
  void RunInCallersDirectory() { in_callers_directory_ = true; }

  // From now on the binary runs only while its bytes have this SHA-256
  // (lower-case hexadecimal): the binary the updater put in place. Every
  // command and query first reads it; other bytes are not run ("…was
  // changed since it was installed…"). None: whatever is there runs.
  void Expect(std::optional<std::string> sha256) { expected_ = std::move(sha256); }
  [[nodiscard]] const std::optional<std::string>& expected() const { return expected_; }
  // Nothing when the binary may run: no expectation, no binary (the command
  // then fails by itself), or the expected bytes.
  [[nodiscard]] Status CheckExpected() const;

  // Runs the agent with "-service" and the action in dir(), its standard
  // streams on the null device, and waits for it up to kControlLimit; then
  // its tree is killed and the error says "korvex service command
  // \"-service ACTION\" did not end within 600s and was killed". After a
  // stop it is not run ("... not run: the updater is stopping"); one in
  // flight is killed ("... was stopped and killed", IsCancelled()); neither
  // while a StopShield lives.
  [[nodiscard]] Status Control(std::string_view action);
  // For tests: another limit than kControlLimit.
  void set_control_limit(std::chrono::milliseconds limit) { control_limit_ = limit; }
  [[nodiscard]] Status Start() { return Control("start"); }
  [[nodiscard]] Status Stop() { return Control("stop"); }
  // Stop (result ignored), then uninstall; the uninstall's result.
  [[nodiscard]] Status Unregister();
  // Unregister (result ignored), then install; the install's result.
  [[nodiscard]] Status Register();
  // Whether "-status" printed "1" (as CleanAgentOutput reads it; anything
  // else is not running). A query that cannot run, fails, outlives
  // kStatusQueryLimit or is cut by the stop is an error ("error reading
  // korvex-service status: " and the reason): the agent's state is then
  // unknown, which is not the same as stopped.
  [[nodiscard]] Result<bool> IsRunning();
  // The installed binary's own "-version", under the stop, as the probe of
  // a fetched release reads it (CleanAgentOutput); empty when there is none.
  [[nodiscard]] Result<std::string> InstalledVersion() const;

  // The pass's stop, for the steps that wait between the agent's commands.
  [[nodiscard]] const std::stop_token& stop_token() const { return stop_; }

  // While one lives, a stop of the pass neither refuses nor kills a
  // "-service" command: the steps that bring an agent back up after the
  // running one was stopped (the new one, or the old one again) run to
  // their end, each within its own limit, unless the shielded stop comes
  // first. Queries still end at the stop.
  class [[nodiscard]] StopShield {
   public:
    explicit StopShield(AgentCommandLine& agent) : agent_(&agent) { ++agent_->shields_; }
    ~StopShield() { --agent_->shields_; }
    StopShield(const StopShield&) = delete;
    StopShield& operator=(const StopShield&) = delete;

   private:
    AgentCommandLine* agent_;
  };
  [[nodiscard]] StopShield ShieldFromStop() { return StopShield(*this); }

 private:
  // How a run of the binary went: refused before it started (the stop, the
  // guard, the bytes), not started, or waited for (its exit status, or why
  // the wait failed).
  enum class Stage { kRefused, kNotStarted, kWaited };
  struct Ran {
    Stage stage = Stage::kRefused;
    Result<int> status = 0;
  };
  // The one way the binary runs: never after `stop`; the install directory
  // checked by the guard and held so until the run ended; the bytes the
  // expected ones; then started and waited for up to `limit`, killed with
  // its tree at the limit or the stop. `name` stands for the program in the
  // wait's texts.
  [[nodiscard]] Ran Run(Command& command, std::chrono::milliseconds limit, std::string_view name,
                        const std::stop_token& stop) const;

  const AgentRelease& release_;
  bool in_callers_directory_ = false;
  std::chrono::milliseconds control_limit_ = kControlLimit;
  std::stop_token stop_;
  std::stop_token shielded_stop_;
  int shields_ = 0;  // StopShields alive: the update task only
  std::optional<std::string> expected_;
};

}  // namespace korvex::agent
