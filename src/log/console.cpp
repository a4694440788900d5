/*
 * Turns bytes with colour sequences into print and set-attribute steps for a console that knows
 * only attribute bits. TranslateForConsole lets ScanAnsi split the bytes and hands the parameters
 * of each sequence ending in 'm' to ApplySgr, which folds them into the running attributes. The
 * caller owns that running value and passes it back in on the next call, so a colour lasts across
 * writes.
 */
#include "log/console.h"

#include <charconv>

#include "log/ansi.h"

namespace korvex::log {
namespace {

constexpr std::uint16_t kForegroundMask = 0x0F;
constexpr std::uint16_t kBackgroundMask = 0xF0;

// ANSI colour order is black, red, green, yellow, blue, magenta, cyan, white:
// bit 0 red, bit 1 green, bit 2 blue.
std::uint16_t Foreground(int ansi) {
  // ANSI has red in bit 0 and blue in bit 2, the console the other way round: 33 arrives as 3 and
  // gives 0x04 | 0x02 = 0x06.
  return static_cast<std::uint16_t>(((ansi & 1) ? kForegroundRed : 0) | ((ansi & 2) ? kForegroundGreen : 0) |
                                    ((ansi & 4) ? kForegroundBlue : 0));
}

std::uint16_t Keep(std::uint16_t attributes, std::uint16_t mask) {
  return static_cast<std::uint16_t>(attributes & ~mask);
}

}  // namespace

std::uint16_t ApplySgr(std::string_view parameters, std::uint16_t current, std::uint16_t defaults) {
  std::vector<int> codes;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = parameters.find(';', start);
    const std::string_view part = parameters.substr(start, end == std::string_view::npos ? end : end - start);
    int code = 0;
    if (part.empty()) {
      // An empty part counts as 0, so "" and the tail of "1;" both reset.
      codes.push_back(0);
    } else if (auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), code);
               ec == std::errc() && ptr == part.data() + part.size()) {
      codes.push_back(code);
    } else {
      // -1 matches no branch below but keeps its place in the list, so the arguments of 38 and 48
      // are still counted correctly.
      codes.push_back(-1);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  std::uint16_t a = current;
  // The index also jumps over the arguments of 38 and 48: in "38;5;196;32" it goes from 0 to 2,
  // and the loop's own step lands on 32.
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const int c = codes[i];
    if (c == 0) {
      a = defaults;
    } else if (c == 1) {
      a = static_cast<std::uint16_t>(a | kForegroundIntensity);
    } else if (c == 22) {
      a = static_cast<std::uint16_t>(Keep(a, kForegroundIntensity) | (defaults & kForegroundIntensity));
    } else if (c >= 30 && c <= 37) {
      // The mask 0x07 spares the intensity bit, so "1;31" on a black background gives 0x08 | 0x04
      // = 0x0C.
      a = static_cast<std::uint16_t>(Keep(a, 0x07) | Foreground(c - 30));
    } else if (c == 39) {
      a = static_cast<std::uint16_t>(Keep(a, kForegroundMask) | (defaults & kForegroundMask));
    } else if (c >= 40 && c <= 47) {
      a = static_cast<std::uint16_t>(Keep(a, 0x70) | (Foreground(c - 40) << 4));
    } else if (c == 49) {
      a = static_cast<std::uint16_t>(Keep(a, kBackgroundMask) | (defaults & kBackgroundMask));
    } else if (c >= 90 && c <= 97) {
      a = static_cast<std::uint16_t>(Keep(a, kForegroundMask) | Foreground(c - 90) | kForegroundIntensity);
    } else if (c >= 100 && c <= 107) {
      a = static_cast<std::uint16_t>(Keep(a, kBackgroundMask) | (Foreground(c - 100) << 4) |
                                     kBackgroundIntensity);
    } else if ((c == 38 || c == 48) && i + 1 < codes.size()) {
      // Palette and true colours have no console attribute: skip their arguments.
      i += codes[i + 1] == 5 ? 2 : codes[i + 1] == 2 ? 4 : 1;
    }
  }
  return a;
}

std::vector<ConsoleOp> TranslateForConsole(std::string_view bytes, std::uint16_t& current,
                                           std::uint16_t defaults) {
  // The text views in the steps point into `bytes`, whose buffer must outlive them.
  std::vector<ConsoleOp> ops;
  (void)ScanAnsi(
      bytes,
      [&](std::string_view text) {
        ops.push_back(ConsoleOp{text, std::nullopt});
        return true;
      },
      [&](std::string_view parameters, char final) {
        if (final == 'm') {
          current = ApplySgr(parameters, current, defaults);
          ops.push_back(ConsoleOp{{}, current});
        }
        return true;
      });
  return ops;
}

}  // namespace korvex::log
