/*
 * Chooses the proxy for a request, first from a JSON configuration file and then from the
 * environment variables. A provider reads both sources afresh on each lookup, and trouble in one
 * of them becomes a diagnostic line while the search goes on, so callers see either a proxy or
 * null. Only proxies from the environment are subject to the bypass lists, whose entries are
 * matched against the target's host by a small glob matcher. The state shared between providers is
 * the diagnostic sink, guarded by a mutex.
 */
#include "pkg/api/proxy/provider.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "base/environment.h"
#include "base/file_io.h"
#include "base/json_decode.h"
#include "base/path.h"
#include "base/self.h"
#include "log/local_time.h"
#include "pkg/api/proxy/url.h"

namespace korvex::api::proxy {
namespace {

// A value of the application-defined range of Windows error numbers (bit
// 29), so that no system error can pass for it.
constexpr std::uint32_t kNotFoundCode = 0x20000001;
// 1 MiB, applied to the size reported before reading and again while reading.
constexpr std::int64_t kMaxConfigFileSize = 1 << 20;

std::string_view Trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of UTF-8
// sequences stay as they are.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// --- diagnostic stream ---

std::mutex& SinkMutex() {
  // A static inside the function is built on first use, so a diagnostic written during static
  // initialisation elsewhere finds it ready.
  static std::mutex mutex;
  return mutex;
}
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// --- patterns ---

constexpr char32_t kBadRune = 0xFFFD;

// One UTF-8 character at the front of text; 0 bytes taken for an invalid one.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view text) {
  // The text must not be empty; the callers check that first.
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = 0;
  char32_t r = 0;
  // The smallest value that needs this many bytes. A longer form than necessary is refused below:
  // C0 80 decodes to 0, which is less than 0x80.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kBadRune, 0};
  }
  if (text.size() < n) return {kBadRune, 0};
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {kBadRune, 0};
    // Each further byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 41 = 233, which is
    // U+00E9.
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kBadRune, 0};
  return {r, n};
}

// One step of a compiled pattern. The rune is used by literals only, the ranges and the negation
// by classes only.
struct Token {
  enum class Kind { kLiteral, kAny, kStar, kClass } kind = Kind::kLiteral;
  char32_t rune = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  [[nodiscard]] bool InClass(char32_t r) const {
    bool in = false;
    // Both ends belong to the range. A reversed range such as "z-a" is accepted by Compile but
    // contains nothing.
    for (const auto& [lo, hi] : ranges) in = in || (lo <= r && r <= hi);
    return in != negated;
  }
};

// One character of a bracket expression; nothing when it is missing, "-",
// "]", not UTF-8, or the last character of the pattern (no closing "]").
std::optional<char32_t> ClassRune(std::string_view& pattern) {
  if (pattern.empty() || pattern[0] == '-' || pattern[0] == ']') return std::nullopt;
  const auto [r, n] = DecodeRune(pattern);
  if (n == 0) return std::nullopt;
  pattern.remove_prefix(n);
  // The caller may therefore look at pattern[0] after a success without checking for the end.
  if (pattern.empty()) return std::nullopt;
  return r;
}

// Turns a pattern into tokens, or returns nothing if it is malformed. The backslash is not an
// escape but a literal like any other character. An unclosed "[", an empty class "[]" and a class
// with a dangling "-" such as "[a-]" are all malformed.
std::optional<std::vector<Token>> Compile(std::string_view pattern) {
  std::vector<Token> tokens;
  while (!pattern.empty()) {
    Token token;
    const char c = pattern[0];
    if (c == '*') {
      pattern.remove_prefix(1);
      token.kind = Token::Kind::kStar;
      // Consecutive stars match what one does.
      if (!tokens.empty() && tokens.back().kind == Token::Kind::kStar) continue;
    } else if (c == '?') {
      pattern.remove_prefix(1);
      token.kind = Token::Kind::kAny;
    } else if (c == '[') {
      pattern.remove_prefix(1);
      token.kind = Token::Kind::kClass;
      if (!pattern.empty() && pattern[0] == '^') {
        token.negated = true;
        pattern.remove_prefix(1);
      }
      for (;;) {
        // "]" closes the class only after at least one range; before that, ClassRune refuses it
        // and the pattern fails.
        if (!pattern.empty() && pattern[0] == ']' && !token.ranges.empty()) {
          pattern.remove_prefix(1);
          break;
        }
        const auto lo = ClassRune(pattern);
        if (!lo) return std::nullopt;
        // A single character is stored as a range that starts and ends with it.
        char32_t hi = *lo;
        if (pattern[0] == '-') {
          pattern.remove_prefix(1);
          const auto upper = ClassRune(pattern);
          if (!upper) return std::nullopt;
          hi = *upper;
        }
        token.ranges.emplace_back(*lo, hi);
      }
    } else {
      const auto [r, n] = DecodeRune(pattern);
      if (n == 0) return std::nullopt;
      pattern.remove_prefix(n);
      token.rune = r;
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// --- configuration file ---

Result<std::string> ReadWholeFile(const std::string& path) {
  auto file = File::Open(path, File::Mode::kRead);
  if (!file) return Fail(file.error());
  std::string content;
  char buffer[16384];
  for (;;) {
    auto n = file->Read(buffer, sizeof buffer);
    if (!n) return Fail(n.error());
    // A read of zero bytes is the end of the file.
    if (*n == 0) break;
    content.append(buffer, *n);
    // The size was checked before; a file that grows meanwhile stops here.
    if (content.size() > static_cast<std::size_t>(kMaxConfigFileSize)) break;
  }
  return content;
}

}  // namespace

Error notFoundError() { return Error::System(kNotFoundCode, "No proxy found"); }

// Only the bare error counts. One that wraps another error is a real failure, even if the code is
// the same.
bool isNotFound(const Error& err) { return err.inner() == nullptr && err.code() == kNotFoundCode; }

void writeDiagnostic(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  // The lock is held while the sink runs, so a sink must not write a diagnostic or replace the
  // sink itself.
  std::lock_guard lock(SinkMutex());
  if (Sink()) {
    Sink()(line);
    return;
  }
  const log::LocalTime t = log::ToLocal(std::chrono::system_clock::now());
  // The time stamp with its trailing space takes 20 characters for a four-digit year.
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  (void)WriteStderr(prefix + line);
}

void setDiagnosticSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

// Matches the whole name, not a part of it; nothing is returned for a malformed pattern. All
// positions the pattern could be at are followed together, so there is no backtracking and the
// work is bounded by pattern length times name length. For "a*c" and "abc", the positions go from
// 0 to {1, 2} after "a", stay {1, 2} after "b", and become {1, 2, 3} after "c"; 3 is the end, so
// it matches.
std::optional<bool> matchPattern(std::string_view pattern, std::string_view name) {
  const auto tokens = Compile(pattern);
  if (!tokens) return std::nullopt;
  const std::size_t end = tokens->size();
  // The set of pattern positions reached so far; a star's position stays
  // reached while it consumes, and reaching it reaches the next one too.
  std::vector<char> current(end + 1, 0);
  std::vector<char> next(end + 1, 0);
  // One pass from left to right is enough, because a star only opens the position after it. It
  // must run before the first character and after each one, or a star could not match nothing.
  auto close = [&](std::vector<char>& states) {
    for (std::size_t i = 0; i < end; ++i) {
      if (states[i] && (*tokens)[i].kind == Token::Kind::kStar) states[i + 1] = 1;
    }
  };
  current[0] = 1;
  close(current);
  while (!name.empty()) {
    auto [r, n] = DecodeRune(name);
    if (n == 0) n = 1;  // an invalid byte is one unknown character
    name.remove_prefix(n);
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (std::size_t i = 0; i < end; ++i) {
      if (!current[i]) continue;
      const Token& token = (*tokens)[i];
      switch (token.kind) {
        case Token::Kind::kStar:
          // A star and a question mark stop at a backslash; literals and classes may match one.
          if (r != U'\\') next[i] = 1;
          break;
        case Token::Kind::kAny:
          if (r != U'\\') next[i + 1] = 1;
          break;
        case Token::Kind::kLiteral:
          if (r == token.rune) next[i + 1] = 1;
          break;
        case Token::Kind::kClass:
          if (token.InClass(r)) next[i + 1] = 1;
          break;
      }
    }
    close(next);
    for (char s : next) any = any || s;
    // Once no position is left, no further character can bring one back.
    if (!any) return false;
    current.swap(next);
  }
  return current[end] != 0;
}

void provider::init() {
  // An unset variable reads as an empty string, so the lookups below treat unset and empty alike.
  getEnv = [](std::string_view name) { return GetEnv(name).value_or(std::string()); };
  resolveTimeout = 5000;
  connectTimeout = 5000;
  sendTimeout = 20000;
  receiveTimeout = 20000;
}

ProxyPtr provider::get(std::string_view protocol, const Url& target) const {
  // The target plays no part in this step: a usable entry of the file wins even for a host that
  // NO_PROXY lists.
  if (ProxyPtr found = readConfigFileProxy(protocol)) return found;
  return readSystemEnvProxy(protocol, target);
}

ProxyPtr provider::readConfigFileProxy(std::string_view protocol) const {
  auto entries = unmarshalProxyConfigFile();
  if (!entries) {
    writeDiagnostic("[proxy.Provider.readConfigFileProxy]: " + entries.error().message() + "\n");
    return nullptr;
  }
  // The keys were lowered when the file was read and the protocol is not, so it must be given in
  // lower case to be found.
  const auto entry = entries->find(std::string(protocol));
  if (entry == entries->end()) return nullptr;
  if (auto url = ParseURL(entry->second, ""); url) {
    if (auto made = NewProxy(&*url, "ConfigurationFile"); made) return *made;
  }
  writeDiagnostic("[proxy.Provider.readConfigFileProxy]: invalid config file proxy, skipping \"" +
                  std::string(protocol) + "\": \"" + MaskCredentials(entry->second) + "\"\n");
  return nullptr;
}

Result<std::map<std::string, std::string>> provider::unmarshalProxyConfigFile() const {
  std::map<std::string, std::string> entries;
  // No configured file is a normal case and gives an empty map; a configured file that is missing
  // is an error and gets reported.
  if (configFile.empty()) return entries;
  // The platform's own cleaning: Windows paths on Windows; on POSIX the
  // Windows form (backslashes) would name another file.
  const std::string path = JoinPath({configFile});
  auto status = StatPath(path);
  if (!status) return Fail(status.error());
  if (!status->exists) return Fail("proxy configuration file not present: " + path);
  if (status->directory) return Fail("proxy configuration file is a directory: " + path);
  if (status->size <= 0) return Fail("proxy configuration file empty: " + path);
  if (status->size > kMaxConfigFileSize) return Fail("proxy configuration file too large: " + path);
  auto content = ReadWholeFile(path);
  if (!content) return Fail("failed to read proxy configuration file: " + path + ": " + content.error().message());
  auto unmarshalFailure = [&path](std::string_view cause) {
    return Fail("failed to unmarshal proxy configuration file: " + path + ": " + std::string(cause));
  };
  auto value = json::DecodeFirstValue(*content);
  if (!value) return unmarshalFailure(value.error().message());
  // A file holding just null counts as one without entries.
  if (value->is_null()) return entries;
  if (!value->is_object()) {
    return unmarshalFailure("json: cannot unmarshal " + std::string(json::KindName(*value)) +
                            " into a map of strings");
  }
  for (const auto& [name, member] : value->items()) {
    std::string text;
    if (member.is_string()) {
      text = member.get<std::string>();
    } else if (!member.is_null()) {
      // One member of a wrong type rejects the whole file, including the good entries. A null
      // member is kept as an empty string.
      return unmarshalFailure("json: cannot unmarshal " + std::string(json::KindName(member)) +
                              " into a map value of type string");
    }
    // Names that differ only in case fall together, and the one visited last wins.
    entries[Lower(name)] = std::move(text);
  }
  return entries;
}

ProxyPtr provider::readSystemEnvProxy(std::string_view protocol, const Url& target) const {
  // "https" looks at HTTPS_PROXY and then https_proxy; "socks5" looks at ALL_PROXY and then
  // all_proxy.
  const std::string base = std::string(protocol).starts_with("socks") ? "all" : std::string(protocol);
  const std::string names[] = {Upper(base + "_proxy"), Lower(base + "_proxy")};
  const std::pair<std::string, std::string> bypassLists[] = {{"NO_PROXY", getEnv("NO_PROXY")},
                                                             {"no_proxy", getEnv("no_proxy")}};
  for (const std::string& name : names) {
    auto found = parseEnvProxy(name);
    if (!found) {
      // A variable that is unset or blank is passed over without a word; only a value that could
      // not be used is reported.
      if (!isNotFound(found.error())) {
        const std::string value(Trim(getEnv(name)));
        // The error text may quote the value as it was set or with a scheme put in front, so
        // credentials are masked for both forms.
        std::string cause = MaskCredentialsIn(found.error().message(), value);
        cause = MaskCredentialsIn(cause, prefixScheme(value, ""));
        writeDiagnostic("[proxy.Provider.readSystemEnvProxy]: failed to parse \"" + name + "\" value: " + cause +
                        "\n");
      }
      continue;
    }
    bool bypassed = false;
    for (const auto& [listName, list] : bypassLists) {
      if (list.empty()) continue;
      bypassed = isProxyBypass(target, list, ",");
      writeDiagnostic("[proxy.Provider.readSystemEnvProxy]: \"" + listName + "\"=\"" + list +
                      "\", targetUrl=" + target.ToString() + ", bypass=" + (bypassed ? "true" : "false"));
      // A match in the first list settles it, and the second is not consulted.
      if (bypassed) break;
    }
    // A bypassed proxy does not end the search: the lower-case variable is still tried, against
    // the same lists.
    if (!bypassed) return *found;
  }
  return nullptr;
}

Result<ProxyPtr> provider::parseEnvProxy(std::string_view name) const {
  auto url = parseEnvURL(name);
  if (!url) return Fail(url.error());
  // The label records which variable the proxy came from, for example "Environment[HTTPS_PROXY]".
  return NewProxy(&*url, "Environment[" + std::string(name) + "]");
}

Result<Url> provider::parseEnvURL(std::string_view name) const {
  const std::string value(Trim(getEnv(name)));
  if (value.empty()) return Fail(notFoundError());
  return ParseURL(value, "");
}

// Tells whether an entry of the list covers the target's host; the port is not compared. Each
// entry is tried as written and then widened to subdomains, and the first match ends the search. A
// malformed entry ends it too, with false, so entries after it are not looked at.
bool provider::isProxyBypass(const Url& target, std::string_view list, std::string_view separator) const {
  auto split = SplitHostPort(&target);
  // If the target cannot be split, the host is empty, which a lone "*" still matches.
  const std::string host = split ? split->host : std::string();
  while (true) {
    // An empty separator makes the whole list a single entry.
    const std::size_t cut = separator.empty() ? std::string_view::npos : list.find(separator);
    const std::string_view entry = Trim(list.substr(0, cut));
    if (!entry.empty()) {
      if (entry == "<local>" && IsLoopbackHost(host)) return true;
      const auto direct = matchPattern(entry, host);
      if (!direct) return false;
      if (*direct) return true;
      std::string widened(entry);
      // Both "example.com" and ".example.com" become "*.example.com", which matches
      // "api.example.com" and also "a.b.example.com", since a star runs across dots.
      if (!widened.starts_with('*')) widened = (widened.starts_with('.') ? "*" : "*.") + widened;
      const auto wide = matchPattern(widened, host);
      if (!wide) return false;
      if (*wide) return true;
    }
    if (cut == std::string_view::npos) break;
    // After a trailing separator the rest is empty; the next round skips it and ends the loop.
    list.remove_prefix(cut + separator.size());
  }
  return false;
}

ProxyPtr fileEnvProvider::GetProxy(std::string_view protocol, std::string_view targetUrl) const {
  // The target is parsed with the protocol at hand, and the resulting Url is what the bypass lists
  // are checked against.
  return base_.get(protocol, ParseTargetURL(targetUrl, protocol));
}

}  // namespace korvex::api::proxy
