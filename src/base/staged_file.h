// A file written under a staging name beside its target and moved onto the
// target only when whole and on the disk. A crash or a failure at any moment
// leaves the old target or the new one, never a part of the new one under
// the target's name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_io.h"

namespace korvex {

// The staging name of every file written this way: such a file is never used
// as what its target is, and the next write of the target starts it over.
inline constexpr std::string_view kStagingSuffix = ".partial";

class StagedFile {
 public:
  // Creates, or empties, TARGET + kStagingSuffix; with `staging_dir`, the
  // file of that name (the target's own name and the suffix) in that folder
  // instead, which must be on the target's volume.
  [[nodiscard]] static Result<StagedFile> Create(std::string target, std::string_view staging_dir = {});
  // A finished file that already lies at `finished` (one KeepAt left
  // there), on the target's volume: Commit moves it onto `target` and
  // dropping it removes it, as for a file Create made and Finish closed.
  [[nodiscard]] static StagedFile Adopt(std::string target, std::string finished);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // Removes the staging file unless it was committed.
  ~StagedFile();

  [[nodiscard]] Status Write(std::string_view bytes);
  // Puts the bytes on the disk and closes the file; it stays under its
  // staging name, where it can be read back and checked.
  [[nodiscard]] Status Finish();
  // Finishes the file if needed and moves it onto the target.
  [[nodiscard]] Status Commit();
  // Finishes the file if needed and moves it to `path`, on the same volume,
  // instead of onto the target, which stays as it was; the file is no longer
  // this object's to remove. A `path` that is the staging name leaves the
  // file where it is. For a file kept for a later commit (Adopt).
  [[nodiscard]] Status KeepAt(const std::string& path);

  [[nodiscard]] const std::string& target() const { return target_; }
  [[nodiscard]] const std::string& staging() const { return staging_; }

 private:
  StagedFile(std::string target, std::string staging, std::optional<File> file);
  void Discard();

  std::string target_;
  std::string staging_;
  // Writeback is started every this many bytes written.
  static constexpr std::uint64_t kWritebackStep = 8 * 1024 * 1024;

  std::optional<File> file_;  // open until finished
  std::uint64_t written_ = 0;
  std::uint64_t handed_to_disk_ = 0;  // written_ when writeback was last started
  bool owned_ = false;        // the staging file exists and is ours to remove
};

}  // namespace korvex
