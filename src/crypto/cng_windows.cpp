#include "crypto/cng_windows.h"

#include <string>

namespace korvex::crypto {

Error CngError(const char* what, NTSTATUS status) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(8, '0');
  auto value = static_cast<unsigned long>(status);
  for (int i = 7; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = kHex[value & 0xf];
  return Error(std::string(what) + " failed with status 0x" + text);
}

}  // namespace korvex::crypto
