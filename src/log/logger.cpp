#include "log/logger.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/strings.h"
#include "log/console.h"
#include "log/contract_texts.h"
#include "log/formatter.h"

namespace korvex::log {

std::string_view Tag(Level level) {
  switch (level) {
    case Level::kFatal: return contract::kTagFatal;
    case Level::kError: return contract::kTagError;
    case Level::kWarning: return contract::kTagWarning;
    case Level::kInfo: return contract::kTagInfo;
    case Level::kDebug: return contract::kTagDebug;
  }
  return "UNKN";
}

std::string_view Name(Level level) {
  switch (level) {
    case Level::kFatal: return contract::kNameFatal;
    case Level::kError: return contract::kNameError;
    case Level::kWarning: return contract::kNameWarning;
    case Level::kInfo: return contract::kNameInfo;
    case Level::kDebug: return contract::kNameDebug;
  }
  return "unknown";
}

Logger::Logger() : stderr_(MakeStderrWriter()), formatter_(std::make_unique<LogfmtFormatter>()) {}

Logger& Logger::Instance() {
  // Concurrent first calls are fine: the language lets one construct the logger while the others
  // wait.
  static Logger* const logger = new Logger();
  return *logger;
}

void Logger::SetOutput(std::unique_ptr<Writer> writer) {
  {
    std::lock_guard lock(mutex_);
    std::swap(output_, writer);
  }
  // The old sink is closed outside the lock: a file sink may wait for its
  // background tidy to finish.
  writer.reset();
}

void Logger::SetFormatter(std::unique_ptr<Formatter> formatter) {
  // Replaced before the swap, so formatter_ is never null and Log can dereference it unchecked.
  if (!formatter) formatter = std::make_unique<LogfmtFormatter>();
  std::lock_guard lock(mutex_);
  std::swap(formatter_, formatter);
}

void Logger::SetReportCaller(bool on) {
  std::lock_guard lock(mutex_);
  report_caller_ = on;
}

void Logger::Reset() {
  SetOutput(nullptr);
  SetFormatter(nullptr);
  SetReportCaller(false);
}

std::string EscapedMessage(std::string_view message) {
  // One line feed at the end is the caller's own (an empty line after the
  // entry); every other control may come from outside.
  const bool line_feed = message.ends_with('\n');
  if (line_feed) message.remove_suffix(1);
  std::string text = EscapeControls(message);
  if (line_feed) text += '\n';
  return text;
}

void Logger::Log(Level level, std::string_view message, const std::source_location& where) {
  if (static_cast<int>(level) > static_cast<int>(kThreshold)) return;
  const std::string text = EscapedMessage(message);
  std::lock_guard lock(mutex_);
  Entry entry;
  entry.level = level;
  entry.message = text;
  entry.time = std::chrono::system_clock::now();
  entry.caller = Caller{where.file_name(), static_cast<unsigned>(where.line()), where.function_name()};
  entry.report_caller = report_caller_;
  const std::string bytes = formatter_->Format(entry);
  Writer& out = output_ ? *output_ : *stderr_;
  if (Status written = out.Write(bytes); !written) {
    Ignore(stderr_->Write(std::string(contract::kWriteFailedPrefix) + written.error().message() + "\n"),
           "no stream is left to say it on");
  }
}

}  // namespace korvex::log

namespace korvex {

void LogDebug(std::string_view m, std::source_location w) { log::Logger::Instance().Log(log::Level::kDebug, m, w); }
void LogInfo(std::string_view m, std::source_location w) { log::Logger::Instance().Log(log::Level::kInfo, m, w); }
void LogWarning(std::string_view m, std::source_location w) {
  log::Logger::Instance().Log(log::Level::kWarning, m, w);
}
void LogError(std::string_view m, std::source_location w) { log::Logger::Instance().Log(log::Level::kError, m, w); }

void LogFatal(std::string_view m, std::source_location w) {
  log::Logger::Instance().Log(log::Level::kFatal, m, w);
}

void EndProcess(int status) {
  // _Exit runs no destructors or atexit handlers and may drop buffered output, hence the flush
  // first.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace korvex
