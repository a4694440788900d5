// Placeholder until the logging work lands: writes messages to stderr.
#include "log/logger.h"

#include <cstdio>
#include <cstdlib>

namespace korvex::log {
Logger& Logger::Instance() { static Logger logger; return logger; }
void Logger::SetOutput(std::unique_ptr<Writer>) {}
void Logger::SetFormatter(std::unique_ptr<Formatter>) {}
void Logger::SetReportCaller(bool) {}
void Logger::Log(Level level, std::string_view message, const std::source_location&) {
  if (static_cast<int>(level) > 4) return;
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
}
}  // namespace korvex::log

namespace korvex {
void LogDebug(std::string_view m, std::source_location w) { log::Logger::Instance().Log(log::Level::kDebug, m, w); }
void LogInfo(std::string_view m, std::source_location w) { log::Logger::Instance().Log(log::Level::kInfo, m, w); }
void LogWarning(std::string_view m, std::source_location w) { log::Logger::Instance().Log(log::Level::kWarning, m, w); }
void LogError(std::string_view m, std::source_location w) { log::Logger::Instance().Log(log::Level::kError, m, w); }
void LogFatal(std::string_view m, std::source_location w) {
  log::Logger::Instance().Log(log::Level::kFatal, m, w);
  EndProcess(1);
}
void EndProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}
}  // namespace korvex
