#include "net/http_head_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvex::net {
namespace {

std::string Fields(const ResponseHead& head) {
  std::string text;
  for (const auto& [name, value] : head.headers) text += "[" + name + "=" + value + "]";
  return text;
}

// The one reading both halves share: folded lines, blanks, stray lines.
TEST(HeadParser, FieldsFoldedLinesAndStrayLines) {
  const struct {
    std::string_view what;
    std::string_view block;
    std::string_view fields;
  } kCases[] = {
      {"fields in order, repeats kept", "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nA: 3\r\n\r\n", "[A=1][B=2][A=3]"},
      {"blanks around names and values", "HTTP/1.1 200 OK\r\nX-Pad-Name :\t v a l \t\r\n", "[X-Pad-Name=v a l]"},
      {"a folded line continues its field", "HTTP/1.1 200 OK\r\nX-Long: first\r\n  second\r\n\tthird\r\nB: 2\r\n",
       "[X-Long=first second third][B=2]"},
      {"a fold of an empty value", "HTTP/1.1 200 OK\r\nX-Empty:\r\n later\r\n", "[X-Empty=later]"},
      {"a blank folded line adds nothing", "HTTP/1.1 200 OK\r\nX-A: a\r\n \t \r\n", "[X-A=a]"},
      {"a folded line with a colon is no field", "HTTP/1.1 200 OK\r\nX-A: a\r\n b: c\r\n", "[X-A=a b: c]"},
      {"a fold with no field before it", "HTTP/1.1 200 OK\r\n lost: x\r\nA: 1\r\n", "[A=1]"},
      {"no colon, or no name", "HTTP/1.1 200 OK\r\nnonsense\r\n: nameless\r\nA: 1\r\n", "[A=1]"},
      {"the value keeps its colons", "HTTP/1.1 302 Found\r\nLocation: http://h:8080/x\r\n",
       "[Location=http://h:8080/x]"},
      {"bare line feeds", "HTTP/1.1 200 OK\nA: 1\n b\n", "[A=1 b]"},
      {"a stray carriage return stays visible", "HTTP/1.1 200 OK\r\nA: x\ry\r\n", "[A=x\ry]"},
      {"a later status line starts over",
       "HTTP/1.1 100 Continue\r\nA: interim\r\n\r\nHTTP/1.1 200 OK\r\nB: final\r\n\r\n", "[B=final]"},
      {"a fold does not reach across a status line", "HTTP/1.1 200 Connection established\r\nA: 1\r\n\r\n"
       "HTTP/1.1 200 OK\r\n folded\r\nB: 2\r\n", "[B=2]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.what));
    EXPECT_EQ(Fields(ParseHead(c.block)), c.fields);
    // Line by line, as libcurl hands them over, each with its line break.
    HeadParser parser;
    std::string_view rest = c.block;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const auto length = end == std::string_view::npos ? rest.size() : end + 1;
      parser.Line(rest.substr(0, length));
      rest.remove_prefix(length);
    }
    EXPECT_EQ(Fields(parser.head()), c.fields);
  }
}

TEST(HeadParser, StatusLines) {
  const struct {
    std::string_view line;
    int status;
    std::string_view reason;
  } kCases[] = {
      {"HTTP/1.1 200 OK", 200, "OK"},
      {"HTTP/1.1 500 Something Broke  ", 500, "Something Broke"},
      {"HTTP/2 204", 204, ""},
      {"HTTP/1.0 404 ", 404, ""},
      {"HTTP/1.1 20 Short", 0, "Short"},
      {"HTTP/1.1 2000 Long", 0, "Long"},
      {"HTTP/1.1 abc What", 0, "What"},
      {"HTTP/1.1", 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.line));
    const ResponseHead head = ParseHead(std::string(c.line) + "\r\nA: 1\r\n\r\n");
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.reason, c.reason);
    EXPECT_EQ(Fields(head), "[A=1]");
  }
}

}  // namespace
}  // namespace korvex::net
