// UTF-8 <-> UTF-16 at the Windows boundary. Portable code speaks UTF-8 only.
#pragma once

#include <string>
#include <string_view>

namespace korvex {

// Invalid sequences become U+FFFD rather than failing: these texts are
// paths, names and messages, never data to be round-tripped bit for bit.
[[nodiscard]] std::wstring Widen(std::string_view utf8);
[[nodiscard]] std::string Narrow(std::wstring_view utf16);

}  // namespace korvex
