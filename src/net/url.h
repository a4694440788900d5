// A URL after RFC 3986 as the system reads and writes addresses:
//   scheme://user:password@host:port/path?query#fragment
// The path is kept decoded and escaped again when formatted; query and
// fragment are kept as written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex::net {

struct Url {
  std::string scheme;    // as written, e.g. "https"
  std::string opaque;    // "scheme:opaque" forms without "//" ("mailto:x")
  std::string username;  // decoded
  std::string password;  // decoded
  bool has_user = false;
  bool has_password = false;
  std::string host;      // decoded; an IPv6 literal keeps its brackets
  std::string port;      // digits, or empty
  std::string path;      // decoded
  std::string query;     // raw, without "?"
  bool force_query = false;  // a "?" with nothing after it
  std::string fragment;  // raw, without "#"
  bool omit_host = false;  // "scheme:/path": no "//" written back

  // Parses an absolute or relative reference. Errors read
  // `invalid URL "TEXT": REASON`, REASON naming the fault and the piece of
  // TEXT at fault: `"%zz" is not a valid escape`, `port "x" is not a number`,
  // `control character "\n" is not allowed`, `first path segment "a:b" holds
  // a colon`, ... They never show user information: TEXT is masked as
  // MaskUserinfo does, and a piece of it that REASON would quote reads
  // "<masked>".
  [[nodiscard]] static Result<Url> Parse(std::string_view text);

  // The text form: the path percent-escaped where needed, a "/" put between
  // host and a relative path.
  [[nodiscard]] std::string ToString() const;

  // The port as a number: the written one (ParsePort), else the scheme's
  // default (DefaultPort, 0 when it has none); none when the written one is
  // no port. A written 0 comes back as 0: whether it may be used is the
  // caller's to say.
  [[nodiscard]] std::optional<std::uint16_t> PortNumber() const;
};

// Why a port text names no port.
enum class PortFault {
  kNotANumber,  // empty, or anything but decimal digits (a sign, a blank)
  kOutOfRange,  // digits above 65535
};

// The number of a port written in a URL: decimal digits only, leading
// zeros allowed ("0080" is 80), at most 65535. 0 is a number here.
[[nodiscard]] std::expected<std::uint16_t, PortFault> ParsePort(std::string_view text);

// The port a scheme (lower case) implies: 80 for http, 443 for https, 1080
// for the socks schemes; 0 for any other.
[[nodiscard]] std::uint16_t DefaultPort(std::string_view scheme);

// The absolute URL that `reference` (absolute or relative, e.g. a Location
// header) names when read against the absolute `base` (RFC 3986 5.2):
// dot segments removed, the fragment taken from the reference.
[[nodiscard]] Result<Url> ResolveReference(const Url& base, std::string_view reference);

// Percent-escapes a decoded path for a URL ("/a b" -> "/a%20b").
[[nodiscard]] std::string EscapeUrlPath(std::string_view path);

// The address as it may be shown: from the authority's start (after
// "scheme://" or a leading "//", else the start of the text) to the last "@"
// of the whole text becomes "<username>:<password>@" when it holds a ":",
// else "<username>@". The last "@" of the whole text counts, not the last
// one of the authority: a password may hold "/", "?" or "#" unescaped, and
// what the parser would read as path then stays masked too.
//   "http://u:p@h:1" -> "http://<username>:<password>@h:1"
// Mask the raw text, then quote or escape it, never the other way round.
[[nodiscard]] std::string MaskUserinfo(std::string_view address);

// A free text made elsewhere (a library's error message) with every token
// that holds an "@" masked as above; tokens end at blanks, quotes, and
// brackets.
[[nodiscard]] std::string MaskUserinfoInText(std::string_view text);

}  // namespace korvex::net
