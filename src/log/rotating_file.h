// A log file that is moved aside when it would grow past a maximum size.
// Old files are named after the local time of their rotation
// ("log-YYYY-MM-DDThh-mm-ss.mmm.txt" beside "log.txt"); a background thread
// keeps the newest few, drops those past an age and compresses the rest
// with gzip.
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
  // Closes the file; waits for a running tidy to finish.
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Opens the file on first use, rotating first when the existing file
  // plus these bytes would reach the maximum; later rotates when the bytes
  // would take the file past it. A write longer than the maximum fails.
  Status Write(std::string_view bytes) override;

  // Returns once the background tidy has nothing left to do.
  void WaitForTidy();

 private:
  Status OpenExistingOrNew(std::int64_t length);
  Status OpenNew();
  Status Rotate();
  std::chrono::system_clock::time_point Now() const;

  void RequestTidy();
  void TidyLoop();
  void Tidy();

  const RotatingFileOptions options_;

  std::mutex mutex_;  // guards file_ and size_
  std::optional<File> file_;
  std::int64_t size_ = 0;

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

// Writes the gzip form of `source` to `target`, replacing it. On failure the
// partial target is removed; the source is never touched.
[[nodiscard]] Status GzipFile(const std::string& source, const std::string& target);

}  // namespace korvex::log
