// The contract both halves of the transport keep, against a real HTTP
// server on 127.0.0.1 (and a real proxy): the same tests run against libcurl
// on Linux and against WinHTTP under Wine.
#include "net/http_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <thread>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "net/proxy_address.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/test_socket.h"
#include "support/tinyproxy.h"
#include "support/wait_for.h"

namespace korvex::net {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpTestServer;
using testing::ScopedEnv;

constexpr char kUserAgent[] = "korvex-transport-test/1.0";

// Byte `offset` of a generated body: not periodic at any small period.
char PatternByte(std::uint64_t offset) { return static_cast<char>((offset * 2654435761u) >> 13); }

void FillPattern(std::uint64_t offset, std::span<char> out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = PatternByte(offset + i);
}

// Keeps the head and, for small bodies, the body; checks a generated body
// as it arrives instead of keeping it. Can refuse at Start or after some bytes.
class TestSink : public ResponseSink {
 public:
  Status Start(const ResponseHead& head) override {
    ++starts;
    this->head = head;
    if (fail_start) return Fail("refused at start");
    return {};
  }
  Status Write(std::span<const char> bytes) override {
    ++writes;
    largest_write = std::max(largest_write, bytes.size());
    if (check_pattern) {
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != PatternByte(size + i)) mismatches++;
      }
    } else {
      body.append(bytes.data(), bytes.size());
    }
    size += bytes.size();
    if (fail_after && size >= *fail_after) return Fail("disk full");
    return {};
  }

  bool check_pattern = false;
  bool fail_start = false;
  std::optional<std::uint64_t> fail_after;

  int starts = 0;
  int writes = 0;
  std::size_t largest_write = 0;
  std::uint64_t size = 0;
  std::uint64_t mismatches = 0;
  ResponseHead head;
  std::string body;
};

std::optional<std::string> HeaderOf(const ResponseHead& head, std::string_view name) {
  for (const auto& [key, value] : head.headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return value;
    }
  }
  return std::nullopt;
}

Request Get(std::string url, std::chrono::steady_clock::duration limit = 20s) {
  return Request{.method = "GET", .url = std::move(url), .headers = {}, .deadline = std::chrono::steady_clock::now() + limit};
}

std::string KindName(Failure::Kind kind) {
  switch (kind) {
    case Failure::Kind::kRequest: return "request";
    case Failure::Kind::kNetwork: return "network";
    case Failure::Kind::kSink: return "sink";
    case Failure::Kind::kCancelled: return "cancelled";
  }
  return "?";
}

// Expects a failure of that kind whose text names the method and address
// (a sink's error comes back as the sink wrote it).
void ExpectFailure(const std::expected<ResponseHead, Failure>& result, Failure::Kind kind, const Request& request) {
  ASSERT_FALSE(result.has_value()) << "status " << result->status;
  EXPECT_EQ(KindName(result.error().kind), KindName(kind)) << result.error().error.message();
  if (kind == Failure::Kind::kSink) return;
  EXPECT_TRUE(result.error().error.message().starts_with(request.method + " \"")) << result.error().error.message();
}

class HttpTransportTest : public ::testing::Test {
 protected:
  ScopedEnv env_{ScopedEnv::NoProxy()};
  HttpTestServer server_;
  Transport transport_{kUserAgent};
};

TEST_F(HttpTransportTest, HeadersGoOutAndStatusReasonAndHeadersComeBack) {
  server_.Handle("GET", "/meta", HttpResponse::Json(R"({"a":1})").WithHeader("X-Answer", "42").WithHeader("X-Multi", "one").WithHeader("X-Multi", "two"));
  Request request = Get(server_.url("/meta?q=1"));
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  TestSink sink;
  const auto result = transport_.Send(request, sink);
  ASSERT_TRUE(result.has_value()) << result.error().error.message();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->reason, "OK");
  EXPECT_EQ(HeaderOf(*result, "X-Answer"), "42");
  int multi = 0;
  for (const auto& [name, value] : result->headers) multi += name == "X-Multi";
  EXPECT_EQ(multi, 2);
  EXPECT_EQ(sink.starts, 1);
  EXPECT_EQ(sink.head.status, 200);
  EXPECT_EQ(sink.body, R"({"a":1})");

  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/meta?q=1");
  EXPECT_EQ(seen[0].headers.Get("User-Agent"), kUserAgent);
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].headers.Get("Accept"), "application/json");
  // Nothing that changes what a cache may answer.
  EXPECT_FALSE(seen[0].headers.Has("Cache-Control"));
  EXPECT_FALSE(seen[0].headers.Has("Pragma"));
  EXPECT_TRUE(server_.unexpected().empty());
}

// The caller's own fields go out as given, on every hop, beside the
// transport's: what a resumed download sends to ask for the rest of a body.
TEST_F(HttpTransportTest, ExtraHeadersGoOutOnEveryHop) {
  server_.Handle("GET", "/agent", HttpResponse::Redirect("/store/agent").WithCookie("s=1; Path=/"));
  server_.Handle("GET", "/store/agent", [](const HttpRequest& request) {
    if (request.headers.Get("Range") != "bytes=4-" || request.headers.Get("If-Range") != "\"v1\"") {
      return HttpResponse::Text(200, "whole body");
    }
    return HttpResponse::Text(206, "body").WithHeader("Content-Range", "bytes 4-7/8");
  });
  Request request = Get(server_.url("/agent"));
  request.headers = {{"Range", "bytes=4-"}, {"If-Range", "\"v1\""}, {"X-Korvex-Trace", "a b;c=d"}};
  TestSink sink;
  const auto result = transport_.Send(request, sink);
  ASSERT_TRUE(result.has_value()) << result.error().error.message();
  EXPECT_EQ(result->status, 206);
  EXPECT_EQ(HeaderOf(*result, "Content-Range"), "bytes 4-7/8");
  EXPECT_EQ(sink.body, "body");

  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const HttpRequest& hop : seen) {
    SCOPED_TRACE(hop.target);
    EXPECT_EQ(hop.headers.GetAll("Range"), std::vector<std::string>{"bytes=4-"});
    EXPECT_EQ(hop.headers.Get("If-Range"), "\"v1\"");
    EXPECT_EQ(hop.headers.Get("X-Korvex-Trace"), "a b;c=d");
    EXPECT_EQ(hop.headers.Get("User-Agent"), kUserAgent);
  }
  EXPECT_EQ(seen[1].headers.Get("Cookie"), "s=1");
  EXPECT_TRUE(server_.unexpected().empty());
}

TEST_F(HttpTransportTest, EveryStatusIsAResponseAndIsNotRetried) {
  struct Case {
    int status;
    std::string reason;
    std::string body;
  };
  const Case cases[] = {{200, "OK", "fine"}, {204, "No Content", ""}, {404, "Not Found", "missing"},
                        {500, "Something Broke", "oops"}, {503, "Service Unavailable", "later"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string path = "/status/" + std::to_string(c.status);
    HttpResponse response = HttpResponse::Text(c.status, c.body);
    response.reason = c.reason;
    server_.Handle("GET", path, response);
    TestSink sink;
    const auto before = server_.requests().size();
    const auto result = transport_.Send(Get(server_.url(path)), sink);
    ASSERT_TRUE(result.has_value()) << result.error().error.message();
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->reason, c.reason);
    EXPECT_EQ(sink.starts, 1);
    EXPECT_EQ(sink.body, c.body);
    EXPECT_EQ(server_.requests().size(), before + 1);
  }
}

TEST_F(HttpTransportTest, BodiesStreamToTheSinkDecoded) {
  constexpr std::uint64_t kSize = 5 * 1024 * 1024 + 17;
  HttpResponse generated;
  generated.generator = FillPattern;
  generated.generated_size = kSize;
  server_.Handle("GET", "/big", generated);
  HttpResponse chunked = generated;
  chunked.chunked = true;
  server_.Handle("GET", "/big-chunked", chunked);

  for (const char* path : {"/big", "/big-chunked"}) {
    SCOPED_TRACE(path);
    TestSink sink;
    sink.check_pattern = true;
    const auto result = transport_.Send(Get(server_.url(path)), sink);
    ASSERT_TRUE(result.has_value()) << result.error().error.message();
    EXPECT_EQ(sink.size, kSize);
    EXPECT_EQ(sink.mismatches, 0u);
    EXPECT_GT(sink.writes, 1);  // in pieces, not the body at once
    EXPECT_LT(sink.largest_write, std::size_t{1024 * 1024});
  }

  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  HttpResponse gzip = HttpResponse::Text(200, text);
  gzip.gzip = true;
  server_.Handle("GET", "/gzip", gzip);
  HttpResponse gzip_chunked = gzip;
  gzip_chunked.chunked = true;
  server_.Handle("GET", "/gzip-chunked", gzip_chunked);
  for (const char* path : {"/gzip", "/gzip-chunked"}) {
    SCOPED_TRACE(path);
    TestSink sink;
    const auto result = transport_.Send(Get(server_.url(path)), sink);
    ASSERT_TRUE(result.has_value()) << result.error().error.message();
    EXPECT_EQ(sink.size, text.size());
    EXPECT_TRUE(sink.body == text);
  }
  EXPECT_TRUE(server_.unexpected().empty());
}

TEST_F(HttpTransportTest, RedirectsAreFollowedUpToTen) {
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  server_.Handle("GET", "/hop/0", HttpResponse::Text(200, "arrived"));
  for (int i = 1; i <= 11; ++i) {
    server_.Handle("GET", "/hop/" + std::to_string(i), HttpResponse::Redirect(server_.url("/hop/" + std::to_string(i - 1))));
  }
  TestSink ten;
  const auto followed = transport_.Send(Get(server_.url("/hop/10")), ten);
  ASSERT_TRUE(followed.has_value()) << followed.error().error.message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(ten.body, "arrived");
  EXPECT_EQ(ten.starts, 1);  // the sink sees the final response only
  EXPECT_EQ(server_.requests().size(), 11u);

  TestSink eleven;
  const Request request = Get(server_.url("/hop/11"));
  ExpectFailure(transport_.Send(request, eleven), Failure::Kind::kNetwork, request);
  EXPECT_EQ(eleven.starts, 0);
  EXPECT_EQ(server_.requests().size(), 11u + 11u);  // the 11th redirect target is never asked
}

TEST_F(HttpTransportTest, RedirectTargetsAndMethods) {
  server_.Handle("GET", "/a/b/start", HttpResponse::Redirect("../c/next?x=1"));
  server_.Handle("GET", "/a/c/next", HttpResponse::Redirect("/final", 301));
  server_.Handle("GET", "/final", HttpResponse::Text(200, "done"));
  TestSink sink;
  const auto result = transport_.Send(Get(server_.url("/a/b/start")), sink);
  ASSERT_TRUE(result.has_value()) << result.error().error.message();
  EXPECT_EQ(sink.body, "done");
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].target, "/a/c/next?x=1");
  EXPECT_EQ(seen[2].target, "/final");

  // 303 turns a POST into a GET; 307 and 308 keep the method.
  struct Case {
    int status;
    std::string method_after;
  };
  for (const Case& c : {Case{303, "GET"}, Case{307, "POST"}, Case{308, "POST"}}) {
    SCOPED_TRACE(c.status);
    const std::string from = "/post/" + std::to_string(c.status);
    const std::string to = "/landed/" + std::to_string(c.status);
    server_.Handle("POST", from, HttpResponse::Redirect(to, c.status));
    server_.Handle(c.method_after, to, HttpResponse::Text(200, "landed"));
    Request post = Get(server_.url(from));
    post.method = "POST";
    TestSink posted;
    const auto answer = transport_.Send(post, posted);
    ASSERT_TRUE(answer.has_value()) << answer.error().error.message();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(server_.requests().back().method, c.method_after);
  }
  EXPECT_TRUE(server_.unexpected().empty());
}

TEST_F(HttpTransportTest, CookiesComeBackOnTheNextHopAndLater) {
  server_.Handle("GET", "/login",
                 HttpResponse::Redirect("/home").WithCookie("session=abc123; Path=/").WithCookie("scoped=1; Path=/other"));
  server_.Handle("GET", "/home", HttpResponse::Text(200, "home"));
  server_.Handle("GET", "/later", HttpResponse::Text(200, "later"));
  TestSink first;
  ASSERT_TRUE(transport_.Send(Get(server_.url("/login")), first).has_value());
  TestSink second;
  ASSERT_TRUE(transport_.Send(Get(server_.url("/later")), second).has_value());
  const auto seen = server_.requests();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_FALSE(seen[0].headers.Has("Cookie"));
  EXPECT_EQ(seen[1].headers.Get("Cookie"), "session=abc123");
  EXPECT_EQ(seen[2].headers.Get("Cookie"), "session=abc123");

  // Idle between passes gives back connections and library, not cookies.
  transport_.Idle();
  TestSink after_idle;
  ASSERT_TRUE(transport_.Send(Get(server_.url("/later")), after_idle).has_value());
  EXPECT_EQ(server_.requests().back().headers.Get("Cookie"), "session=abc123");

  // Another transport has a jar of its own.
  Transport other(kUserAgent);
  TestSink third;
  ASSERT_TRUE(other.Send(Get(server_.url("/later")), third).has_value());
  EXPECT_FALSE(server_.requests().back().headers.Has("Cookie"));
}

TEST_F(HttpTransportTest, NetworkFailures) {
  const auto unused = testing::UnusedLoopbackPort();
  ASSERT_TRUE(unused.has_value());
  HttpResponse cut = HttpResponse::Text(200, std::string(200000, 'x'));
  cut.cut_short_at = 100000;
  server_.Handle("GET", "/cut", cut);
  HttpResponse cut_gzip = HttpResponse::Text(200, std::string(200000, 'y'));
  cut_gzip.gzip = true;
  cut_gzip.cut_short_at = 100;
  server_.Handle("GET", "/cut-gzip", cut_gzip);
  // A plain chunked body cut short is not among these: Wine's WinHTTP ends
  // it as if it were whole. The gzip framing still shows the cut.
  HttpResponse cut_gzip_chunked = cut_gzip;
  cut_gzip_chunked.chunked = true;
  server_.Handle("GET", "/cut-gzip-chunked", cut_gzip_chunked);
  HttpResponse stall_head = HttpResponse::Text(200, "late");
  stall_head.stall = HttpResponse::Stall::kBeforeHeaders;
  server_.Handle("GET", "/stall-head", stall_head);
  HttpResponse stall_body = HttpResponse::Text(200, "late body");
  stall_body.stall = HttpResponse::Stall::kAfterHeaders;
  server_.Handle("GET", "/stall-body", stall_body);
  server_.Handle("GET", "/redirect-to-stall", HttpResponse::Redirect("/stall-head"));

  const struct {
    std::string name;
    std::string url;
  } cases[] = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(*unused) + "/x"},
      {"body cut short", server_.url("/cut")},
      {"gzip body cut short", server_.url("/cut-gzip")},
      {"chunked gzip body cut short", server_.url("/cut-gzip-chunked")},
      // The server is released only when it ends: a return at all means the deadline held.
      {"stalled before the head", server_.url("/stall-head")},
      {"stalled in the body", server_.url("/stall-body")},
      {"stalled after a redirect", server_.url("/redirect-to-stall")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Request request = Get(c.url, 1s);
    TestSink sink;
    ExpectFailure(transport_.Send(request, sink), Failure::Kind::kNetwork, request);
  }
}

TEST_F(HttpTransportTest, ASlowBodyEndsAtTheDeadline) {
  // Each piece comes well within any per-read limit; only the whole-attempt
  // deadline can end this.
  server_.Handle("GET", "/trickle", [](const HttpRequest&) {
    HttpResponse response;
    response.chunked = true;
    response.generated_size = 64ull * 1024 * 1024 * 1024;
    response.generator = [](std::uint64_t offset, std::span<char> out) {
      std::this_thread::sleep_for(50ms);
      FillPattern(offset, out);
    };
    return response;
  });
  const Request request = Get(server_.url("/trickle"), 1500ms);
  TestSink sink;
  sink.check_pattern = true;
  ExpectFailure(transport_.Send(request, sink), Failure::Kind::kNetwork, request);
  EXPECT_EQ(sink.starts, 1);
  EXPECT_EQ(sink.mismatches, 0u);
}

// A body of `pieces` 64 KiB pieces, each after a pause.
HttpResponse Trickle(std::uint64_t pieces, std::chrono::milliseconds pause) {
  HttpResponse response;
  response.generated_size = pieces * 64 * 1024;
  response.generator = [pause](std::uint64_t offset, std::span<char> out) {
    std::this_thread::sleep_for(pause);
    FillPattern(offset, out);
  };
  return response;
}

TEST_F(HttpTransportTest, AStallLimitLetsATrickleArriveAndEndsASilence) {
  // About 2 s of body, four times the limit, with no gap near it.
  server_.Handle("GET", "/trickle", Trickle(20, 100ms));
  HttpResponse silent;
  silent.body = "never sent";
  silent.stall = HttpResponse::Stall::kAfterHeaders;
  server_.Handle("GET", "/silent", silent);

  Request trickle{.url = server_.url("/trickle"), .stall_limit = 500ms};
  TestSink sink;
  sink.check_pattern = true;
  const auto whole = transport_.Send(trickle, sink);
  ASSERT_TRUE(whole.has_value()) << whole.error().error.message();
  EXPECT_EQ(sink.size, 20u * 64 * 1024);
  EXPECT_EQ(sink.mismatches, 0u);

  const Request silence{.url = server_.url("/silent"), .stall_limit = 500ms};
  TestSink nothing;
  ExpectFailure(transport_.Send(silence, nothing), Failure::Kind::kNetwork, silence);
}

// Tells another thread how much of the body has arrived.
class WatchedSink : public TestSink {
 public:
  Status Write(std::span<const char> bytes) override {
    auto written = TestSink::Write(bytes);
    arrived += bytes.size();
    return written;
  }
  std::atomic<std::uint64_t> arrived = 0;
};

TEST_F(HttpTransportTest, AStopEndsATransferInProgress) {
  server_.Handle("GET", "/endless", Trickle(1'000'000, 50ms));
  std::stop_source stop;
  const Request request{.url = server_.url("/endless"), .stall_limit = 60s, .cancel = stop.get_token()};
  WatchedSink sink;
  // In progress: some of the body is in.
  std::thread canceller([&] {
    (void)korvex::testing::WaitFor([&] { return sink.arrived > 0; });
    stop.request_stop();
  });
  const auto result = transport_.Send(request, sink);
  canceller.join();
  ExpectFailure(result, Failure::Kind::kCancelled, request);
  EXPECT_GT(sink.size, 0u);
  // Marking the whole error, as callers do, keeps the cause's category.
  if (!result) EXPECT_TRUE(Error(result.error().error).In(ErrorCategory::kTransient).IsCancelled());
  // A stop already asked for sends nothing.
  const auto before = server_.requests().size();
  const auto again = transport_.Send(request, sink);
  ExpectFailure(again, Failure::Kind::kCancelled, request);
  if (!again) EXPECT_TRUE(again.error().error.IsCancelled());
  EXPECT_EQ(server_.requests().size(), before);
}

// Redirects are followed by the same rules on both halves: a redirect's
// body never reaches the sink, the stop is seen between hops, and the
// environment's proxy is asked for each hop's own URL.
TEST_F(HttpTransportTest, RedirectBodiesAreDroppedAndEachHopTakesItsOwnProxy) {
  HttpTestServer proxy;
  // The default port may be written out in the request line.
  for (const char* target : {"http://backend.invalid/start", "http://backend.invalid:80/start"}) {
    proxy.Handle("GET", target, HttpResponse::Redirect(server_.url("/landed")).WithHeader("X-Hop", "first"));
  }
  HttpResponse redirect_with_body = HttpResponse::Redirect("/final");
  redirect_with_body.body = std::string(100000, 'r');
  server_.Handle("GET", "/landed", redirect_with_body);
  server_.Handle("GET", "/final", HttpResponse::Text(200, "final"));
  // The proxy for backend.invalid only: loopback addresses go direct.
  ScopedEnv env({{"HTTP_PROXY", proxy.url127("/")}});
  TestSink sink;
  const auto result = transport_.Send(Get("http://backend.invalid/start"), sink);
  ASSERT_TRUE(result.has_value()) << result.error().error.message();
  EXPECT_EQ(sink.starts, 1);
  EXPECT_EQ(sink.body, "final");
  EXPECT_FALSE(HeaderOf(*result, "X-Hop").has_value());
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_TRUE(proxy.unexpected().empty());
  EXPECT_TRUE(server_.unexpected().empty());
}

TEST_F(HttpTransportTest, SinkErrorsEndTheAttempt) {
  HttpResponse big;
  big.generator = FillPattern;
  big.generated_size = 8 * 1024 * 1024;
  server_.Handle("GET", "/big", big);
  const Request request = Get(server_.url("/big"));
  TestSink at_start;
  at_start.fail_start = true;
  auto result = transport_.Send(request, at_start);
  ExpectFailure(result, Failure::Kind::kSink, request);
  EXPECT_EQ(result.error().error.message(), "refused at start");
  EXPECT_EQ(at_start.size, 0u);

  TestSink mid_body;
  mid_body.check_pattern = true;
  mid_body.fail_after = 100000;
  result = transport_.Send(request, mid_body);
  ExpectFailure(result, Failure::Kind::kSink, request);
  EXPECT_EQ(result.error().error.message(), "disk full");
  EXPECT_LT(mid_body.size, big.generated_size);

  // The transport is still usable afterwards.
  server_.Handle("GET", "/small", HttpResponse::Text(200, "ok"));
  TestSink after;
  ASSERT_TRUE(transport_.Send(Get(server_.url("/small")), after).has_value());
  EXPECT_EQ(after.body, "ok");
}

TEST_F(HttpTransportTest, RequestsThatCannotBeFormed) {
  for (const char* url : {"", "not a url", "ftp://localhost/file", "http://", "http://local host/", "mailto:a@b",
                          "/relative/only", "http://localhost:99999/"}) {
    SCOPED_TRACE(url);
    const Request request = Get(url);
    TestSink sink;
    ExpectFailure(transport_.Send(request, sink), Failure::Kind::kRequest, request);
    EXPECT_EQ(sink.starts, 0);
  }
  EXPECT_TRUE(server_.requests().empty());
}

// A second test server plays the proxy: it gets the absolute-form request
// line for a backend whose name resolves nowhere. Each request takes the
// proxy it names: no choice outlives its request.
TEST_F(HttpTransportTest, EachRequestTakesItsOwnProxy) {
  HttpTestServer env_proxy;
  HttpTestServer named_proxy;
  // The default port may be written out in the request line.
  for (const char* target : {"http://backend.invalid/x", "http://backend.invalid:80/x"}) {
    env_proxy.Handle("GET", target, HttpResponse::Text(200, "via environment").WithCookie("jar=kept"));
    named_proxy.Handle("GET", target, HttpResponse::Text(200, "via named proxy"));
  }
  ScopedEnv env({{"HTTP_PROXY", env_proxy.url127("/")}});
  const auto send = [&](std::optional<std::string> proxy) {
    Request request = Get("http://backend.invalid/x");
    request.proxy = std::move(proxy);
    TestSink sink;
    auto result = transport_.Send(request, sink);
    return std::make_pair(std::move(result), sink.body);
  };

  const auto first = send(std::nullopt);
  ASSERT_TRUE(first.first.has_value()) << first.first.error().error.message();
  EXPECT_EQ(first.second, "via environment");
  // Windows reports proxies as host:port: an HTTP proxy.
  const std::string port = std::to_string(named_proxy.port());
  for (const std::string& named : {"127.0.0.1:" + port, "//127.0.0.1:" + port, "http://127.0.0.1:" + port}) {
    SCOPED_TRACE(named);
    const auto through = send(named);
    ASSERT_TRUE(through.first.has_value()) << through.first.error().error.message();
    EXPECT_EQ(through.second, "via named proxy");
  }
  const auto again = send(std::nullopt);
  ASSERT_TRUE(again.first.has_value()) << again.first.error().error.message();
  EXPECT_EQ(again.second, "via environment");
  // Empty text: direct, and the name resolves nowhere.
  const auto direct = send(std::string());
  ASSERT_FALSE(direct.first.has_value());
  EXPECT_EQ(KindName(direct.first.error().kind), "network") << direct.first.error().error.message();

  EXPECT_EQ(env_proxy.requests().size(), 2u);
  ASSERT_EQ(named_proxy.requests().size(), 3u);
  // The cookie outlives the change of proxy.
  EXPECT_EQ(named_proxy.requests()[0].headers.Get("Cookie"), "jar=kept");
  EXPECT_TRUE(env_proxy.unexpected().empty());
  EXPECT_TRUE(named_proxy.unexpected().empty());
}

// A proxy that cannot be used fails the request before anything is sent,
// never goes direct, and no error shows its password.
TEST_F(HttpTransportTest, UnusableProxiesAreRequestErrorsWithoutTheirPassword) {
  server_.Handle("GET", "/never", HttpResponse::Text(200, "direct"));
  const auto supported = SupportedProxySchemes();
  const std::string foreign =
      std::ranges::find(supported, std::string_view("socks5")) == supported.end() ? "socks5" : "ftp";
  const struct {
    std::string proxy;
    std::string names;  // a piece the error must show
  } kCases[] = {
      {foreign + "://korvex:s3cr3tpw@127.0.0.1:1080", "\"" + foreign + "\""},
      {"korvex:s3cr3tpw@127.0.0.1:80x", "port \"80x\" is not a number"},
      {"//korvex:s3cr3tpw@", "no host"},
      {"http://korvex:s3cr3tpw@127.0.0.1:1/path", "nothing after them"},
      {"korvex:s3c%zzr3tpw@127.0.0.1:1", "\"<masked>\" is not a valid escape"},
      // Longer than any host name: not shown at all (it may be anything).
      {"s3c" + std::string(300, 'x'), "its host of 303 bytes is longer than any host name (255)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.proxy);
    Request request = Get(server_.url("/never"));
    request.proxy = c.proxy;
    TestSink sink;
    const auto result = transport_.Send(request, sink);
    ExpectFailure(result, Failure::Kind::kRequest, request);
    if (result) continue;
    const std::string& text = result.error().error.message();
    EXPECT_NE(text.find(c.names), std::string::npos) << text;
    EXPECT_EQ(text.find("s3c"), std::string::npos) << text;
  }
  EXPECT_TRUE(server_.requests().empty());
}

// Where the proxy cannot be reached, the network error names it without
// the credentials, whatever the library's own words.
TEST_F(HttpTransportTest, ProxyFailuresShowNoPassword) {
  const auto closed_port = testing::UnusedLoopbackPort();
  ASSERT_TRUE(closed_port.has_value()) << closed_port.error().message();
  const std::string closed = std::to_string(*closed_port);
  for (const std::string& proxy : {"korvex:s3cr3tpw@127.0.0.1:" + closed, "//korvex:s3cr3tpw@127.0.0.1:" + closed,
                                   std::string("http://korvex:s3cr3tpw@proxy.invalid:3128")}) {
    SCOPED_TRACE(proxy);
    Request request = Get("http://korvex:backendpw@backend.invalid/x");
    request.proxy = proxy;
    TestSink sink;
    const auto result = transport_.Send(request, sink);
    ExpectFailure(result, Failure::Kind::kNetwork, request);
    if (result) continue;
    const std::string& text = result.error().error.message();
    EXPECT_EQ(text.find("s3cr3tpw"), std::string::npos) << text;
    EXPECT_EQ(text.find("backendpw"), std::string::npos) << text;
  }
}

TEST_F(HttpTransportTest, ThroughARealProxyWithCredentials) {
  if (!testing::Tinyproxy::Available()) GTEST_SKIP() << "the host's tinyproxy cannot be run here";
  auto proxy = testing::Tinyproxy::Start("korvex", "s3cr3t.pw");
  ASSERT_TRUE(proxy.has_value()) << proxy.error().message();
  server_.Handle("GET", "/through", HttpResponse::Text(200, "proxied"));
  const std::string port = std::to_string((*proxy)->port());

  // Without credentials the proxy answers 407 itself: a response, not a failure.
  Request anonymous = Get(server_.url("/through"));
  anonymous.proxy = "127.0.0.1:" + port;
  TestSink refused;
  const auto unauthorised = transport_.Send(anonymous, refused);
  ASSERT_TRUE(unauthorised.has_value()) << unauthorised.error().error.message();
  EXPECT_EQ(unauthorised->status, 407);
  EXPECT_TRUE(server_.requests().empty());

  // As the environment or Windows write it: no scheme.
  for (const std::string& named : {"korvex:s3cr3t%2Epw@127.0.0.1:" + port, "http://korvex:s3cr3t.pw@127.0.0.1:" + port}) {
    SCOPED_TRACE(named);
    Request request = Get(server_.url("/through"));
    request.proxy = named;
    TestSink sink;
    const auto result = transport_.Send(request, sink);
    ASSERT_TRUE(result.has_value()) << result.error().error.message();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(sink.body, "proxied");
  }
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  const auto via = seen[0].headers.Get("Via");
  ASSERT_TRUE(via.has_value());
  EXPECT_NE(via->find("tinyproxy"), std::string::npos) << *via;
  EXPECT_FALSE(seen[0].headers.Has("Proxy-Authorization"));  // spent at the proxy
}

}  // namespace
}  // namespace korvex::net
