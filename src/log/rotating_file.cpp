#include "log/rotating_file.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <set>
#include <vector>

#include "base/path.h"
#include "base/process.h"
#include "log/diagnostics.h"
#include "log/local_time.h"

namespace korvex::log {
namespace {

constexpr std::string_view kCompressedSuffix = ".gz";
constexpr std::string_view kPartialMark = ".partial-";

// Turns of a write that find the file moved or moved it. Another writer
// that holds the lock entry after entry may fill and move several files
// while this one waits for the lock of each (a few entries to a file, or a
// scheduler that favours the other): each turn it lost is the other's
// progress, not a fault, so the bound only guards against a file at the
// path that never stays.
constexpr int kWriteTurns = 64;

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

// "log-TIME.txt" or "log-TIME.txt.gz" with a real time.
std::optional<Backup> ParseBackup(const NameParts& parts, std::string_view name) {
  const std::string prefix = parts.stem + "-";
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  Backup backup{std::string(name), "", false};
  if (rest.ends_with(kCompressedSuffix)) {
    rest.remove_suffix(kCompressedSuffix.size());
    backup.compressed = true;
  }
  if (!rest.ends_with(parts.ext)) return std::nullopt;
  rest.remove_suffix(parts.ext.size());
  if (!IsBackupTime(rest)) return std::nullopt;
  backup.time = std::string(rest);
  return backup;
}

// The process id in the name of a compression's partial file,
// "log-TIME.txt.gz.partial-PID-N"; nullopt for any other name.
std::optional<long long> PartialOwner(const NameParts& parts, std::string_view name) {
  const std::size_t mark = name.rfind(kPartialMark);
  if (mark == std::string_view::npos) return std::nullopt;
  const std::optional<Backup> target = ParseBackup(parts, name.substr(0, mark));
  if (!target || !target->compressed) return std::nullopt;
  const std::string_view rest = name.substr(mark + kPartialMark.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 10) return std::nullopt;
  long long pid = 0;
  for (const char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

struct Found {
  std::vector<Backup> backups;  // newest first
  std::vector<std::string> abandoned;  // partial files whose writer no longer runs
};

Found FindBackups(const NameParts& parts) {
  Found found;
  Result<std::vector<DirEntry>> entries = ListDirectory(parts.dir.empty() ? "." : parts.dir);
  if (!entries) return found;
  for (const DirEntry& entry : *entries) {
    if (!entry.regular) continue;
    if (std::optional<Backup> backup = ParseBackup(parts, entry.name)) {
      found.backups.push_back(std::move(*backup));
    } else if (std::optional<long long> owner = PartialOwner(parts, entry.name)) {
      // A compression cut short by its process's end (a worker ends with
      // _Exit) is nobody's; one whose process runs may be under way.
      if (*owner > std::numeric_limits<int>::max() || !ProcessRuns(static_cast<int>(*owner))) {
        found.abandoned.push_back(entry.name);
      }
    }
  }
  std::stable_sort(found.backups.begin(), found.backups.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });
  return found;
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
  // Two writers on one log (the service and its worker) may tidy at once:
  // each compresses into a name of its own and moves it into place only
  // when complete, so one's failure never removes the other's result. The
  // name carries the process id, so that a later tidy knows a partial file
  // whose process has died for abandoned.
  static std::atomic<unsigned> sequence{0};
  const std::string partial = target + std::string(kPartialMark) + std::to_string(CurrentProcessId()) + "-" +
                              std::to_string(sequence.fetch_add(1));
  Result<File> out = File::Open(partial, File::Mode::kCreate);
  if (!out) return Fail(out.error());
  Status done = Compress(*in, *out, source);
  out->Close();
  if (done) done = RenameReplacing(partial, target);
  if (!done) Ignore(RemoveFile(partial), "a part left behind is removed by the next tidy");
  return done;
}

RotatingFileWriter::RotatingFileWriter(RotatingFileOptions options) : options_(std::move(options)) {}

RotatingFileWriter::~RotatingFileWriter() {
  if (lost_ > 0) SayLost();
  // A tidy under way is finished first.
  if (tidy_thread_.joinable()) tidy_thread_.join();
}

std::chrono::system_clock::time_point RotatingFileWriter::Now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

// Every process that writes the log locks the file at the path for each
// entry, checks under the lock that it is still the one at the path (a
// rotation by another moves it away) and only then writes it whole or moves
// it aside. So no entry goes into a moved or deleted file, the size that
// decides a rotation is the real one, and of writers that find the same full
// file one moves it and the others follow it to the new one.
Status RotatingFileWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  Status written = WriteEntry(bytes);
  if (!written) {
    // Never dropped unsaid: the first loss is told at once, the count when
    // an entry lands again.
    if (lost_++ == 0) {
      WriteDiagnostic("a log entry could not be written to " + options_.filename + ": " +
                      written.error().message() + "; entries are counted until one can be");
    }
    return written;
  }
  if (lost_ > 0) {
    SayLost();
    lost_ = 0;
  }
  return written;
}

Status RotatingFileWriter::WriteEntry(std::string_view bytes) {
  const auto length = static_cast<std::int64_t>(bytes.size());
  if (length > options_.max_size) {
    return Fail("write length " + std::to_string(length) + " exceeds maximum file size " +
                std::to_string(options_.max_size));
  }
  for (int turn = 0; turn < kWriteTurns; ++turn) {
    if (!file_) {
      if (Status opened = Open(); !opened) return opened;
    }
    Result<std::optional<std::int64_t>> size = LockIfCurrent();
    if (!size) {
      file_.reset();
      return Fail(size.error());
    }
    if (!*size) {
      file_.reset();
      continue;
    }
    const bool first = !used_;
    if (first) {
      used_ = true;
      RequestTidy();
    }
    // On first use the file may not even reach the maximum; later only passing it rotates.
    const bool full = first ? **size > 0 && **size + length >= options_.max_size
                            : **size + length > options_.max_size;
    if (!full) {
      stuck_ = false;  // moved aside since, by whichever writer
      Status written = file_->Write(bytes);
      file_->Unlock();
      return written;
    }
    Status moved = RenameReplacing(options_.filename, FreeBackupName());
    if (moved) {
      stuck_ = false;
      file_.reset();  // unlocks: others waiting find it moved
      RequestTidy();
      continue;
    }
    // Held open without delete sharing, say: the entries go on into the full
    // file, up to a bound, and each tries the move again.
    const std::int64_t limit = OverflowLimit();
    if (!stuck_) {
      stuck_ = true;
      WriteDiagnostic("cannot move the full log " + options_.filename + " aside: " + moved.error().message() +
                      "; writing on past its size, up to " + std::to_string(limit) +
                      " bytes, and trying again with each entry");
    }
    if (**size + length > limit) {
      file_->Unlock();
      return Fail(Error::Wrap("log file " + options_.filename + " is full and cannot be moved aside", moved.error()));
    }
    Status written = file_->Write(bytes);
    file_->Unlock();
    return written;
  }
  return Fail("log file " + options_.filename + " keeps being replaced");
}

void RotatingFileWriter::SayLost() const {
  WriteDiagnostic(std::to_string(lost_) + (lost_ == 1 ? " log entry" : " log entries") + " could not be written to " +
                  options_.filename);
}

std::int64_t RotatingFileWriter::OverflowLimit() const {
  const std::int64_t max = options_.max_size;
  return max > std::numeric_limits<std::int64_t>::max() / 2 ? std::numeric_limits<std::int64_t>::max() : 2 * max;
}

// Rotations in one millisecond (by several processes, or of a tiny maximum)
// would replace each other's backup: a later one takes the next free
// millisecond. A rotation holds the lock of the file at the path, so no
// other picks a name meanwhile, and the tidy makes no plain backup names.
std::string RotatingFileWriter::FreeBackupName() const {
  auto when = Now();
  for (int tries = 0; tries < 1000; ++tries, when += std::chrono::milliseconds(1)) {
    std::string name = BackupName(options_.filename, when);
    Result<std::optional<FileIdAndSize>> plain = IdentifyPath(name);
    Result<std::optional<FileIdAndSize>> packed = IdentifyPath(name + std::string(kCompressedSuffix));
    // A name that cannot even be looked at (too long, say) is no better a
    // millisecond later: the rename says what is wrong with it.
    if (!plain || !packed) return name;
    if (!*plain && !*packed) return name;
  }
  return BackupName(options_.filename, Now());
}

Result<std::optional<std::int64_t>> RotatingFileWriter::LockIfCurrent() {
  if (Status locked = file_->Lock(); !locked) return Fail(locked.error());
  // The size at the path is the real one: other processes' entries count.
  Result<std::optional<FileIdAndSize>> there = IdentifyPath(options_.filename);
  if (there && *there && (*there)->id == file_id_) return (*there)->size;
  file_->Unlock();
  if (!there) return Fail(Error::Wrap("error getting log file info", there.error()));
  return std::nullopt;
}

Status RotatingFileWriter::Open() {
  const std::string dir = SplitPath(options_.filename).first;
  if (Status made = MakeDirectories(dir); !made) {
    return Fail(Error::Wrap("can't make directories for new logfile", made.error()));
  }
  Result<File> file = File::Open(options_.filename, File::Mode::kAppend);
  if (!file) {
    // A file that cannot be opened for appending is moved aside rather than
    // leaving the log without a file.
    Result<std::optional<FileIdAndSize>> there = IdentifyPath(options_.filename);
    if (there && *there) {
      if (Status moved = RenameReplacing(options_.filename, FreeBackupName()); !moved) {
        return Fail(Error::Wrap("can't rename log file", moved.error()));
      }
      RequestTidy();
    }
    file = File::Open(options_.filename, File::Mode::kAppend);
    if (!file) return Fail(Error::Wrap("can't open new logfile", file.error()));
  }
  // A file keeps its identity when moved: asked once, not for every entry
  // (under Wine the question costs milliseconds).
  Result<FileIdAndSize> id = file->Identify();
  if (!id) return Fail(Error::Wrap("error getting log file info", id.error()));
  file_ = std::move(*file);
  file_id_ = id->id;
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
  const Found found = FindBackups(parts);
  for (const std::string& name : found.abandoned) Ignore(RemoveFile(JoinPath({parts.dir, name})), "tried again by the next tidy");
  std::set<std::string> seen;  // uncompressed names, newest first
  for (const Backup& backup : found.backups) {
    const std::string path = JoinPath({parts.dir, backup.name});
    std::string plain = backup.name;
    if (backup.compressed) plain.resize(plain.size() - kCompressedSuffix.size());
    seen.insert(plain);
    const bool too_many = options_.max_backups > 0 && static_cast<int>(seen.size()) > options_.max_backups;
    if (too_many || backup.time < cutoff) {
      Ignore(RemoveFile(path), "tried again by the next tidy");
    } else if (!backup.compressed) {
      // Also when a ".gz" of it exists: that one is a leftover of a compression cut short.
      if (GzipFile(path, path + std::string(kCompressedSuffix))) {
        Ignore(RemoveFile(path), "tried again by the next tidy");
      }
    }
  }
}

}  // namespace korvex::log
