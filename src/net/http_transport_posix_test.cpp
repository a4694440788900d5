// What the libcurl half alone can show against a real server: Wine's
// WinHTTP cannot read a head with a folded line at all (the request times
// out), so the Windows half's reading of one is the parser's
// (http_head_parser_test.cpp, over the raw block it is given).
#include "net/http_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/http_test_server.h"
#include "support/scoped_env.h"

namespace korvex::net {
namespace {

class HeadAndBody : public ResponseSink {
 public:
  Status Start(const ResponseHead& started) override {
    head = started;
    return {};
  }
  Status Write(std::span<const char> bytes) override {
    body.append(bytes.data(), bytes.size());
    return {};
  }
  ResponseHead head;
  std::string body;
};

std::optional<std::string> FieldOf(const ResponseHead& head, std::string_view name) {
  for (const auto& [key, value] : head.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// A field folded over lines (obsolete, still sent by old servers) reads as
// one value, and its continuation is never a field of its own, though
// libcurl hands each line over alone.
TEST(CurlTransport, FoldedHeaderLinesAreOneValue) {
  testing::ScopedEnv no_proxy(testing::ScopedEnv::NoProxy());
  testing::HttpTestServer server;
  // The server writes each value as given: line breaks in it fold the field.
  server.Handle("GET", "/folded", testing::HttpResponse::Text(200, "ok")
                                      .WithHeader("X-Folded", "first\r\n  second\r\n\tthird")
                                      .WithHeader("X-Colon", "a\r\n b: c")
                                      .WithHeader("X-After", "plain"));
  Transport transport("korvex-transport-test/1.0");
  HeadAndBody sink;
  const Request request{.url = server.url("/folded"),
                        .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20)};
  const auto result = transport.Send(request, sink);
  ASSERT_TRUE(result.has_value()) << result.error().error.message();
  EXPECT_EQ(FieldOf(*result, "X-Folded"), "first second third");
  EXPECT_EQ(FieldOf(*result, "X-Colon"), "a b: c");
  EXPECT_FALSE(FieldOf(*result, "b").has_value());
  EXPECT_EQ(FieldOf(*result, "X-After"), "plain");
  EXPECT_EQ(FieldOf(sink.head, "X-Folded"), "first second third");
  EXPECT_EQ(sink.body, "ok");
}

}  // namespace
}  // namespace korvex::net
