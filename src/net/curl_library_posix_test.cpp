#include "net/curl_library_posix.h"

#include <gtest/gtest.h>

#include "net/http_transport.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"

namespace korvex::net {
namespace {

class CountingSink : public ResponseSink {
 public:
  Status Start(const ResponseHead&) override { return {}; }
  Status Write(std::span<const char>) override { return {}; }
};

// libcurl and all it pulls in are mapped only while a transport holds a
// handle: a run that sends nothing never loads them, and the service gives
// them back between passes.
TEST(CurlLibrary, LoadedOnlyWhileATransportHoldsAHandle) {
  korvex::testing::ScopedEnv no_proxy(korvex::testing::ScopedEnv::NoProxy());
  korvex::testing::HttpTestServer server;
  server.Handle("GET", "/", korvex::testing::HttpResponse::Text(200, "ok"));
  Transport first("test");
  Transport second("test");
  EXPECT_FALSE(CurlLoaded()) << "loaded before any request";

  CountingSink sink;
  const Request request{.method = "GET", .url = server.url("/"), .headers = {},
                        .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20)};
  ASSERT_TRUE(first.Send(request, sink).has_value());
  ASSERT_TRUE(second.Send(request, sink).has_value());
  first.Idle();
  EXPECT_TRUE(CurlLoaded()) << "unloaded under the second transport";
  second.Idle();
  EXPECT_FALSE(CurlLoaded()) << "still mapped after the last handle went";

  ASSERT_TRUE(first.Send(request, sink).has_value()) << "not loaded again";
}

}  // namespace
}  // namespace korvex::net
