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

// libcurl and all it pulls in are mapped only once a request is sent: a run
// that sends nothing (-version, -status, the waiting service) never loads
// them.
TEST(CurlLibrary, LoadedOnlyForARequest) {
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
  EXPECT_TRUE(CurlLoaded());
  first.Idle();
  second.Idle();
  ASSERT_TRUE(first.Send(request, sink).has_value()) << "no handle after Idle";
}

}  // namespace
}  // namespace korvex::net
