// The release a pass works on: the backend's record after the local
// "version.json" overrides, the install directory and the agent's binary
// there. Made once per pass and never changed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "backend/metadata.h"
#include "base/error.h"
#include "install/install_dir.h"

namespace korvex::agent {

// The local override file "version.json" in the install directory.
using install::kCustomVersionsFileName;

// Its "korvex_service" member; keys (the field names) in any letter case,
// missing ones empty.
struct CustomServiceVersion {
  std::string base_download_path;  // a URL
  std::string version;
  std::string cluster;       // a path segment before the version
  std::string service_name;  // the binary's file name
};

struct CustomVersions {
  CustomServiceVersion service;  // "korvex_service"
};

// Decodes the first JSON value of the bytes into the override record.
[[nodiscard]] Result<CustomVersions> DecodeCustomVersions(std::string_view bytes);

// The longest version a release may have: more is no version, and it
// would be logged, reported and recorded on every pass.
inline constexpr std::size_t kMaxVersionLength = 64;

class AgentRelease {
 public:
  // Applies "version.json" found in `install_dir` to the record (a failure
  // there is logged as a warning and the record stays as given). Errors: a
  // filename or config_name that install::CheckAgentFileName refuses (they
  // name files that are written and run), and a version longer than
  // kMaxVersionLength.
  [[nodiscard]] static Result<AgentRelease> Make(backend::ComponentMetadata metadata, std::string install_dir);
  // The release the updater put in place, as its own records name it: the
  // same checks as Make, without "version.json".
  [[nodiscard]] static Result<AgentRelease> InPlace(backend::ComponentMetadata metadata, std::string install_dir);

  [[nodiscard]] const backend::ComponentMetadata& metadata() const { return metadata_; }
  [[nodiscard]] const std::string& version() const { return metadata_.version; }
  // Whether "version.json" chose the release rather than the backend.
  [[nodiscard]] bool overridden() const { return overridden_; }
  [[nodiscard]] const std::string& dir() const { return dir_; }
  // The agent's binary in dir().
  [[nodiscard]] const std::string& exec_path() const { return exec_path_; }
  // A file of the install directory.
  [[nodiscard]] std::string PathOf(std::string_view name) const;
  // Where the release's download waits until it is verified
  // (install::kStagingDirName in dir()).
  [[nodiscard]] std::string StagingDir() const;

 private:
  AgentRelease(backend::ComponentMetadata metadata, std::string dir, std::string exec_path, bool overridden)
      : metadata_(std::move(metadata)), dir_(std::move(dir)), exec_path_(std::move(exec_path)),
        overridden_(overridden) {}

  // Applies "version.json" in `dir`: the four download fields are
  // overwritten together, or on error none is. A missing file is no error.
  // Whether it applied.
  [[nodiscard]] static Result<bool> ApplyCustomVersions(const std::string& dir, backend::ComponentMetadata& metadata);

  backend::ComponentMetadata metadata_;
  std::string dir_;
  std::string exec_path_;
  bool overridden_ = false;
};

}  // namespace korvex::agent
