#include "pkg/api/proxy/url.h"

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "base/text.h"

namespace korvex::api::proxy {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigit(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted decimal, four fields of 0..255 without leading zeros.
std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned value = 0;
    while (n < text.size() && n < 4 && IsDigit(text[n])) value = value * 10 + static_cast<unsigned>(text[n++] - '0');
    if (n == 0 || n > 3 || value > 255 || (n > 1 && text[0] == '0')) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(value);
    text.remove_prefix(n);
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

// The standard text form: groups of 1 to 4 hex digits, at most one "::",
// optionally ending in a dotted IPv4 address. No zone.
std::optional<std::array<std::uint8_t, 16>> ParseIPv6(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  std::size_t filled = 0;
  std::optional<std::size_t> ellipsis;
  if (text.starts_with("::")) {
    ellipsis = 0;
    text.remove_prefix(2);
  }
  while (!text.empty()) {
    // A dotted IPv4 tail fills the last four bytes.
    std::size_t n = 0;
    unsigned value = 0;
    while (n < text.size() && n < 5 && HexDigit(text[n]) >= 0) value = value * 16 + static_cast<unsigned>(HexDigit(text[n++]));
    if (n < text.size() && text[n] == '.') {
      if (filled + 4 > 16) return std::nullopt;
      auto v4 = ParseIPv4(text);
      if (!v4) return std::nullopt;
      for (auto b : *v4) out[filled++] = b;
      text = {};
      break;
    }
    if (n == 0 || n > 4 || filled + 2 > 16) return std::nullopt;
    out[filled++] = static_cast<std::uint8_t>(value >> 8);
    out[filled++] = static_cast<std::uint8_t>(value & 0xff);
    text.remove_prefix(n);
    if (text.empty()) break;
    if (text.front() != ':') return std::nullopt;
    text.remove_prefix(1);
    if (!text.empty() && text.front() == ':') {
      if (ellipsis) return std::nullopt;
      ellipsis = filled;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return std::nullopt;  // a trailing single ":"
    }
  }
  if (ellipsis) {
    if (filled == 16) return std::nullopt;  // "::" must stand for at least one group
    const std::size_t tail = filled - *ellipsis;
    for (std::size_t i = 0; i < tail; ++i) out[15 - i] = out[filled - 1 - i];
    for (std::size_t i = *ellipsis; i < 16 - tail; ++i) out[i] = 0;
  } else if (filled != 16) {
    return std::nullopt;
  }
  return out;
}

// Where the authority begins: after a leading "scheme://" or "//", else at 0.
std::size_t AuthorityStart(std::string_view address) {
  if (address.starts_with("//")) return 2;
  std::size_t i = 0;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (address.empty() || !alpha(address[0])) return 0;
  while (i < address.size() && (alpha(address[i]) || IsDigit(address[i]) || address[i] == '+' ||
                                address[i] == '-' || address[i] == '.')) {
    ++i;
  }
  return address.substr(i).starts_with("://") ? i + 3 : 0;
}

}  // namespace

std::string prefixScheme(std::string_view text, std::string_view scheme) {
  if (text.starts_with("//")) {
    return scheme.empty() ? std::string(text) : std::string(scheme) + ":" + std::string(text);
  }
  if (text.find("://") != std::string_view::npos) return std::string(text);
  std::string out = "//" + std::string(text);
  return scheme.empty() ? out : std::string(scheme) + ":" + out;
}

Result<Url> ParseURL(std::string_view text, std::string_view defaultScheme) {
  return Url::Parse(prefixScheme(Trim(text), defaultScheme));
}

Url ParseTargetURL(std::string_view text, std::string_view defaultScheme) {
  auto parsed = ParseURL(text, defaultScheme);
  if (!parsed) {
    Url star;
    star.host = "*";
    return star;
  }
  Url target;
  target.scheme = std::move(parsed->scheme);
  target.host = parsed->host.empty() ? "*" : std::move(parsed->host);
  target.port = std::move(parsed->port);
  return target;
}

Error UrlError(std::string_view op, std::string_view url, Error cause) {
  return Error::Wrap(std::string(op) + " " + Quote(url), std::move(cause));
}

Result<HostPort> SplitHostPort(const Url* url) {
  if (url == nullptr) return Fail(UrlError("SplitHostPort", "nil", Error("nil URL")));
  // The record keeps host and port apart; together they are the host text.
  const std::string stored = url->port.empty() ? url->host : url->host + ":" + url->port;
  const std::string_view text = Trim(stored);
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || text.find(']', colon) != std::string_view::npos) {
    return HostPort{std::string(text), 0};
  }
  const std::string_view digits = text.substr(colon + 1);
  std::uint32_t port = 0;
  for (char c : digits) {
    if (!IsDigit(c)) {
      return Fail(UrlError("SplitHostPort", stored, Error("parsing " + Quote(digits) + ": invalid syntax")));
    }
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) {
      return Fail(UrlError("SplitHostPort", stored, Error("parsing " + Quote(digits) + ": value out of range")));
    }
  }
  return HostPort{std::string(text.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

bool IsLoopbackHost(std::string_view host) {
  host = Trim(host);
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto v4 = ParseIPv4(host)) return (*v4)[0] == 127;
  auto v6 = ParseIPv6(host);
  if (!v6) return false;
  static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (*v6 == kLoopback) return true;
  static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  for (std::size_t i = 0; i < kMapped.size(); ++i) {
    if ((*v6)[i] != kMapped[i]) return false;
  }
  return (*v6)[12] == 127;
}

std::string MaskCredentials(std::string_view address) {
  const std::size_t start = AuthorityStart(address);
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(address);
  const std::string_view userinfo = address.substr(start, at - start);
  const char* mask = userinfo.find(':') != std::string_view::npos ? "<username>:<password>@" : "<username>@";
  return std::string(address.substr(0, start)) + mask + std::string(address.substr(at + 1));
}

std::string MaskCredentialsIn(std::string_view message, std::string_view address) {
  const std::string masked = MaskCredentials(address);
  if (masked == address) return std::string(message);
  auto replace_all = [](std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  std::string out(message);
  replace_all(out, Quote(address), Quote(masked));
  replace_all(out, address, masked);
  // What the mask hides: a quoted piece of it must not survive elsewhere,
  // escaped or not. A parser that stopped at a "#" in the password quotes
  // the address cut there: a beginning of the address reaching past the
  // scheme is masked too.
  const std::size_t start = AuthorityStart(address);
  const std::string_view secret = address.substr(start, address.rfind('@') - start);
  const std::string quoted_secret = Quote(secret);
  const std::string_view escaped_secret = std::string_view(quoted_secret).substr(1, quoted_secret.size() - 2);
  const std::string quoted_address = Quote(address);
  const std::string_view escaped_address = std::string_view(quoted_address).substr(1, quoted_address.size() - 2);
  auto reveals = [&](std::string_view piece) {
    if (piece.empty()) return false;
    if (secret.find(piece) != std::string_view::npos || escaped_secret.find(piece) != std::string_view::npos) {
      return true;
    }
    return piece.size() > start && escaped_address.starts_with(piece);
  };
  std::string result;
  std::size_t i = 0;
  while (i < out.size()) {
    const std::size_t open = out.find('"', i);
    if (open == std::string::npos) break;
    std::size_t close = open + 1;
    while (close < out.size() && out[close] != '"') close += out[close] == '\\' ? 2 : 1;
    if (close >= out.size()) break;
    const std::string_view piece = std::string_view(out).substr(open + 1, close - open - 1);
    result += out.substr(i, open - i);
    if (reveals(piece)) {
      result += "\"<masked>\"";
    } else {
      result += out.substr(open, close - open + 1);
    }
    i = close + 1;
  }
  result += out.substr(i < out.size() ? i : out.size());
  return result;
}

}  // namespace korvex::api::proxy
