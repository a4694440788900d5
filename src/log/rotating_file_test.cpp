#include "log/rotating_file.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/path.h"
#include "base/process.h"
#include "base/utf8_path.h"
#include "log/diagnostics.h"
#include "log/local_time.h"
#include "support/binary_path.h"
#include "support/gzip.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace korvex::log {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::ReadWholeFile;
using testing::TempDir;
using testing::WriteWholeFile;

// A settable "now", read from the writer's background thread too.
class FakeClock {
 public:
  explicit FakeClock(system_clock::time_point start) : ms_(Ms(start)) {}
  system_clock::time_point Now() const { return system_clock::time_point(std::chrono::milliseconds(ms_.load())); }
  void Set(system_clock::time_point t) { ms_ = Ms(t); }
  void Advance(std::chrono::milliseconds d) { ms_ += d.count(); }

 private:
  static long long Ms(system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }
  std::atomic<long long> ms_;
};

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(PathFromUtf8(dir), ec)) {
    names.push_back(Utf8FromPath(entry.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> Gunzip(const std::string& path) {
  const std::optional<std::string> packed = ReadWholeFile(path);
  if (!packed) return std::nullopt;
  return testing::Gunzip(*packed);
}

class RotatingFileTest : public ::testing::Test {
 protected:
  RotatingFileOptions Options(std::int64_t max_size) {
    RotatingFileOptions options;
    options.filename = file_;
    options.max_size = max_size;
    options.now = [this] { return clock_.Now(); };
    return options;
  }
  std::string Backup(system_clock::time_point t) const {
    return "log-" + FormatBackupTime(ToLocal(t)) + ".txt";
  }

  TempDir temp_;
  std::string dir_ = JoinPath({temp_.path(), "logs", "updater"});
  std::string file_ = JoinPath({dir_, "log.txt"});
  const system_clock::time_point start_ = system_clock::time_point(1756218573123ms);
  FakeClock clock_{start_};
};

TEST_F(RotatingFileTest, CreatesDirectoriesThenAppendsToExistingFile) {
  {
    RotatingFileWriter writer(Options(100));
    ASSERT_TRUE(writer.Write("one\n"));
    writer.WaitForTidy();
  }
  RotatingFileWriter writer(Options(100));
  ASSERT_TRUE(writer.Write("two\n"));
  writer.WaitForTidy();
  EXPECT_EQ(ReadWholeFile(file_), "one\ntwo\n");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"log.txt"});
}

// On first use the existing size plus the write may not reach the maximum.
TEST_F(RotatingFileTest, FirstOpenRotatesWhenLimitWouldBeReached) {
  struct Case {
    std::string existing;
    bool rotates;
  };
  const Case cases[] = {{"123456", true}, {"12345", false}, {"1234567890", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing);
    std::filesystem::remove_all(PathFromUtf8(dir_));
    std::filesystem::create_directories(PathFromUtf8(dir_));
    ASSERT_TRUE(WriteWholeFile(file_, c.existing));
    RotatingFileWriter writer(Options(10));
    ASSERT_TRUE(writer.Write("abcd"));
    writer.WaitForTidy();
    if (c.rotates) {
      EXPECT_EQ(ReadWholeFile(file_), "abcd");
      EXPECT_EQ(Gunzip(JoinPath({dir_, Backup(start_) + ".gz"})), c.existing);
    } else {
      EXPECT_EQ(ReadWholeFile(file_), c.existing + "abcd");
      EXPECT_EQ(Names(dir_), std::vector<std::string>{"log.txt"});
    }
  }
}

// Later writes may fill the file exactly; only passing the maximum rotates.
TEST_F(RotatingFileTest, LaterWritesRotateOnlyPastMaximum) {
  RotatingFileWriter writer(Options(10));
  ASSERT_TRUE(writer.Write("12345"));
  ASSERT_TRUE(writer.Write("67890"));
  writer.WaitForTidy();
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"log.txt"});
  ASSERT_TRUE(writer.Write("x"));
  writer.WaitForTidy();
  const std::string backup = Backup(start_) + ".gz";
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{backup, "log.txt"}));
  EXPECT_EQ(Gunzip(JoinPath({dir_, backup})), "1234567890");
  EXPECT_EQ(ReadWholeFile(file_), "x");
}

TEST_F(RotatingFileTest, RefusesWriteLongerThanMaximum) {
  RotatingFileWriter writer(Options(10));
  const Status written = writer.Write("12345678901");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "write length 11 exceeds maximum file size 10");
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(file_)));
  EXPECT_TRUE(writer.Write("1234567890"));
}

TEST_F(RotatingFileTest, KeepsTheThreeNewestBackups) {
  RotatingFileWriter writer(Options(4));
  std::vector<system_clock::time_point> rotations;
  ASSERT_TRUE(writer.Write("e0"));
  for (int i = 1; i <= 4; ++i) {
    clock_.Advance(1500ms);  // names differ in seconds and milliseconds
    rotations.push_back(clock_.Now());
    ASSERT_TRUE(writer.Write("e" + std::to_string(i) + "xx"));
    writer.WaitForTidy();
  }
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{Backup(rotations[1]) + ".gz", Backup(rotations[2]) + ".gz",
                                                   Backup(rotations[3]) + ".gz", "log.txt"}));
  EXPECT_EQ(Gunzip(JoinPath({dir_, Backup(rotations[1]) + ".gz"})), "e1xx");
  EXPECT_EQ(ReadWholeFile(file_), "e4xx");
}

TEST_F(RotatingFileTest, TidyRemovesOldBackupsAndLeavesOtherFiles) {
  std::filesystem::create_directories(PathFromUtf8(dir_));
  const std::string too_old = Backup(start_ - 24h * 31);
  const std::string young = Backup(start_ - 24h * 29) + ".gz";
  for (const std::string& name : {too_old, young, std::string("log-yesterday.txt"),
                                  std::string("log-2025-02-30T00-00-00.000.txt"), std::string("other.txt")}) {
    ASSERT_TRUE(WriteWholeFile(JoinPath({dir_, name}), "old"));
  }
  RotatingFileWriter writer(Options(100));
  ASSERT_TRUE(writer.Write("new"));
  writer.WaitForTidy();
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"log-2025-02-30T00-00-00.000.txt", young, "log-yesterday.txt",
                                                   "log.txt", "other.txt"}));
}

// A compression cut short leaves a ".gz" beside its source: the source wins.
TEST_F(RotatingFileTest, LeftoverPartialGzipIsRedone) {
  std::filesystem::create_directories(PathFromUtf8(dir_));
  const std::string name = Backup(start_ - 1h);
  ASSERT_TRUE(WriteWholeFile(JoinPath({dir_, name}), "whole content"));
  ASSERT_TRUE(WriteWholeFile(JoinPath({dir_, name + ".gz"}), "\x1f\x8b truncated"));
  RotatingFileWriter writer(Options(100));
  ASSERT_TRUE(writer.Write("new"));
  writer.WaitForTidy();
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{name + ".gz", "log.txt"}));
  EXPECT_EQ(Gunzip(JoinPath({dir_, name + ".gz"})), "whole content");
}

// Two processes may write one log (the service and its worker): moving the
// file aside must work while the other holds it open, and the other's next
// entry goes into the new file, counted with what is there.
TEST_F(RotatingFileTest, RotatesWhileAnotherWriterHoldsTheFile) {
  RotatingFileWriter first(Options(20));
  RotatingFileWriter second(Options(20));
  ASSERT_TRUE(first.Write("aaaa\n"));
  ASSERT_TRUE(second.Write("bbbb\n"));
  ASSERT_TRUE(first.Write("cccccccccccccccc"));
  ASSERT_TRUE(second.Write("dddd"));
  first.WaitForTidy();
  second.WaitForTidy();
  EXPECT_EQ(ReadWholeFile(file_), "ccccccccccccccccdddd");
  EXPECT_EQ(Gunzip(JoinPath({dir_, Backup(start_) + ".gz"})), "aaaa\nbbbb\n");
  // Full at 20 for both: the next write of either rotates once, not twice.
  clock_.Advance(1s);
  ASSERT_TRUE(second.Write("e"));
  ASSERT_TRUE(first.Write("f"));
  first.WaitForTidy();
  second.WaitForTidy();
  EXPECT_EQ(ReadWholeFile(file_), "ef");
  EXPECT_EQ(Gunzip(JoinPath({dir_, Backup(clock_.Now()) + ".gz"})), "ccccccccccccccccdddd");
}

// The service and its pass worker write one file: whoever made it, each
// entry lands after the others' (Windows writes a plain write handle's bytes
// where it last wrote).
TEST_F(RotatingFileTest, TwoWritersAppendWhoeverMadeTheFile) {
  RotatingFileWriter maker(Options(100));
  RotatingFileWriter other(Options(100));
  ASSERT_TRUE(maker.Write("made\n"));
  ASSERT_TRUE(other.Write("other\n"));
  ASSERT_TRUE(maker.Write("again\n"));
  maker.WaitForTidy();
  other.WaitForTidy();
  EXPECT_EQ(ReadWholeFile(file_), "made\nother\nagain\n");
}

// A compression cut short by the end of its process (a worker ends with
// _Exit right after its pass) leaves its partial file; the next tidy removes
// it, and only it: a partial whose process runs may be under way.
TEST_F(RotatingFileTest, TidyRemovesPartialsOfEndedProcessesOnly) {
  std::filesystem::create_directories(PathFromUtf8(dir_));
  const std::string target = JoinPath({dir_, Backup(start_ - 1h) + ".gz"});
  Command holder(CommandSetup{.program = testing::BinaryPath("log_writer"), .args = {"hold-partial", target}});
  ASSERT_TRUE(holder.Start());
  ASSERT_TRUE(testing::WaitFor([&] {
    return std::ranges::any_of(Names(dir_), [](const std::string& n) { return n.find(".partial-") != n.npos; });
  }));
  const std::string held = Names(dir_).front();
  const std::string own = Backup(start_ - 2h) + ".gz.partial-" + std::to_string(CurrentProcessId()) + "-0";
  const std::string no_such_process = Backup(start_ - 3h) + ".gz.partial-4294967295-7";
  const std::string not_ours = "other.txt.gz.partial-4294967295-0";
  for (const std::string& name : {own, no_such_process, not_ours}) {
    ASSERT_TRUE(WriteWholeFile(JoinPath({dir_, name}), "\x1f\x8b half"));
  }
  {
    RotatingFileWriter writer(Options(100));
    ASSERT_TRUE(writer.Write("one\n"));
    writer.WaitForTidy();
  }
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{own, held, "log.txt", not_ours}));

  ASSERT_TRUE(holder.Kill());
  ASSERT_TRUE(holder.Wait());
  RotatingFileWriter writer(Options(100));
  ASSERT_TRUE(writer.Write("two\n"));
  writer.WaitForTidy();
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{own, "log.txt", not_ours}));
}

// The diagnostic stream's lines while it lives.
class DiagnosticLines {
 public:
  DiagnosticLines() {
    SetDiagnosticSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~DiagnosticLines() { SetDiagnosticSinkForTesting(nullptr); }
  DiagnosticLines(const DiagnosticLines&) = delete;
  DiagnosticLines& operator=(const DiagnosticLines&) = delete;

  // The lines that hold the text.
  std::vector<std::string> With(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A backup name longer than a file name may be (the file's own is not):
// every rotation fails, as when another process holds the file without
// delete sharing. The entries go on into the full file up to twice its
// maximum, the failure is said once, and entries past that are counted and
// said, never dropped unsaid; once the file is gone (an operator moved the
// stuck log away) the next entry goes to a new one and says the count.
TEST_F(RotatingFileTest, AFullLogThatCannotBeMovedAsideIsWrittenOnAndItsLossesCounted) {
  DiagnosticLines diagnostics;
  RotatingFileOptions options = Options(100);
  options.filename = JoinPath({dir_, std::string(240, 'l') + ".txt"});
  const auto entry = [](int i) { return "entry " + std::string(1, static_cast<char>('a' + i % 26)) + "..\n"; };
  std::string expected;
  {
    RotatingFileWriter writer(options);
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(writer.Write(entry(i))) << i;
      expected += entry(i);
    }
    EXPECT_EQ(ReadWholeFile(options.filename), expected);
    const std::vector<std::string> said = diagnostics.With("cannot move the full log " + options.filename + " aside: ");
    ASSERT_EQ(said.size(), 1u) << "said once, not once an entry";
    EXPECT_NE(said[0].find("writing on past its size, up to 200 bytes"), std::string::npos) << said[0];
    EXPECT_EQ(diagnostics.size(), 1u);

    for (int i = 20; i < 23; ++i) EXPECT_FALSE(writer.Write(entry(i))) << i;
    EXPECT_EQ(ReadWholeFile(options.filename), expected) << "nothing past twice the maximum";
    ASSERT_EQ(diagnostics.With("a log entry could not be written to " + options.filename).size(), 1u);

    std::filesystem::rename(PathFromUtf8(options.filename), PathFromUtf8(JoinPath({dir_, "stuck.txt"})));
    const Status after_removal = writer.Write(entry(23));
    ASSERT_TRUE(after_removal) << after_removal.error().message();
    EXPECT_EQ(ReadWholeFile(options.filename), entry(23));
    EXPECT_EQ(diagnostics.With("3 log entries could not be written to " + options.filename).size(), 1u);

    // The count starts again, and a writer that ends with losses says them.
    for (int i = 24; i < 43; ++i) ASSERT_TRUE(writer.Write(entry(i))) << i;
    EXPECT_FALSE(writer.Write(entry(43)));
  }
  EXPECT_EQ(diagnostics.With("1 log entry could not be written to " + options.filename).size(), 1u);
  EXPECT_EQ(diagnostics.With("cannot move the full log").size(), 2u) << "said again after it had been moved";
}

// The helper's entries: "TAG NNNNNN " and a letter, 100 bytes with the line feed.
struct Entry {
  std::string tag;
  int number = 0;
};

// Every line of the text must be one whole entry of one of the tags.
::testing::AssertionResult ParseEntries(const std::string& text, std::vector<Entry>& out) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return ::testing::AssertionFailure() << "unended line at " << at;
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t blank = line.find(' ');
    bool whole = line.size() == 99 && blank != std::string::npos && line.size() > blank + 8 && line[blank + 7] == ' ';
    Entry entry{line.substr(0, std::min(blank, line.size())), 0};
    for (std::size_t i = blank + 1; whole && i < blank + 7; ++i) {
      whole = line[i] >= '0' && line[i] <= '9';
      entry.number = entry.number * 10 + (line[i] - '0');
    }
    const char letter = static_cast<char>('a' + entry.number % 26);
    for (std::size_t i = blank + 8; whole && i < line.size(); ++i) whole = line[i] == letter;
    if (!whole) return ::testing::AssertionFailure() << "broken line: " << ::testing::PrintToString(line);
    out.push_back(entry);
  }
  return ::testing::AssertionSuccess();
}

// The service and its worker write at once: each entry lands whole, once
// and in order, whoever rotates; a full file is moved aside once. (The
// writers keep every backup, so that all entries can be counted.) With few
// entries to a file, one writer that keeps winning the lock fills and
// moves file after file while the other waits for each: the waiting one
// must not give its entry up after a few of those.
TEST_F(RotatingFileTest, TwoProcessesWriteWholeEntries) {
  struct Case {
    const char* name;
    std::int64_t max_size;
  };
  constexpr int kCount = 2000;
  constexpr std::int64_t kEntry = 100;
  const Case cases[] = {
      {"no rotation", 1 << 20}, {"rotating", 150 * kEntry + 50}, {"rotating every 20 entries", 20 * kEntry + 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(PathFromUtf8(dir_));
    std::filesystem::create_directories(PathFromUtf8(dir_));
    const std::string go = JoinPath({dir_, "go"});
    std::vector<std::unique_ptr<Command>> writers;
    for (const char* tag : {"one", "two"}) {
      writers.push_back(std::make_unique<Command>(
          CommandSetup{.program = testing::BinaryPath("log_writer"),
                       .args = {"write", file_, std::to_string(c.max_size), "0", std::to_string(kCount), tag, go}}));
      ASSERT_TRUE(writers.back()->Start());
    }
    ASSERT_TRUE(WriteWholeFile(go, ""));
    for (auto& writer : writers) EXPECT_EQ(writer->Wait(), 0);
    std::filesystem::remove(PathFromUtf8(go));

    // Oldest first: the backups by the time in their names, then log.txt.
    std::vector<std::string> contents;
    for (const std::string& name : Names(dir_)) {
      if (name == "log.txt") continue;
      ASSERT_TRUE(name.ends_with(".txt.gz")) << name;
      const std::optional<std::string> text = Gunzip(JoinPath({dir_, name}));
      ASSERT_TRUE(text) << name;
      // Moved aside when the next entry would not fit, and only then.
      EXPECT_GT(static_cast<std::int64_t>(text->size()), c.max_size - kEntry) << name;
      EXPECT_LE(static_cast<std::int64_t>(text->size()), c.max_size) << name;
      contents.push_back(*text);
    }
    contents.push_back(ReadWholeFile(file_).value_or(""));
    std::map<std::string, std::vector<int>> seen;
    for (const std::string& text : contents) {
      std::vector<Entry> entries;
      ASSERT_TRUE(ParseEntries(text, entries));
      for (const Entry& entry : entries) seen[entry.tag].push_back(entry.number);
    }
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& [tag, numbers] : seen) {
      SCOPED_TRACE(tag);
      EXPECT_TRUE(std::ranges::is_sorted(numbers)) << "entries out of order";
      EXPECT_EQ(std::ranges::adjacent_find(numbers), numbers.end()) << "an entry twice";
      EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kCount));
    }
  }
}

// After another process has rotated the log, this writer's entries go into
// the new log.txt, never into the file moved aside (which the tidy deletes).
TEST_F(RotatingFileTest, FollowsTheFileAnotherProcessRotated) {
  RotatingFileWriter writer(Options(1000));
  ASSERT_TRUE(writer.Write("before\n"));
  Command other(CommandSetup{.program = testing::BinaryPath("log_writer"),
                             .args = {"write", file_, "1000", "3", "25", "other"}});
  ASSERT_EQ(RunCommand(other), 0);
  const std::vector<std::string> after_other = Names(dir_);
  ASSERT_GT(after_other.size(), 1u) << "the other process did not rotate";
  ASSERT_TRUE(writer.Write("after\n"));
  writer.WaitForTidy();
  const std::optional<std::string> current = ReadWholeFile(file_);
  ASSERT_TRUE(current);
  EXPECT_TRUE(current->starts_with("other ")) << *current;
  EXPECT_TRUE(current->ends_with("\nafter\n")) << *current;
  EXPECT_LE(current->size(), 1000u);
}

TEST(GzipFileTest, MissingSourceLeavesNoTarget) {
  TempDir temp;
  const Status done = GzipFile(temp.Join("absent.txt"), temp.Join("absent.txt.gz"));
  EXPECT_FALSE(done);
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(temp.Join("absent.txt.gz"))));
}

TEST(GzipFileTest, LargeFileRoundTrips) {
  TempDir temp;
  std::string content;
  for (int i = 0; content.size() < 300 * 1024; ++i) content += "line " + std::to_string(i * 7919 % 100003) + "\n";
  ASSERT_TRUE(WriteWholeFile(temp.Join("big.txt"), content));
  ASSERT_TRUE(GzipFile(temp.Join("big.txt"), temp.Join("big.txt.gz")));
  EXPECT_EQ(Gunzip(temp.Join("big.txt.gz")), content);
  EXPECT_EQ(ReadWholeFile(temp.Join("big.txt")), content);
}

}  // namespace
}  // namespace korvex::log
