// Control of a copy of the fake agent program (tests/fake_agent): its state
// file and its journal. The copy lives in a directory of the test's choosing
// under the name the code under test expects, such as "ko-service.exe".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/path.h"

namespace korvex::testing {

class FakeAgent {
 public:
  // The fake agent's executable with settings baked in after its last bytes
  // (version, fail, hang, hang_once, hang_once_after, status_output,
  // exit_code): what a test backend serves as an agent binary. They win over
  // the state file of the copy that runs. A failure fails the test.
  [[nodiscard]] static std::string BinaryWith(const std::vector<std::pair<std::string, std::string>>& settings);

  // Copies the built fake agent to dir/file_name. A failure fails the test.
  FakeAgent(std::string_view dir, std::string_view file_name);

  // The copy at dir/file_name that the code under test put there, observed
  // as it is.
  [[nodiscard]] static FakeAgent InstalledAt(std::string_view dir, std::string_view file_name);

  // Full path of the copy.
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::string& dir() const { return dir_; }

  // Sets one key of the state file (version, installed, running,
  // status_output, fail, hang, hang_once, hang_once_after, record_runs,
  // exit_code); the file is replaced whole.
  void SetState(std::string_view key, std::string_view value);
  // One key of the state file; "" when unset.
  [[nodiscard]] std::string State(std::string_view key) const;

  // The calls so far, one line each ("-service stop"), oldest first.
  [[nodiscard]] std::vector<std::string> Journal() const;
  void ClearJournal();

  // Runs the copy with the arguments, collecting its standard output.
  struct Outcome {
    Result<int> status;
    std::string output;
  };
  [[nodiscard]] Outcome Run(std::vector<std::string> args, std::string working_dir = {}) const;

 private:
  struct Observe {};
  FakeAgent(std::string_view dir, std::string_view file_name, Observe)
      : dir_(dir), path_(JoinPath({dir, file_name})) {}

  std::string dir_;
  std::string path_;
};

// Records the binary `file_name` in the install directory `dir` in the
// updater's state file as the one the updater installed (keeping the rest
// of the file), as on a host this updater set up. False on failure.
[[nodiscard]] bool RecordAsInstalled(std::string_view dir, std::string_view file_name);

// The agent of `version` as the updater leaves it: its binary at
// agent.path(), registered and running, recorded as installed. The
// binary's bytes; a failure fails the test.
std::string InstallRecordedAgent(FakeAgent& agent, std::string_view version);

}  // namespace korvex::testing
