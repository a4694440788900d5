// A real HTTP/1.1 server on 127.0.0.1 inside the test process, standing in
// for the backend. Strict about surprises: a request that matches no route is
// answered 404 and listed by unexpected(), so a test can assert there were
// none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_socket.h"

namespace korvex::testing {

// Header fields in the order they came; names compare without letter case.
class HttpHeaders {
 public:
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // The first field of that name.
  [[nodiscard]] std::optional<std::string> Get(std::string_view name) const;
  // Every field of that name (Set-Cookie comes more than once).
  [[nodiscard]] std::vector<std::string> GetAll(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const { return Get(name).has_value(); }
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One request as the server read it.
struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target before "?"
  std::string query;   // after "?", without it; empty when none
  std::string version;  // "HTTP/1.1"
  HttpHeaders headers;
  std::string body;
  // Counts connections from 1 in the order accepted: equal numbers mean the
  // requests shared a connection.
  int connection = 0;
};

// Fills `out` with the body bytes that begin at `offset`.
using BodyGenerator = std::function<void(std::uint64_t offset, std::span<char> out)>;

// What a route answers, and how.
struct HttpResponse {
  enum class Stall {
    kNone,
    kBeforeHeaders,  // nothing is sent until released
    kAfterHeaders,   // the headers go out, the body waits until released
  };

  int status = 200;
  std::string reason;  // empty: the usual phrase for the status
  HttpHeaders headers;

  // The body comes from exactly one of these: the text, a file streamed in
  // pieces, or a generator of `generated_size` bytes.
  std::string body;
  std::string body_file;  // UTF-8 path
  BodyGenerator generator;
  std::uint64_t generated_size = 0;

  bool gzip = false;     // compress `body`, with "Content-Encoding: gzip"
  bool chunked = false;  // "Transfer-Encoding: chunked" instead of Content-Length
  // Sends only this many body bytes (after any compression), announcing the
  // whole length, then closes the connection.
  std::optional<std::uint64_t> cut_short_at;
  Stall stall = Stall::kNone;
  // Waits this long before answering (cut short by the server's end).
  std::chrono::milliseconds delay{0};
  // Closes the connection after this response even on keep-alive.
  bool close_connection = false;

  // Builders for the common cases.
  [[nodiscard]] static HttpResponse Text(int status, std::string body, std::string content_type = "text/plain");
  [[nodiscard]] static HttpResponse Json(std::string body, int status = 200);
  [[nodiscard]] static HttpResponse Redirect(std::string location, int status = 302);
  [[nodiscard]] static HttpResponse File(std::string path);
  HttpResponse& WithHeader(std::string name, std::string value) {
    headers.Add(std::move(name), std::move(value));
    return *this;
  }
  HttpResponse& WithCookie(std::string cookie) { return WithHeader("Set-Cookie", std::move(cookie)); }
};

// Builds the response from the request; runs on the connection's thread.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpTestServer {
 public:
  // Listens on 127.0.0.1 with a port of the system's choice (or the one
  // given: a backend that comes back where it was) and serves on a thread of
  // its own. A failure to listen fails the running test (port() is then 0).
  explicit HttpTestServer(std::uint16_t port = 0);
  // Releases stalls, ends every connection and joins every thread.
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://localhost:PORT/path"; tests name the backend localhost.
  [[nodiscard]] std::string url(std::string_view path = "/") const;
  // "http://127.0.0.1:PORT/path".
  [[nodiscard]] std::string url127(std::string_view path = "/") const;

  // Routes by method and path (without query). Registering the same pair
  // again replaces the route.
  void Handle(std::string method, std::string path, HttpResponse response);
  void Handle(std::string method, std::string path, HttpHandler handler);

  // Lets stalled responses go on, now and from now on.
  void ReleaseStalls();

  // Copies of what was recorded so far.
  [[nodiscard]] std::vector<HttpRequest> requests() const;
  [[nodiscard]] std::vector<HttpRequest> unexpected() const;
  // Connections accepted so far.
  [[nodiscard]] int connections() const;

 private:
  void AcceptLoop();
  void Serve(UniqueSocket socket, int connection);
  // Reads one request; nothing when the peer closed or the server ends.
  std::optional<HttpRequest> ReadRequest(NativeSocket socket, std::string& buffer);
  // False when the connection must end.
  bool Respond(NativeSocket socket, const HttpRequest& request, HttpResponse response);
  bool SendBody(NativeSocket socket, const HttpResponse& response, std::string_view body, std::uint64_t size);
  // Waits until released or stopping; true when released.
  bool WaitForRelease();
  [[nodiscard]] bool stopping() const;

  UniqueSocket listener_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool released_ = false;
  std::map<std::pair<std::string, std::string>, HttpHandler> routes_;
  std::vector<HttpRequest> requests_;
  std::vector<HttpRequest> unexpected_;
  std::vector<NativeSocket> open_;  // borrowed, shut down on stop
  std::vector<std::thread> workers_;
  int connections_ = 0;

  std::thread acceptor_;
};

}  // namespace korvex::testing
