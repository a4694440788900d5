// The two layouts of an entry: logfmt (the initial one, on standard error)
// and the coloured line of the console and the log file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace korvex::log {

// time="2025-08-26T14:19:33+02:00" level=info msg="..." and a line feed.
class LogfmtFormatter final : public Formatter {
 public:
  std::string Format(const Entry& entry) override;
};

// A logfmt value: bare when made only of ASCII letters, digits and
// "@-._/^+", otherwise double-quoted with backslash escapes.
[[nodiscard]] std::string LogfmtValue(std::string_view value);

// The select-graphic-rendition colour number of a level.
[[nodiscard]] int ColorCode(Level level);

// "2025-08-26 14:19:33", the caller field (when the entry reports its
// caller), ESC "[36m", " [INFO] ", ESC "[0m", the entry's message as it is
// (the logger has escaped its controls), "\n".
class TextFormatter final : public Formatter {
 public:
  using CallerFormatter = std::function<std::string(const Caller&)>;
  explicit TextFormatter(CallerFormatter caller_formatter) : caller_formatter_(std::move(caller_formatter)) {}
  std::string Format(const Entry& entry) override;

 private:
  CallerFormatter caller_formatter_;
};

}  // namespace korvex::log
