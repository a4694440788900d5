// The cost of one log entry in the file, in microseconds, for COUNT entries
// of about 120 bytes into DIR (no rotation), on one line:
//   log_write_bench DIR [COUNT]
//   -> "handle_write_us=0.9 open_write_close_us=6.1 rotating_write_us=2.3"
// handle_write: a plain write on a handle kept open (the least a write
// costs); open_write_close: opening the path for each entry; rotating_write:
// the rotating writer behind the colour stage, as the updater writes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "base/file_io.h"
#include "base/path.h"
#include "log/rotating_file.h"
#include "log/writers.h"

namespace {

const std::string kEntry = "2025-08-26 14:19:33        [bench.cpp:1] [Main()]\x1b[36m [INFO] \x1b[0m" +
                           std::string(59, 'x') + "\n";

double MicrosPerEntry(int count, const std::function<bool()>& write_one) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (!write_one()) {
      std::fprintf(stderr, "log_write_bench: a write failed\n");
      std::exit(1);
    }
  }
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  return took.count() / count;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvex;
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: log_write_bench DIR [COUNT]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int count = argc == 3 ? std::atoi(argv[2]) : 20000;
  const std::string plain = std::string(119, 'x') + "\n";  // the entry without its colour

  Result<File> kept = File::Open(JoinPath({dir, "handle.txt"}), File::Mode::kAppend);
  if (!kept) return 1;
  const double handle = MicrosPerEntry(count, [&] { return kept->Write(plain).has_value(); });

  const std::string reopened = JoinPath({dir, "reopened.txt"});
  const double reopen = MicrosPerEntry(count, [&] {
    Result<File> file = File::Open(reopened, File::Mode::kAppend);
    return file && file->Write(plain).has_value();
  });

  log::RotatingFileOptions options;
  options.filename = JoinPath({dir, "log.txt"});
  auto file_writer = std::make_unique<log::RotatingFileWriter>(options);
  log::RotatingFileWriter* rotating = file_writer.get();
  log::StripColorWriter sink(std::move(file_writer));
  const double logged = MicrosPerEntry(count, [&] { return sink.Write(kEntry).has_value(); });
  rotating->WaitForTidy();

  std::printf("handle_write_us=%.2f open_write_close_us=%.2f rotating_write_us=%.2f\n", handle, reopen, logged);
  return 0;
}
