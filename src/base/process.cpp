#include "base/process.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <string_view>

namespace korvex {
namespace {

// The rules the C runtime parses by: blanks and tabs split arguments unless
// quoted; backslashes are literal except in a run that ends at a double
// quote, where each pair yields one backslash and an odd one escapes the
// quote. Newline and vertical tab are quoted too, as other parsers split there.
void AppendArgument(std::string& line, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  // The run before the closing quote must not escape it.
  line.append(backslashes * 2, '\\');
  line += '"';
}

}  // namespace

Result<int> RunCommand(Command& command) {
  if (auto started = command.Start(); !started) return std::unexpected(started.error());
  return command.Wait();
}

Result<int> RunCommandFor(Command& command, std::chrono::milliseconds limit) {
  if (auto started = command.Start(); !started) return std::unexpected(started.error());
  return WaitCommandFor(command, limit);
}

Result<int> WaitCommandFor(Command& command, std::chrono::milliseconds limit, std::string_view name) {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  bool killed = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!ended_cv.wait_for(lock, limit, [&] { return ended; })) killed = command.Kill().has_value();
  });
  auto status = command.Wait();
  {
    std::lock_guard lock(mutex);
    ended = true;
  }
  ended_cv.notify_one();
  watchdog.join();
  if (killed) {
    const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(limit).count();
    std::string shown = std::to_string(seconds);
    shown.erase(shown.find_last_not_of('0') + 1);
    if (shown.back() == '.') shown.pop_back();
    const std::string who = name.empty() ? "\"" + command.setup().program + "\"" : std::string(name);
    return Fail(Error::System(kErrorTimeout, who + " did not end within " + shown + "s and was killed"));
  }
  return status;
}

std::string BuildWindowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  // The program name is read up to the next quote with no escapes at all;
  // a Windows path holds no quote, so plain quoting always fits.
  std::string line = "\"" + program + "\"";
  for (const auto& arg : args) {
    line += ' ';
    AppendArgument(line, arg);
  }
  return line;
}

}  // namespace korvex
