#include "log/rotating_file.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <vector>

#include "base/path.h"
#include "log/local_time.h"

namespace korvex::log {
namespace {

constexpr std::string_view kCompressedSuffix = ".gz";

struct NameParts {
  std::string dir;
  std::string stem;  // "log"
  std::string ext;   // ".txt"
};

NameParts Split(const std::string& filename) {
  auto [dir, base] = SplitPath(filename);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string::npos) return {dir, base, ""};
  return {dir, base.substr(0, dot), base.substr(dot)};
}

bool Digits(std::string_view s, std::size_t from, std::size_t count, int& value) {
  value = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DDThh-mm-ss.mmm" with a real date and time.
bool IsBackupTime(std::string_view s) {
  if (s.size() != 23 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' || s[16] != '-' ||
      s[19] != '.') {
    return false;
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0;
  if (!Digits(s, 0, 4, year) || !Digits(s, 5, 2, month) || !Digits(s, 8, 2, day) || !Digits(s, 11, 2, hour) ||
      !Digits(s, 14, 2, minute) || !Digits(s, 17, 2, second) || !Digits(s, 20, 3, milli)) {
    return false;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return !(month == 2 && day == 29 && !leap);
}

struct Backup {
  std::string name;  // as found, ".gz" included
  std::string time;  // the name's time text, which sorts as the time does
  bool compressed = false;
};

std::vector<Backup> FindBackups(const NameParts& parts) {
  std::vector<Backup> backups;
  Result<std::vector<DirEntry>> entries = ListDirectory(parts.dir.empty() ? "." : parts.dir);
  if (!entries) return backups;
  const std::string prefix = parts.stem + "-";
  for (const DirEntry& entry : *entries) {
    if (!entry.regular || !entry.name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(entry.name).substr(prefix.size());
    Backup backup{entry.name, "", false};
    if (rest.ends_with(kCompressedSuffix)) {
      rest.remove_suffix(kCompressedSuffix.size());
      backup.compressed = true;
    }
    if (!rest.ends_with(parts.ext)) continue;
    rest.remove_suffix(parts.ext.size());
    if (!IsBackupTime(rest)) continue;
    backup.time = std::string(rest);
    backups.push_back(std::move(backup));
  }
  std::stable_sort(backups.begin(), backups.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });
  return backups;
}

// Ends the deflate stream on every path.
struct Deflater {
  z_stream stream{};
  bool ready = false;
  Deflater() {
    ready = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16 /* gzip wrapper */, 8,
                         Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

Status Compress(File& in, File& out, const std::string& source) {
  Deflater deflater;
  if (!deflater.ready) return Fail("gzip " + source + ": cannot start compression");
  z_stream& zs = deflater.stream;
  std::vector<char> input(64 * 1024);
  std::vector<char> output(64 * 1024);
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    Result<std::size_t> n = in.Read(input.data(), input.size());
    if (!n) return Fail(n.error());
    flush = *n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = reinterpret_cast<Bytef*>(input.data());
    zs.avail_in = static_cast<uInt>(*n);
    do {
      zs.next_out = reinterpret_cast<Bytef*>(output.data());
      zs.avail_out = static_cast<uInt>(output.size());
      const int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return Fail("gzip " + source + ": compression failed");
      const std::size_t produced = output.size() - zs.avail_out;
      if (Status written = out.Write(std::string_view(output.data(), produced)); !written) return written;
    } while (zs.avail_out == 0);
  }
  return {};
}

}  // namespace

std::string BackupName(const std::string& filename, std::chrono::system_clock::time_point when) {
  const NameParts parts = Split(filename);
  return JoinPath({parts.dir, parts.stem + "-" + FormatBackupTime(ToLocal(when)) + parts.ext});
}

Status GzipFile(const std::string& source, const std::string& target) {
  Result<File> in = File::Open(source, File::Mode::kRead);
  if (!in) return Fail(in.error());
  // Two writers on one log (the service and a command-line run) may tidy at
  // once: each compresses into a name of its own and moves it into place
  // only when complete, so one's failure never removes the other's result.
  static std::atomic<unsigned> sequence{0};
  const std::string partial = target + ".partial-" + std::to_string(std::random_device{}()) + "-" +
                              std::to_string(sequence.fetch_add(1));
  Result<File> out = File::Open(partial, File::Mode::kCreate);
  if (!out) return Fail(out.error());
  Status done = Compress(*in, *out, source);
  out->Close();
  if (done) done = RenameReplacing(partial, target);
  if (!done) (void)RemoveFile(partial);
  return done;
}

RotatingFileWriter::RotatingFileWriter(RotatingFileOptions options) : options_(std::move(options)) {}

RotatingFileWriter::~RotatingFileWriter() {
  // A tidy under way is finished first.
  if (tidy_thread_.joinable()) tidy_thread_.join();
}

std::chrono::system_clock::time_point RotatingFileWriter::Now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

Status RotatingFileWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  const auto length = static_cast<std::int64_t>(bytes.size());
  if (length > options_.max_size) {
    return Fail("write length " + std::to_string(length) + " exceeds maximum file size " +
                std::to_string(options_.max_size));
  }
  if (!file_) {
    if (Status opened = OpenExistingOrNew(length); !opened) return opened;
  }
  if (size_ + length > options_.max_size) {
    if (Status rotated = Rotate(); !rotated) return rotated;
  }
  Status written = file_->Write(bytes);
  if (written) size_ += length;
  return written;
}

Status RotatingFileWriter::OpenExistingOrNew(std::int64_t length) {
  RequestTidy();
  Result<FileStat> stat = StatPath(options_.filename);
  if (!stat) return Fail("error getting log file info: " + stat.error().message());
  if (!stat->exists) return OpenNew();
  if (stat->size + length >= options_.max_size) return Rotate();
  Result<File> file = File::Open(options_.filename, File::Mode::kAppend);
  // A file that cannot be opened for appending is moved aside rather than
  // leaving the log without a file.
  if (!file) return OpenNew();
  file_ = std::move(*file);
  size_ = stat->size;
  return {};
}

Status RotatingFileWriter::OpenNew() {
  const std::string dir = SplitPath(options_.filename).first;
  if (Status made = MakeDirectories(dir); !made) {
    return Fail("can't make directories for new logfile: " + made.error().message());
  }
  Result<FileStat> stat = StatPath(options_.filename);
  if (stat && stat->exists) {
    if (Status moved = RenameReplacing(options_.filename, BackupName(options_.filename, Now())); !moved) {
      return Fail("can't rename log file: " + moved.error().message());
    }
  }
  Result<File> file = File::Open(options_.filename, File::Mode::kCreate);
  if (!file) return Fail("can't open new logfile: " + file.error().message());
  file_ = std::move(*file);
  size_ = 0;
  return {};
}

Status RotatingFileWriter::Rotate() {
  file_.reset();
  if (Status opened = OpenNew(); !opened) return opened;
  RequestTidy();
  return {};
}

void RotatingFileWriter::RequestTidy() {
  std::lock_guard lock(tidy_mutex_);
  tidy_pending_ = true;
  if (tidy_alive_) return;  // the running loop takes it on before it ends
  // A thread only while there is tidying to do: an idle service keeps none
  // (under Wine each thread holds a megabyte). The last one has ended or is
  // ending, and needs the lock no more.
  if (tidy_thread_.joinable()) tidy_thread_.join();
  tidy_alive_ = true;
  tidy_thread_ = std::thread([this] { TidyLoop(); });
}

void RotatingFileWriter::WaitForTidy() {
  std::unique_lock lock(tidy_mutex_);
  tidy_cv_.wait(lock, [this] { return !tidy_pending_ && !tidy_running_; });
}

void RotatingFileWriter::TidyLoop() {
  std::unique_lock lock(tidy_mutex_);
  while (tidy_pending_) {
    tidy_pending_ = false;
    tidy_running_ = true;
    lock.unlock();
    Tidy();
    lock.lock();
    tidy_running_ = false;
    tidy_cv_.notify_all();
  }
  tidy_alive_ = false;
}

// Failures are ignored: an old file that cannot be removed or compressed
// now is tried again at the next rotation.
void RotatingFileWriter::Tidy() {
  const NameParts parts = Split(options_.filename);
  const std::string cutoff =
      options_.max_age.count() > 0 ? FormatBackupTime(ToLocal(Now() - options_.max_age)) : std::string();
  std::set<std::string> seen;  // uncompressed names, newest first
  for (const Backup& backup : FindBackups(parts)) {
    const std::string path = JoinPath({parts.dir, backup.name});
    std::string plain = backup.name;
    if (backup.compressed) plain.resize(plain.size() - kCompressedSuffix.size());
    seen.insert(plain);
    const bool too_many = options_.max_backups > 0 && static_cast<int>(seen.size()) > options_.max_backups;
    if (too_many || backup.time < cutoff) {
      (void)RemoveFile(path);
    } else if (!backup.compressed) {
      // Also when a ".gz" of it exists: that one is a leftover of a compression cut short.
      if (GzipFile(path, path + std::string(kCompressedSuffix))) (void)RemoveFile(path);
    }
  }
}

}  // namespace korvex::log
