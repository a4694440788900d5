#include "net/url.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace korvex::net {
namespace {

enum class Mode { kPath, kHost, kUserPassword, kFragment };

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Where the user information of an address may lie: from the authority's
// start to the last "@" of the whole text, that "@" included. This covers
// what the parser reads as user information (up to the last "@" before the
// authority ends) and any part of a password with an unescaped "/", "?" or
// "#" that the parser would read as path, query or fragment.
struct UserinfoSpan {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the "@"
  bool has_colon = false;
};

std::size_t AuthorityStart(std::string_view address) {
  if (address.starts_with("//")) return 2;
  if (address.empty() || !IsAlpha(address[0])) return 0;
  std::size_t i = 1;
  while (i < address.size() && (IsAlpha(address[i]) || IsDigit(address[i]) || address[i] == '+' ||
                                address[i] == '-' || address[i] == '.')) {
    ++i;
  }
  return address.substr(i).starts_with("://") ? i + 3 : 0;
}

std::optional<UserinfoSpan> FindUserinfo(std::string_view address) {
  const std::size_t start = AuthorityStart(address);
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  const std::string_view userinfo = address.substr(start, at - start);
  return UserinfoSpan{start, at + 1, userinfo.find(':') != std::string_view::npos};
}

std::string_view MaskText(const UserinfoSpan& span) {
  return span.has_colon ? "<username>:<password>@" : "<username>@";
}

// The text being parsed, for error messages: whatever they quote of it is
// masked here, on the raw text and before quoting, so that no escape or
// control byte can make a piece of the user information slip past.
class Masking {
 public:
  explicit Masking(std::string_view text) : text_(text), span_(FindUserinfo(text)) {}

  // A view into the text, quoted, its user information masked.
  [[nodiscard]] std::string Whole(std::string_view piece) const {
    const auto [begin, end] = Offsets(piece);
    if (!span_ || end <= span_->begin || begin >= span_->end) return Quote(piece);
    std::string shown(text_.substr(begin, std::max(begin, span_->begin) - begin));
    shown += MaskText(*span_);
    if (end > span_->end) shown += text_.substr(span_->end, end - span_->end);
    return Quote(shown);
  }
  // A view into the text that a reason names (a bad escape, a port),
  // quoted; "<masked>" when any of it is user information.
  [[nodiscard]] std::string Piece(std::string_view piece) const {
    const auto [begin, end] = Offsets(piece);
    if (span_ && begin < span_->end && end > span_->begin) return Quote("<masked>");
    return Quote(piece);
  }

 private:
  std::pair<std::size_t, std::size_t> Offsets(std::string_view piece) const {
    const auto begin = static_cast<std::size_t>(piece.data() - text_.data());
    return {begin, begin + piece.size()};
  }
  std::string_view text_;
  std::optional<UserinfoSpan> span_;
};

bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

// Whether the byte must be percent-escaped in that part of a URL.
bool ShouldEscape(char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kFragment: return false;
        case Mode::kHost: return true;
      }
      return true;
    default:
      break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string Escape(std::string_view text, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (ShouldEscape(c, mode)) {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view text, Mode mode, const Masking& masking) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || HexDigitValue(text[i + 1]) < 0 || HexDigitValue(text[i + 2]) < 0) {
        return Fail(masking.Piece(text.substr(i, 3)) + " is not a valid escape");
      }
      // In a host only non-ASCII bytes and "%25" may be escaped.
      if (mode == Mode::kHost && HexDigitValue(text[i + 1]) < 8 && text.substr(i, 3) != "%25") {
        return Fail(masking.Piece(text.substr(i, 3)) + " is not allowed in a host name");
      }
      out.push_back(static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2])));
      i += 2;
      continue;
    }
    if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 && ShouldEscape(c, mode)) {
      return Fail(masking.Piece(text.substr(i, 1)) + " is not allowed in a host name");
    }
    out.push_back(c);
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view text) {
  for (char c : text) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Host and port of an authority's host part.
Status ParseHost(std::string_view text, Url& url, const Masking& masking) {
  std::string_view host = text;
  std::string_view colon_port;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.rfind(']');
    if (close == std::string_view::npos) return Fail("host " + masking.Piece(text) + " has no closing \"]\"");
    host = text.substr(0, close + 1);
    colon_port = text.substr(close + 1);
  } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    colon_port = text.substr(colon);
  }
  if (!ValidOptionalPort(colon_port)) {
    if (!colon_port.starts_with(':')) return Fail(masking.Piece(colon_port) + " after the host is not a port");
    return Fail("port " + masking.Piece(colon_port.substr(1)) + " is not a number");
  }
  auto decoded = Unescape(host, Mode::kHost, masking);
  if (!decoded) return Fail(decoded.error());
  url.host = std::move(*decoded);
  url.port = colon_port.empty() ? std::string() : std::string(colon_port.substr(1));
  return {};
}

Status ParseAuthority(std::string_view authority, Url& url, const Masking& masking) {
  const auto at = authority.rfind('@');
  if (auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), url, masking);
      !host) {
    return host;
  }
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail("the user information holds a character that must be percent-escaped");
  url.has_user = true;
  const auto colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword, masking);
  if (!name) return Fail(name.error());
  url.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword, masking);
    if (!password) return Fail(password.error());
    url.password = std::move(*password);
    url.has_password = true;
  }
  return {};
}

Status ParseWithoutFragment(std::string_view text, Url& url, const Masking& masking) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7f) {
      return Fail("control character " + masking.Piece(text.substr(i, 1)) + " is not allowed");
    }
  }
  if (text == "*") {
    url.path = "*";
    return {};
  }
  std::string_view rest = text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("the scheme before \":\" is empty");
      url.scheme = AsciiLower(text.substr(0, i));
      rest = text.substr(i + 1);
    }
    break;
  }

  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    if (question + 1 == rest.size()) {
      url.force_query = true;
    } else {
      url.query = std::string(rest.substr(question + 1));
    }
    rest = rest.substr(0, question);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return {};
    }
    if (const std::string_view first = rest.substr(0, rest.find('/')); first.find(':') != std::string_view::npos) {
      return Fail("first path segment " + masking.Piece(first) + " holds a colon");
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto parsed = ParseAuthority(authority, url, masking); !parsed) return parsed;
  } else if (!url.scheme.empty() && rest.starts_with("/")) {
    url.omit_host = true;
  }
  auto path = Unescape(rest, Mode::kPath, masking);
  if (!path) return Fail(path.error());
  url.path = std::move(*path);
  return {};
}

// RFC 3986 5.2.4 on a decoded path.
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  const bool absolute = path.starts_with('/');
  bool trailing_slash = false;
  std::size_t start = absolute ? 1 : 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    const bool last = slash == std::string_view::npos;
    if (segment == ".") {
      trailing_slash = last;
    } else if (segment == "..") {
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(segment);
      trailing_slash = false;
    }
    if (last) break;
    start = slash + 1;
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  if (trailing_slash && !result.empty() && result.back() != '/') result += '/';
  return result;
}

}  // namespace

Result<Url> ResolveReference(const Url& base, std::string_view reference) {
  auto parsed = Url::Parse(reference);
  if (!parsed) return Fail(parsed.error());
  Url ref = std::move(*parsed);
  if (!ref.scheme.empty()) {
    ref.path = RemoveDotSegments(ref.path);
    return ref;
  }
  Url target = base;
  target.opaque.clear();
  target.fragment = ref.fragment;
  if (!ref.host.empty() || ref.has_user) {  // "//host/path"
    target.username = ref.username;
    target.password = ref.password;
    target.has_user = ref.has_user;
    target.has_password = ref.has_password;
    target.host = ref.host;
    target.port = ref.port;
    target.path = RemoveDotSegments(ref.path);
    target.query = ref.query;
    target.force_query = ref.force_query;
    return target;
  }
  if (ref.path.empty()) {
    if (!ref.query.empty() || ref.force_query) {
      target.query = ref.query;
      target.force_query = ref.force_query;
    }
    return target;
  }
  if (ref.path.starts_with('/')) {
    target.path = RemoveDotSegments(ref.path);
  } else {
    std::string merged;
    if (base.path.empty()) {
      merged = "/" + ref.path;
    } else {
      merged = base.path.substr(0, base.path.rfind('/') + 1) + ref.path;
    }
    target.path = RemoveDotSegments(merged);
  }
  target.omit_host = false;
  target.query = ref.query;
  target.force_query = ref.force_query;
  return target;
}

Result<Url> Url::Parse(std::string_view text) {
  const Masking masking(text);
  const auto hash = text.find('#');
  const std::string_view before = text.substr(0, hash);
  Url url;
  if (auto parsed = ParseWithoutFragment(before, url, masking); !parsed) {
    return Fail("invalid URL " + masking.Whole(before) + ": " + parsed.error().message());
  }
  if (hash != std::string_view::npos) {
    const std::string_view fragment = text.substr(hash + 1);
    if (auto checked = Unescape(fragment, Mode::kFragment, masking); !checked) {
      return Fail("invalid URL " + masking.Whole(text) + ": " + checked.error().message());
    }
    url.fragment = std::string(fragment);
  }
  return url;
}

std::string EscapeUrlPath(std::string_view path) { return Escape(path, Mode::kPath); }

std::string MaskUserinfo(std::string_view address) {
  const auto span = FindUserinfo(address);
  if (!span) return std::string(address);
  return std::string(address.substr(0, span->begin)) + std::string(MaskText(*span)) +
         std::string(address.substr(span->end));
}

std::string MaskUserinfoInText(std::string_view text) {
  // A token ends at a blank or a quote: what a library puts around an
  // address it names.
  const auto ends_token = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == '(' || c == ')' || c == '[' || c == ']';
  };
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (ends_token(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !ends_token(text[end])) ++end;
    out += MaskUserinfo(text.substr(i, end - i));
    i = end;
  }
  return out;
}

std::expected<std::uint16_t, PortFault> ParsePort(std::string_view text) {
  if (text.empty()) return std::unexpected(PortFault::kNotANumber);
  std::uint32_t port = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::unexpected(PortFault::kNotANumber);
    // Saturates, so that any count of digits stays in range of the type.
    port = std::min<std::uint32_t>(port * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
  }
  if (port > 65535) return std::unexpected(PortFault::kOutOfRange);
  return static_cast<std::uint16_t>(port);
}

std::uint16_t DefaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  if (scheme.starts_with("socks")) return 1080;
  return 0;
}

std::optional<std::uint16_t> Url::PortNumber() const {
  if (port.empty()) return DefaultPort(scheme);
  const auto number = ParsePort(port);
  if (!number) return std::nullopt;
  return *number;
}

std::string Url::ToString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    bool authority = false;
    if (!scheme.empty() || !host.empty() || !port.empty() || has_user) {
      if (!(omit_host && host.empty() && !has_user)) {
        authority = !host.empty() || !port.empty() || !path.empty() || has_user;
        if (authority) out += "//";
        if (has_user) {
          out += Escape(username, Mode::kUserPassword);
          if (has_password) out += ":" + Escape(password, Mode::kUserPassword);
          out += "@";
        }
        out += Escape(host, Mode::kHost);
        // A host holding a ":" came from "host:" with an empty port; without
        // that ":" the text would read as a port.
        if (!port.empty() || (host.find(':') != std::string::npos && !host.starts_with('['))) out += ":" + port;
      }
    }
    std::string escaped = EscapeUrlPath(path);
    // Without an authority, a path beginning "//" would read as one.
    if (!authority && escaped.starts_with("//")) escaped.replace(1, 1, "%2F");
    if (!escaped.empty() && escaped[0] != '/' && !host.empty()) out += "/";
    // A relative path whose first segment holds a colon would read as a scheme.
    if (out.empty() && escaped.substr(0, escaped.find('/')).find(':') != std::string::npos) out += "./";
    out += escaped;
  }
  if (force_query || !query.empty()) out += "?" + query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

}  // namespace korvex::net
