// The process-wide levelled logger. Entries below the threshold (info) are
// dropped; each entry is formatted and written under one lock, so entries of
// different threads never interleave. Until SetOutput/SetFormatter are
// called, entries go to standard error in the logfmt layout. Messages carry
// text from outside (a server's fields, the agent's output), so their
// control characters are escaped (EscapedMessage) before anything sees them:
// no entry can forge another line or colour a console.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex::log {

enum class Level : int { kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5 };

// Entries of a level above this are never written.
inline constexpr Level kThreshold = Level::kInfo;

// The four-letter tag of a level ("FATA", "ERRO", "WARN", "INFO", "DEBU").
[[nodiscard]] std::string_view Tag(Level level);
// The level's full name in small letters ("fatal", "error", ...).
[[nodiscard]] std::string_view Name(Level level);

// Where an entry was logged from.
struct Caller {
  std::string_view file;      // source file path as the compiler saw it
  unsigned line = 0;
  std::string_view function;  // the compiler's function signature
};

struct Entry {
  Level level = Level::kInfo;
  std::string_view message;
  std::chrono::system_clock::time_point time;
  Caller caller;
  bool report_caller = false;
};

// The message as an entry carries it: its control characters escaped
// (EscapeControls), but for one line feed that ends it.
[[nodiscard]] std::string EscapedMessage(std::string_view message);

// Turns an entry into the bytes written.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string Format(const Entry& entry) = 0;
};

// A destination for formatted entries.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view bytes) = 0;
};

class Logger {
 public:
  // Never destroyed: entries may be logged from anywhere until the process ends.
  static Logger& Instance();

  // nullptr restores the initial output, standard error.
  void SetOutput(std::unique_ptr<Writer> writer);
  // nullptr restores the initial logfmt layout.
  void SetFormatter(std::unique_ptr<Formatter> formatter);
  void SetReportCaller(bool on);
  // Back to the state at process start (tests).
  void Reset();

  // Logs EscapedMessage(message).
  void Log(Level level, std::string_view message, const std::source_location& where);

 private:
  Logger();

  std::mutex mutex_;
  std::unique_ptr<Writer> stderr_;  // initial output and the last resort for write failures
  std::unique_ptr<Writer> output_;  // nullptr: stderr_
  std::unique_ptr<Formatter> formatter_;
  bool report_caller_ = false;
};

}  // namespace korvex::log

namespace korvex {

// The entry points the rest of the code base uses.
void LogDebug(std::string_view message, std::source_location where = std::source_location::current());
void LogInfo(std::string_view message, std::source_location where = std::source_location::current());
void LogWarning(std::string_view message, std::source_location where = std::source_location::current());
void LogError(std::string_view message, std::source_location where = std::source_location::current());
// Logs at fatal level. Ending the process is the caller's: main chooses the
// exit status (1 after a fatal entry).
void LogFatal(std::string_view message, std::source_location where = std::source_location::current());

// Ends the process at once with the status, after flushing the C streams:
// main's one way out. Returning from main would run static destruction
// while the log's background tidy may still run (the logger is never
// destroyed, so neither is its writer nor that thread).
[[noreturn]] void EndProcess(int status);

}  // namespace korvex
