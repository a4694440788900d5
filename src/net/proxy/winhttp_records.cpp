/*
 * Converts text between the UTF-8 of the callers and the zero-terminated UTF-16 of WinHTTP, and
 * releases the strings of records that WinHTTP filled. Both converters put U+FFFD in place of
 * malformed input, so bad encoding alters the text but is not reported as an error. The two Free
 * overloads pass their fields to detail::FreeStrings with the platform's GlobalFreeBlock, and
 * Allocated picks the overload by the pointer it holds.
 */
#include "net/proxy/winhttp_records.h"

#include <array>
#include <cstring>

namespace korvex::api::proxy {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

std::string Utf16ToUtf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (IsHighSurrogate(u) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
      // Each surrogate carries ten bits of the value above 0x10000: D83D DE00 gives 0x10000 +
      // (0x3D << 10) + 0x200 = 0x1F600.
      AppendUtf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00));
      ++i;
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      // Only this unit is consumed, so a valid pair right after a lone high surrogate still
      // decodes.
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

// Decodes one UTF-8 character at text[i], advancing i; malformed input
// (overlong, surrogate, beyond U+10FFFF, truncated) gives U+FFFD for one byte.
char32_t NextCodePoint(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i++]);
  if (lead < 0x80) return lead;
  std::size_t extra = 0;
  char32_t c = 0;
  char32_t minimum = 0;
  // C0 and C1 could only start overlong forms, and F5 and above would exceed U+10FFFF, so none of
  // them is accepted as a lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    c = lead & 0x1Fu;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    c = lead & 0x0Fu;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    c = lead & 0x07u;
    minimum = 0x10000;
  } else {
    return kReplacement;
  }
  // i already stands after the lead byte. Failing without moving it further makes the next byte
  // start a character of its own: E4 B8 at the end of the text gives two U+FFFD.
  if (text.size() - i < extra) return kReplacement;
  for (std::size_t k = 0; k < extra; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return kReplacement;
    c = (c << 6) | (next & 0x3Fu);
  }
  // The lead byte alone does not rule these out: E0 80 80 passes the checks above but yields 0,
  // below the minimum of 0x800.
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;
  i += extra;
  return c;
}

}  // namespace

std::string LpwstrToString(const char16_t* text) {
  if (text == nullptr) return {};
  // Units are gathered on the stack; only longer strings move to the heap.
  std::array<char16_t, 256> local;
  std::u16string heap;
  std::size_t length = 0;
  // At most 262,144 units are read; index 262,143 is the last place where a zero still counts.
  for (; length <= kMaxLpwstrUnits; ++length) {
    const char16_t unit = text[length];
    if (unit == 0) break;
    if (length < local.size()) {
      local[length] = unit;
    } else {
      // Index 256 is the first to get here and brings along the 256 units gathered so far; after
      // that heap is non-empty and only grows. A string of exactly 256 units stays in local.
      if (heap.empty()) heap.assign(local.data(), local.size());
      heap.push_back(unit);
    }
  }
  if (length > kMaxLpwstrUnits) return {};  // no end within reach
  if (length <= local.size()) return Utf16ToUtf8(std::u16string_view(local.data(), length));
  return Utf16ToUtf8(heap);
}

LpwstrBuffer StringToLpwstr(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return nullptr;
  std::u16string units;
  // A byte yields at most one unit, and a four-byte character yields two, so this holds the whole
  // result.
  units.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = NextCodePoint(text, i);
    if (c >= 0x10000) {
      units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(c));
    }
  }
  LpwstrBuffer buffer(new char16_t[units.size() + 1]);
  std::memcpy(buffer.get(), units.data(), units.size() * sizeof(char16_t));
  buffer[units.size()] = 0;
  return buffer;
}

namespace detail {

Status FreeStrings(std::initializer_list<Lpwstr> fields, FreeFunction free_block) {
  Status first;
  for (Lpwstr field : fields) {
    if (field == nullptr) continue;
    // A successful Status tests true, so first is replaced only while it still holds success; the
    // loop goes on either way.
    if (Status freed = free_block(field); !freed && first) first = std::move(freed);
  }
  return first;
}

}  // namespace detail

Status Free(const ProxyInfo* info) {
  if (info == nullptr) return {};
  return detail::FreeStrings({info->LpszProxy, info->LpszProxyBypass}, &detail::GlobalFreeBlock);
}

Status Free(const CurrentUserIEProxyConfig* config) {
  if (config == nullptr) return {};
  return detail::FreeStrings({config->LpszAutoConfigUrl, config->LpszProxy, config->LpszProxyBypass},
                             &detail::GlobalFreeBlock);
}

std::string_view Allocated::TypeName() const {
  if (config_ != nullptr) return "CurrentUserIEProxyConfig";
  // An absent record is also named ProxyInfo, and Free then passes on a null, which counts as
  // success.
  return "ProxyInfo";
}

Status Allocated::Free() const {
  if (config_ != nullptr) return proxy::Free(config_);
  return proxy::Free(info_);
}

}  // namespace korvex::api::proxy
