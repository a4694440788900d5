#include "net/http_head_parser.h"

#include <string>

#include "base/strings.h"

namespace korvex::net {
namespace {

// The status code of "HTTP/1.1 200 OK" or "HTTP/2 200": 0 unless three digits.
int StatusCode(std::string_view code) {
  if (code.size() != 3) return 0;
  int status = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

}  // namespace

void HeadParser::Line(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    head_ = ResponseHead{};
    const auto code_at = line.find(' ');
    if (code_at == std::string_view::npos) return;
    const std::string_view rest = line.substr(code_at + 1);
    const auto reason_at = rest.find(' ');
    head_.status = StatusCode(rest.substr(0, reason_at));
    if (reason_at != std::string_view::npos) head_.reason = std::string(TrimBlanks(rest.substr(reason_at)));
    return;
  }
  if (line.starts_with(' ') || line.starts_with('\t')) {
    if (head_.headers.empty()) return;  // folds nothing: a head may not begin so
    const std::string_view more = TrimBlanks(line);
    if (more.empty()) return;
    std::string& value = head_.headers.back().second;
    if (!value.empty()) value += ' ';
    value += more;
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = TrimBlanks(line.substr(0, colon));
  if (name.empty()) return;
  head_.headers.emplace_back(std::string(name), std::string(TrimBlanks(line.substr(colon + 1))));
}

ResponseHead ParseHead(std::string_view block) {
  HeadParser parser;
  while (!block.empty()) {
    const auto end = block.find('\n');
    parser.Line(block.substr(0, end));
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
  }
  return parser.head();
}

}  // namespace korvex::net
