// A log file that is moved aside when it would grow past a maximum size.
// Old files are named after the local time of their rotation
// ("log-YYYY-MM-DDThh-mm-ss.mmm.txt" beside "log.txt"); a background thread
// keeps the newest few, drops those past an age and compresses the rest
// with gzip. Several processes may write one log: each write lands whole in
// the file at the path, whichever of them rotated it last.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/file_io.h"
#include "log/logger.h"

namespace korvex::log {

inline constexpr std::int64_t kDefaultMaxLogSize = 25 * 1024 * 1024;

struct RotatingFileOptions {
  std::string filename;  // the current log file; its directory is made on the first write
  std::int64_t max_size = kDefaultMaxLogSize;
  int max_backups = 3;  // a file and its compressed form count as one
  std::chrono::hours max_age{24 * 30};
  // The clock for backup names and the age limit; empty: the system clock.
  // Called from the background thread too.
  std::function<std::chrono::system_clock::time_point()> now;
};

class RotatingFileWriter final : public Writer {
 public:
  explicit RotatingFileWriter(RotatingFileOptions options);
  // Closes the file, says how many entries were not written if any were
  // lost since the last that was; waits for a running tidy to finish.
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends the bytes in one write to the file now at the path, opening or
  // making it (and its directories) as needed. On first use it rotates
  // first when the file plus these bytes would reach the maximum; later
  // when the bytes would take the file, as others have grown it too, past
  // it. A write longer than the maximum fails.
  // A full file that cannot be moved aside (another process holds it
  // without delete sharing) is written on, up to twice the maximum, and
  // each later write tries the move again; the failure is said once on the
  // diagnostic stream. An entry that cannot be written is counted: the
  // first one is said at once, the count when a write succeeds again.
  Status Write(std::string_view bytes) override;

  // Returns once the background tidy has nothing left to do.
  void WaitForTidy();

 private:
  // Write's work, under mutex_; its failures are Write's to count.
  Status WriteEntry(std::string_view bytes);
  // How far a file that cannot be moved aside is written on.
  std::int64_t OverflowLimit() const;
  // Says how many entries were not written (lost_).
  void SayLost() const;
  // Opens the file at the path into file_, made when missing.
  Status Open();
  // Locks file_ and gives its size when it is still the file at the path;
  // nullopt, unlocked, when it was moved or replaced.
  Result<std::optional<std::int64_t>> LockIfCurrent();
  std::chrono::system_clock::time_point Now() const;
  // The backup name for a rotation now that names no backup yet.
  std::string FreeBackupName() const;

  void RequestTidy();
  void TidyLoop();
  void Tidy();

  const RotatingFileOptions options_;

  std::mutex mutex_;  // guards file_, file_id_, used_, stuck_ and lost_
  std::optional<File> file_;  // the file last found at the path
  FileId file_id_;            // file_'s
  bool used_ = false;         // a write has found the file
  bool stuck_ = false;        // the full file could not be moved aside, and that was said
  std::int64_t lost_ = 0;     // entries not written since the last one that was

  std::mutex tidy_mutex_;
  std::condition_variable tidy_cv_;
  bool tidy_pending_ = false;
  bool tidy_running_ = false;
  bool tidy_alive_ = false;  // tidy_thread_ runs its loop
  std::thread tidy_thread_;  // started on a request when none runs; ends when idle
};

// The backup name for a rotation at `when` (local time): "dir/log.txt"
// becomes "dir/log-YYYY-MM-DDThh-mm-ss.mmm.txt".
[[nodiscard]] std::string BackupName(const std::string& filename, std::chrono::system_clock::time_point when);

// Writes the gzip form of `source` to `target`, replacing it, through
// "TARGET.partial-PID-N" (PID this process's id). On failure the partial
// target is removed; the source is never touched. A partial file whose
// process died is removed by the next tidy.
[[nodiscard]] Status GzipFile(const std::string& source, const std::string& target);

}  // namespace korvex::log
