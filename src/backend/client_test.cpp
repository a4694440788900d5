#include "backend/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "log/diagnostics.h"
#include "support/http_test_server.h"
#include "support/log_sink.h"
#include "support/test_socket.h"
#include "support/wait_for.h"

namespace korvex::backend {
namespace {

using namespace std::chrono_literals;
using korvex::testing::HttpResponse;
using korvex::testing::HttpTestServer;
using korvex::testing::LogSink;

// The relative address GetComponentMetadata builds, behind the "/api/v1" that Create adds.
constexpr char kMetadataPath[] = "/api/v1/infrastructure/internal/korvex-service/download";

// Takes whatever body arrives and keeps none of it.
class DiscardedBody : public net::ResponseSink {
 public:
  Status Start(const net::ResponseHead&) override { return {}; }
  Status Write(std::span<const char>) override { return {}; }
};

// Short limits so that failing paths end quickly; no proxy from the store.
ClientSettings FastSettings() {
  // The hook's empty answer sets no proxy and leaves the choice to the environment's variables;
  // members not named here keep their defaults.
  return ClientSettings{.attempt_limit = 2s, .retry_pause = 100ms, .proxy_lookup = [](auto, auto) {
                          return std::string();
                        }};
}

// A client for an address the test knows to be valid.
std::unique_ptr<BackendClient> ClientFor(std::string_view base_url, ClientSettings settings) {
  return std::move(BackendClient::Create(base_url, std::move(settings)).value());
}

// Trailing slashes of the given path go, however many there are, a ".." is resolved, and a query
// stays behind the joined path.
TEST(BackendClientCreate, JoinsApiV1AndDropsTrailingSlashes) {
  const struct {
    const char* given;
    const char* base;
  } kCases[] = {
      {"https://backend.example", "https://backend.example/api/v1"},
      {"https://backend.example/", "https://backend.example/api/v1"},
      {"https://backend.example/tenant/", "https://backend.example/tenant/api/v1"},
      {"https://backend.example/tenant///", "https://backend.example/tenant/api/v1"},
      {"https://backend.example/a/../b", "https://backend.example/b/api/v1"},
      {"http://localhost:8080/x?region=eu", "http://localhost:8080/x/api/v1?region=eu"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.given);
    auto client = BackendClient::Create(c.given, FastSettings());
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ((*client)->base_url(), c.base);
  }
}

// Create passes the parser's message on unchanged; a port that is not a number is enough to fail
// it.
TEST(BackendClientCreate, AnUnparsableUrlIsTheParsersError) {
  const auto client = BackendClient::Create("http://backend:port/", FastSettings());
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().message(), "invalid URL \"http://backend:port/\": port \"port\" is not a number");
}

// The responses are filled in by hand, so no request runs. The blank at the end of the wanted text
// is part of the message.
TEST(CheckOk, NamesPathMethodAndStatusLine) {
  EXPECT_TRUE(CheckOk({.method = "GET", .path = "/x", .status_code = 200, .status = "200 OK"}).has_value());
  const auto error = CheckOk({.method = "GET", .path = "/api/v1/x", .status_code = 404, .status = "404 Not Found"});
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().message(), "request was not OK for /api/v1/x. Method: GET. Status: 404 Not Found. ");
}

// GoogleTest builds a new fixture for each test, so no handler or recorded request carries over.
class MetadataRequest : public ::testing::Test {
 protected:
  HttpTestServer server_;
};

TEST_F(MetadataRequest, AsksTheDownloadRouteWithJsonHeadersAndDecodesKeysInAnyCase) {
  // "VERSION" and "API_URL" must reach version and api_url despite their case, and the unknown key
  // "x" inside config is ignored.
  server_.Handle("GET", kMetadataPath,
                 HttpResponse::Json(R"({"filename":"ko-service.exe","VERSION":"2.1.0",)"
                                    R"("download_URL_v2":"http://x/bin","config":{"API_URL":"https://api","x":1}})"));
  auto client = ClientFor(server_.url("/"), FastSettings());

  const auto metadata = client->GetComponentMetadata("korvex-service");
  ASSERT_TRUE(metadata.has_value()) << metadata.error().message();
  EXPECT_EQ(*metadata, (ComponentMetadata{.download_url_v2 = "http://x/bin",
                                          .filename = "ko-service.exe",
                                          .version = "2.1.0",
                                          .config = {.api_url = "https://api"}}));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].headers.Get("Accept"), "application/json");
  EXPECT_TRUE(requests[0].headers.Get("User-Agent").value_or("").starts_with("korvex-service-updater/"));
  EXPECT_TRUE(server_.unexpected().empty());
}

// The status says what went wrong, whatever the body: an error page longer
// than any metadata is neither kept nor reported as too long.
TEST_F(MetadataRequest, AnyStatusButOkFailsAtOnceWithoutASecondAttempt) {
  HttpResponse long_page = HttpResponse::Text(500, "", "text/html");
  long_page.generated_size = 4 * 1024 * 1024 + 1;  // one byte over the metadata's limit
  long_page.generator = [](std::uint64_t, std::span<char> out) { std::ranges::fill(out, 'x'); };
  const struct {
    const char* name;
    HttpResponse response;
    const char* status_line;
  } kCases[] = {
      {"204", HttpResponse::Json("{}", 204), "204 No Content"},
      {"500", HttpResponse::Json("{}", 500), "500 Internal Server Error"},
      {"404", HttpResponse::Json("{}", 404), "404 Not Found"},
      {"500 with a long page", long_page, "500 Internal Server Error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server;
    server.Handle("GET", kMetadataPath, c.response);
    auto client = ClientFor(server.url("/"), FastSettings());
    const auto metadata = client->GetComponentMetadata("korvex-service");
    ASSERT_FALSE(metadata.has_value());
    EXPECT_EQ(metadata.error().message(),
              "request was not OK for /api/v1/infrastructure/internal/korvex-service/download. Method: GET. "
              "Status: " + std::string(c.status_line) + ". ");
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(MetadataRequest, BodiesThatAreNotTheRecordAreDecodingErrors) {
  server_.Handle("GET", kMetadataPath, HttpResponse::Json(R"({"Version": 2})"));
  auto client = ClientFor(server_.url("/"), FastSettings());
  const auto wrong_type = client->GetComponentMetadata("korvex-service");
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_NE(wrong_type.error().message().find("Version"), std::string::npos) << wrong_type.error().message();

  // A proxy or server that put its page behind the record.
  server_.Handle("GET", kMetadataPath, HttpResponse::Json("{\"Version\":\"2.0.0\"}\r\n<html>busy</html>"));
  const auto trailing = client->GetComponentMetadata("korvex-service");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().message(), "invalid character '<' after top-level value");

  server_.Handle("GET", kMetadataPath, HttpResponse::Json("null"));
  const auto empty = client->GetComponentMetadata("korvex-service");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, ComponentMetadata{});
}

TEST(MetadataRequestRetry, ARefusedConnectionIsTriedTwiceAfterAPause) {
  // Nothing listens on this port, so each connection is refused, which is a network failure and
  // the kind Get retries.
  const auto port = korvex::testing::UnusedLoopbackPort();
  ASSERT_TRUE(port.has_value());
  std::vector<std::chrono::steady_clock::time_point> attempts;
  ClientSettings settings = FastSettings();
  // There is no server to count requests, but the hook runs before each attempt, so its times
  // stand for the attempts.
  settings.proxy_lookup = [&](std::string_view, std::string_view) {
    attempts.push_back(std::chrono::steady_clock::now());
    return std::string();
  };
  auto client = ClientFor("http://localhost:" + std::to_string(*port), settings);
  std::vector<std::string> diagnostics;
  log::SetDiagnosticSinkForTesting([&](std::string_view line) { diagnostics.emplace_back(line); });

  const auto metadata = client->GetComponentMetadata("korvex-service");
  // Taken out before the first ASSERT: a failing one leaves the test early, and the sink would
  // still refer to a vector that is gone.
  log::SetDiagnosticSinkForTesting(nullptr);
  ASSERT_FALSE(metadata.has_value());
  EXPECT_NE(metadata.error().message().find(kMetadataPath), std::string::npos) << metadata.error().message();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_GE(attempts[1] - attempts[0], 100ms);
  // A warning per failed attempt and an error after the last, on the
  // diagnostic stream only.
  ASSERT_EQ(diagnostics.size(), 2u);
  EXPECT_TRUE(diagnostics[0].starts_with("WARN: ")) << diagnostics[0];
  EXPECT_TRUE(diagnostics[0].ends_with(" (attempt 1 of 2, trying again in 100ms)\n")) << diagnostics[0];
  EXPECT_TRUE(diagnostics[1].starts_with("ERROR: ")) << diagnostics[1];
  EXPECT_TRUE(diagnostics[1].ends_with(" (attempt 2 of 2, giving up)\n")) << diagnostics[1];
}

// The pause before the second attempt is the sleeper's, under the client's
// stop: one the stop cuts short makes no second attempt, and the request
// fails as cancelled.
TEST(MetadataRequestRetry, ThePauseIsTheSleepersAndAStopInItEndsTheRequest) {
  const auto port = korvex::testing::UnusedLoopbackPort();
  ASSERT_TRUE(port.has_value());
  for (const bool stop_in_pause : {false, true}) {
    SCOPED_TRACE(stop_in_pause ? "stopped in the pause" : "not stopped");
    std::stop_source stop;
    int attempts = 0;
    std::vector<std::chrono::milliseconds> pauses;
    ClientSettings settings = FastSettings();
    settings.stop = stop.get_token();
    settings.sleeper = [&](std::chrono::milliseconds pause, std::stop_token token) {
      pauses.push_back(pause);
      if (stop_in_pause) stop.request_stop();  // as UpdatePass::End would, from its thread
      return !token.stop_requested();
    };
    settings.proxy_lookup = [&](std::string_view, std::string_view) {
      ++attempts;
      return std::string();
    };
    auto client = ClientFor("http://localhost:" + std::to_string(*port), settings);
    log::SetDiagnosticSinkForTesting([](std::string_view) {});

    const auto metadata = client->GetComponentMetadata("korvex-service");
    log::SetDiagnosticSinkForTesting(nullptr);
    ASSERT_FALSE(metadata.has_value());
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{100ms});
    EXPECT_EQ(attempts, stop_in_pause ? 1 : 2);
    EXPECT_EQ(metadata.error().IsCancelled(), stop_in_pause) << metadata.error().message();
    EXPECT_TRUE(metadata.error().IsIn(ErrorCategory::kTransient)) << metadata.error().message();
    if (stop_in_pause) {
      EXPECT_EQ(metadata.error().message(),
                "GET \"http://localhost:" + std::to_string(*port) + kMetadataPath + "\": cancelled");
    }
  }
}

// A stop ends a request in flight at once, whatever bounds it, and no second
// attempt follows; one asked before the request sends nothing. The body
// trickles: the WinHTTP half looks at the stop between reads.
TEST(RequestStop, EndsARequestInFlightOrBeforeItAtOnce) {
  HttpTestServer server;
  HttpResponse endless;
  endless.generated_size = std::uint64_t{1'000'000} * 64 * 1024;
  endless.generator = [](std::uint64_t, std::span<char> out) {
    std::this_thread::sleep_for(50ms);
    std::ranges::fill(out, 'x');
  };
  server.Handle("GET", "/api/v1/endless", endless);
  for (const auto bound : {BackendClient::Bound::kTotal, BackendClient::Bound::kProgress}) {
    SCOPED_TRACE(bound == BackendClient::Bound::kTotal ? "total" : "progress");
    const std::size_t before = server.requests().size();
    std::stop_source stop;
    ClientSettings settings = FastSettings();
    settings.attempt_limit = 600s;
    settings.stall_limit = 600s;
    settings.stop = stop.get_token();
    auto client = ClientFor(server.url("/"), settings);
    std::thread stop_handler([&] {
      (void)korvex::testing::WaitFor([&] { return server.requests().size() != before; }, 30s);
      stop.request_stop();
    });
    DiscardedBody body;
    const auto response = client->Get("/endless", body, bound);
    stop_handler.join();
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().IsCancelled()) << response.error().message();
    EXPECT_TRUE(response.error().IsIn(ErrorCategory::kTransient));
    EXPECT_EQ(server.requests().size(), before + 1);

    const auto after = client->Get("/endless", body, bound);
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(after.error().IsCancelled()) << after.error().message();
    EXPECT_EQ(server.requests().size(), before + 1);
  }
}

TEST(MetadataRequestRetry, AStalledServerFailsEachAttemptAtTheTimeLimit) {
  HttpTestServer server;
  HttpResponse stalled = HttpResponse::Json("{}");
  // The headers arrive but the body does not, so the attempt's deadline has to end each request:
  // about 0.5 + 0.1 + 0.5 = 1.1 seconds in all.
  stalled.stall = HttpResponse::Stall::kAfterHeaders;
  server.Handle("GET", kMetadataPath, stalled);
  ClientSettings settings = FastSettings();
  settings.attempt_limit = 500ms;
  auto client = ClientFor(server.url("/"), settings);

  const auto metadata = client->GetComponentMetadata("korvex-service");
  ASSERT_FALSE(metadata.has_value());
  // Both attempts reached the server and neither waited for the release.
  EXPECT_EQ(server.requests().size(), 2u);
}

// The hook's answer is the proxy of that attempt alone: a setting cleared,
// a bypass or a "DIRECT" answer applies from the next request.
TEST(MetadataRequestProxy, EachAttemptTakesTheHooksAnswer) {
  HttpTestServer proxy;  // answers absolute-form requests as a forwarding proxy would
  // Names under ".invalid" are reserved and do not resolve, so a success must have come through
  // the proxy.
  const std::string backend = "http://backend.invalid";
  // WinHTTP writes the default port into the absolute form, libcurl does not.
  for (const std::string& origin : {backend, backend + ":80"}) {
    proxy.Handle("GET", origin + kMetadataPath, HttpResponse::Json(R"({"Version":"1.0.0"})"));
  }

  std::vector<std::string> asked;
  std::string answer = "127.0.0.1:" + std::to_string(proxy.port());  // as Windows reports it
  ClientSettings settings = FastSettings();
  // The hook reads the outer variable at each call, so the test can change the proxy between
  // requests while keeping one client.
  settings.proxy_lookup = [&](std::string_view base, std::string_view request) {
    asked.push_back(std::string(base) + " " + std::string(request));
    return answer;
  };
  auto client = ClientFor(backend, settings);

  auto metadata = client->GetComponentMetadata("korvex-service");
  EXPECT_TRUE(metadata.has_value()) << metadata.error().message();
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(asked.size(), 1u);

  answer.clear();  // direct now: the name resolves nowhere, and both attempts ask
  metadata = client->GetComponentMetadata("korvex-service");
  EXPECT_FALSE(metadata.has_value());
  EXPECT_EQ(proxy.requests().size(), 1u);
  // One call from the first request and two from the failed one: 1 + 2 = 3.
  EXPECT_EQ(asked.size(), 3u);

  answer = "http://127.0.0.1:" + std::to_string(proxy.port());
  metadata = client->GetComponentMetadata("korvex-service");
  EXPECT_TRUE(metadata.has_value()) << metadata.error().message();
  EXPECT_EQ(proxy.requests().size(), 2u);
  for (const auto& request : proxy.unexpected()) ADD_FAILURE() << "the proxy saw " << request.target;
  // Four calls in all, 1 + 2 + 1. Each got the base and the request's address apart, the latter
  // still relative, as the caller wrote it.
  EXPECT_EQ(asked, (std::vector<std::string>(4, backend + "/api/v1 /infrastructure/internal/korvex-service/download")));
}

// An answer the transport cannot use is an error of the request: it is not
// retried and not sent direct.
TEST(MetadataRequestProxy, AnUnusableProxyFailsTheRequest) {
  HttpTestServer server;
  server.Handle("GET", kMetadataPath, HttpResponse::Json("{}"));
  int asked = 0;
  ClientSettings settings = FastSettings();
  settings.proxy_lookup = [&](std::string_view, std::string_view) {
    ++asked;
    // The port "3x" is not a number, which makes the address unusable; the login in front is there
    // to check that the message leaves the password out.
    return std::string("u:Sup3rSecret@127.0.0.1:3x");
  };
  auto client = ClientFor(server.url("/"), settings);
  const auto metadata = client->GetComponentMetadata("korvex-service");
  ASSERT_FALSE(metadata.has_value());
  EXPECT_EQ(metadata.error().message().find("Sup3rSecret"), std::string::npos) << metadata.error().message();
  EXPECT_NE(metadata.error().message().find("invalid proxy address"), std::string::npos) << metadata.error().message();
  // One call means no retry, and the empty request list below means the client did not go round
  // the proxy.
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace korvex::backend
