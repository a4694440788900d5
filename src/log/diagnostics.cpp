#include "log/diagnostics.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "base/self.h"
#include "log/contract_texts.h"
#include "log/local_time.h"
#include "log/logger.h"

namespace korvex::log {
namespace {

std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

void WriteDiagnostic(std::string_view text) {
  // The client's errors and discovery's values may carry outside text.
  std::string line = EscapedMessage(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(SinkMutex());
  if (Sink()) {
    Sink()(line);
    return;
  }
  const LocalTime t = ToLocal(std::chrono::system_clock::now());
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, contract::kDiagnosticTimeFormat, t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  Ignore(WriteStderr(prefix + line), "no stream is left to say it on");
}

void SetDiagnosticSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace korvex::log
