// The standard streams as log sinks. Where standard output is a console
// that does not interpret escape sequences (a Windows console without
// virtual-terminal processing), colour sequences become text attributes;
// everywhere else the bytes go out as they are.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "log/logger.h"

namespace korvex::log {

// Console text attributes, numbered as Windows numbers them.
inline constexpr std::uint16_t kForegroundBlue = 0x01;
inline constexpr std::uint16_t kForegroundGreen = 0x02;
inline constexpr std::uint16_t kForegroundRed = 0x04;
inline constexpr std::uint16_t kForegroundIntensity = 0x08;
inline constexpr std::uint16_t kBackgroundBlue = 0x10;
inline constexpr std::uint16_t kBackgroundGreen = 0x20;
inline constexpr std::uint16_t kBackgroundRed = 0x40;
inline constexpr std::uint16_t kBackgroundIntensity = 0x80;

// The attributes after the select-graphic-rendition parameters ("36",
// "1;31", "" = "0"); 0 restores `defaults`. Unknown numbers are ignored.
[[nodiscard]] std::uint16_t ApplySgr(std::string_view parameters, std::uint16_t current,
                                     std::uint16_t defaults);

// One step of console output: text to print, or attributes to set.
struct ConsoleOp {
  std::string_view text;                  // when attributes is empty
  std::optional<std::uint16_t> attributes;
  bool operator==(const ConsoleOp&) const = default;
};

// Output bytes as console steps. `current` carries the attributes from one
// call to the next. Escape sequences other than colours are dropped.
[[nodiscard]] std::vector<ConsoleOp> TranslateForConsole(std::string_view bytes, std::uint16_t& current,
                                                         std::uint16_t defaults);

// Standard output as the console sink; the console's attributes at this
// moment are the ones a reset returns to (platform file).
[[nodiscard]] std::unique_ptr<Writer> MakeStdoutWriter();
// Standard error, for the initial output and the last-resort messages.
[[nodiscard]] std::unique_ptr<Writer> MakeStderrWriter();

}  // namespace korvex::log
