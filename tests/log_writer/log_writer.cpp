// A second writer of one log, so that tests can write it from other
// processes as the service and its pass worker do.
//
// Usage:
//   log_writer write FILE MAX_SIZE MAX_BACKUPS COUNT TAG [GO]
//       COUNT entries "TAG NNNNNN ....\n", each of kEntryLength bytes and
//       coloured as the logger colours them, through the colour-stripping
//       writer into a rotating FILE of MAX_SIZE bytes that keeps MAX_BACKUPS
//       (0: all); with GO, only once the file GO exists, so that writers
//       started one by one write at once.
//   log_writer hold-partial TARGET
//       makes "TARGET.partial-PID-0" as a compression under way would, then
//       waits (60 s at most) to be killed.
// Exit status 0 on success, 1 on failure, 2 for bad usage.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/file_io.h"
#include "base/process.h"
#include "log/rotating_file.h"
#include "log/writers.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kEntryLength = 100;  // the line feed included

// Fails only for the file writer itself; the colour stage swallows that.
class CheckedWriter final : public korvex::log::Writer {
 public:
  explicit CheckedWriter(std::unique_ptr<korvex::log::Writer> inner) : inner_(std::move(inner)) {}
  korvex::Status Write(std::string_view bytes) override {
    korvex::Status written = inner_->Write(bytes);
    if (!written) {
      std::fprintf(stderr, "log_writer: %s\n", written.error().message().c_str());
      failed_ = true;
    }
    return written;
  }
  bool failed() const { return failed_; }

 private:
  std::unique_ptr<korvex::log::Writer> inner_;
  bool failed_ = false;
};

bool Exists(const std::string& path) {
  korvex::Result<korvex::FileStat> stat = korvex::StatPath(path);
  return stat && stat->exists;
}

int Write(const std::string& file, std::int64_t max_size, int max_backups, int count, const std::string& tag,
          const char* go) {
  korvex::log::RotatingFileOptions options;
  options.filename = file;
  options.max_size = max_size;
  options.max_backups = max_backups;
  auto checked = std::make_unique<CheckedWriter>(std::make_unique<korvex::log::RotatingFileWriter>(options));
  CheckedWriter* check = checked.get();
  korvex::log::StripColorWriter sink(std::move(checked));
  if (go != nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!Exists(go)) {
      if (std::chrono::steady_clock::now() > deadline) return 1;
      std::this_thread::sleep_for(1ms);
    }
  }
  for (int i = 0; i < count; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%06d", i);
    std::string entry = "\x1b[36m" + tag + "\x1b[0m " + number + " ";
    const std::size_t visible = tag.size() + 1 + 6 + 1;
    entry.append(kEntryLength - 1 - visible, static_cast<char>('a' + i % 26));
    entry += '\n';
    (void)sink.Write(entry);
  }
  return check->failed() ? 1 : 0;
}

int HoldPartial(const std::string& target) {
  const std::string partial = target + ".partial-" + std::to_string(korvex::CurrentProcessId()) + "-0";
  korvex::Result<korvex::File> file = korvex::File::Open(partial, korvex::File::Mode::kCreate);
  if (!file || !file->Write("\x1f\x8b half")) return 1;
  std::this_thread::sleep_for(60s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string action = argc > 1 ? argv[1] : "";
  if (action == "write" && (argc == 7 || argc == 8)) {
    return Write(argv[2], std::atoll(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), argv[6],
                 argc == 8 ? argv[7] : nullptr);
  }
  if (action == "hold-partial" && argc == 3) return HoldPartial(argv[2]);
  std::fprintf(stderr, "usage: log_writer write FILE MAX_SIZE MAX_BACKUPS COUNT TAG [GO] | hold-partial TARGET\n");
  return 2;
}
