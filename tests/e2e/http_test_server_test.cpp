// The test backend itself, probed with a raw socket client: the client tests
// built on it trust what it sends.

#include <charconv>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/gzip.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/test_socket.h"
#include "support/wait_for.h"

namespace korvex::testing {
namespace {

// Checks the test server over raw sockets, so that framing, headers and closing are seen as sent
// and not smoothed over by an HTTP library. A test registers routes, sends request text through
// RawClient and compares the parsed RawResponse, and often the server's own record of requests.
// Each client is one connection whose buffer carries surplus bytes on to the next reply, so
// replies are read in order, head before body. The later tests destroy the server while a
// connection is stalled or blocked, where a hang would be the failure.
struct RawResponse {
  std::string status_line;
  // Stays 0 when the connection ended before a whole head arrived; the stall test relies on that.
  int status = 0;
  HttpHeaders headers;
  std::string body;
  bool complete = false;  // the whole announced body arrived
};

// Speaks just enough HTTP/1.1 to see exactly what the server sent.
class RawClient {
 public:
  // A constructor cannot report failure by a return value, so a failed connect marks the test as
  // failed and leaves socket_ without a connection.
  explicit RawClient(std::uint16_t port) {
    auto socket = ConnectToLoopback(port);
    if (!socket) {
      ADD_FAILURE() << socket.error().message();
      return;
    }
    socket_ = std::move(*socket);
  }

  void Send(std::string_view bytes) {
    auto sent = SendAll(socket_.get(), bytes);
    EXPECT_TRUE(sent) << sent.error().message();
  }

  // Reads the status line and headers only.
  RawResponse ReadHead() {
    // Parsing waits for the blank line that ends the head. If the connection ends first, the
    // response goes back empty with status 0.
    RawResponse response;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return response;
    }
    // This view points into buffer_, so the buffer may be erased only after the fields have been
    // copied out.
    std::string_view head(buffer_.data(), end);
    std::size_t line_end = head.find("\r\n");
    response.status_line = head.substr(0, line_end);
    // "HTTP/1.1 " takes nine characters, so the code starts at offset 9; in "HTTP/1.1 200 OK"
    // parsing stops at the space after 200.
    std::from_chars(response.status_line.data() + 9, response.status_line.data() + response.status_line.size(),
                    response.status);
    // The view excludes the final blank line, so the last header has no line break after it: with
    // "A: 1\r\nB: 2" left, the round that reads "B: 2" sets line_end to npos and ends the loop.
    while (line_end != std::string_view::npos) {
      head.remove_prefix(line_end + 2);
      line_end = head.find("\r\n");
      const std::string_view field = head.substr(0, line_end);
      const std::size_t colon = field.find(':');
      // Skipping two characters relies on the server writing one space after the colon.
      response.headers.Add(std::string(field.substr(0, colon)), std::string(field.substr(colon + 2)));
    }
    // Four bytes more remove the blank line. Body bytes that arrived along with the head stay for
    // ReadBody.
    buffer_.erase(0, end + 4);
    return response;
  }

  // Reads the body that belongs to a head read before.
  void ReadBody(RawResponse& response, bool head_request = false) {
    // A reply to HEAD may announce a length but carries no body, so waiting for those bytes would
    // block or eat into the next reply.
    if (head_request) {
      response.complete = true;
      return;
    }
    if (response.headers.Get("Transfer-Encoding") == "chunked") {
      for (;;) {
        std::size_t line_end;
        while ((line_end = buffer_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return;
        }
        std::size_t size = 0;
        // Chunk sizes are hexadecimal: "64" means 100 bytes.
        std::from_chars(buffer_.data(), buffer_.data() + line_end, size, 16);
        // A chunk is whole once its size line, data and both line breaks are there: for "64" that
        // is 2 + 2 + 100 + 2 = 106 bytes.
        while (buffer_.size() < line_end + 2 + size + 2) {
          if (!Fill()) {
            // The connection ended inside a chunk. What came is kept and complete stays false, so
            // a test can compare the partial body.
            response.body += buffer_.substr(std::min(buffer_.size(), line_end + 2));
            return;
          }
        }
        response.body += buffer_.substr(line_end + 2, size);
        buffer_.erase(0, line_end + 2 + size + 2);
        // The empty chunk ends the body. Its five bytes "0\r\n\r\n" are already erased, which
        // leaves the buffer at the start of the next reply.
        if (size == 0) break;
      }
      response.complete = true;
      return;
    }
    std::size_t length = 0;
    // A reply without a length counts as complete with an empty body.
    const std::string text = response.headers.Get("Content-Length").value_or("0");
    std::from_chars(text.data(), text.data() + text.size(), length);
    // The size is tested first, so nothing more is received once the body is there; on a kept
    // connection that extra receive could block.
    while (buffer_.size() < length && Fill()) {
    }
    response.complete = buffer_.size() >= length;
    response.body = buffer_.substr(0, length);
    buffer_.erase(0, std::min(length, buffer_.size()));
  }

  RawResponse Read(bool head_request = false) {
    RawResponse response = ReadHead();
    ReadBody(response, head_request);
    return response;
  }

  // True when the server closed the connection with nothing more sent.
  bool ClosedByServer() { return buffer_.empty() && !Fill(); }

 private:
  // False stands for a failed receive as well as for zero bytes, the peer's close, so callers
  // treat both as the end of the connection.
  bool Fill() {
    char piece[16 * 1024];
    auto received = ReceiveSome(socket_.get(), piece, sizeof piece);
    if (!received || *received == 0) return false;
    buffer_.append(piece, *received);
    return true;
  }

  UniqueSocket socket_;
  // Bytes received but not yet consumed, possibly reaching into the next reply.
  std::string buffer_;
};

// Extra headers must each end with "\r\n", because the last line break added here closes the head.
std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra) + "\r\n";
}

// The fallback text turns a broken stream into an ordinary mismatch in the comparison.
std::string GunzipText(std::string_view data) { return Gunzip(data).value_or("<not one gzip stream>"); }

// Waits until the server has recorded `count` requests.
void AwaitRequests(const HttpTestServer& server, std::size_t count) {
  EXPECT_TRUE(WaitFor([&] { return server.requests().size() >= count; }))
      << server.requests().size() << " of " << count << " requests";
}

TEST(HttpTestServer, NamesItsAddresses) {
  HttpTestServer server;
  ASSERT_NE(server.port(), 0);
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(server.url("/a/b?c=d"), "http://localhost:" + port + "/a/b?c=d");
  // A target without a leading slash gets one.
  EXPECT_EQ(server.url("x"), "http://localhost:" + port + "/x");
  EXPECT_EQ(server.url127("/"), "http://127.0.0.1:" + port + "/");
}

TEST(HttpTestServer, AnswersARouteAndRecordsTheRequest) {
  HttpTestServer server;
  server.Handle("GET", "/api/v1/item", HttpResponse::Json(R"({"a":1})").WithHeader("X-Reply", "yes"));
  // The handler builds its reply from the parsed request. It asks for "x-token" while the client
  // sends "X-Token", so the lookup has to ignore case.
  server.Handle("POST", "/echo", [](const HttpRequest& request) {
    return HttpResponse::Text(201, request.query + "|" + request.body + "|" + request.headers.Get("x-token").value_or(""));
  });

  RawClient client(server.port());
  client.Send(Get("/api/v1/item?x=1&y=2", "Accept: application/json\r\n"));
  const RawResponse item = client.Read();
  EXPECT_EQ(item.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(item.body, R"({"a":1})");
  EXPECT_EQ(item.headers.Get("content-type"), "application/json");
  EXPECT_EQ(item.headers.Get("X-Reply"), "yes");

  client.Send("POST /echo?q HTTP/1.1\r\nHost: localhost\r\nX-Token: t1\r\nContent-Length: 5\r\n\r\nhello");
  const RawResponse echo = client.Read();
  EXPECT_EQ(echo.status, 201);
  EXPECT_EQ(echo.body, "q|hello|t1");

  const std::vector<HttpRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/item?x=1&y=2");
  EXPECT_EQ(requests[0].path, "/api/v1/item");
  EXPECT_EQ(requests[0].query, "x=1&y=2");
  EXPECT_EQ(requests[0].headers.Get("ACCEPT"), "application/json");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, "hello");
  EXPECT_TRUE(server.unexpected().empty());
}

TEST(HttpTestServer, RecordsAndRefusesARequestWithoutARoute) {
  HttpTestServer server;
  server.Handle("GET", "/known", HttpResponse::Text(200, "ok"));

  RawClient client(server.port());
  client.Send("DELETE /known HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The path has a route for GET only; another method on it counts as no route and gets 404.
  EXPECT_EQ(client.Read().status, 404);
  client.Send(Get("/unknown?z"));
  EXPECT_EQ(client.Read().status, 404);

  const std::vector<HttpRequest> unexpected = server.unexpected();
  ASSERT_EQ(unexpected.size(), 2u);
  EXPECT_EQ(unexpected[0].method, "DELETE");
  EXPECT_EQ(unexpected[1].target, "/unknown?z");
  // Refused requests appear in the full record as well as in the unexpected list.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpTestServer, ShapesTheResponseAsAsked) {
  TempDir dir;
  const std::string file_body(300 * 1024 + 7, 'f');  // several pieces and a tail
  ASSERT_TRUE(WriteWholeFile(dir.Join("agent.bin"), file_body));
  std::string generated(200 * 1024 + 3, '\0');
  // The pattern repeats every 251 bytes, a prime, so pieces of a power-of-two size that were
  // swapped or repeated would not match.
  for (std::size_t i = 0; i < generated.size(); ++i) generated[i] = static_cast<char>(i * 7 % 251);

  struct Case {
    const char* name;
    HttpResponse response;
    std::string body;  // after decoding
    std::string header;
    std::string header_value;
  };
  HttpResponse gzip = HttpResponse::Text(200, std::string(5000, 'z') + "end");
  gzip.gzip = true;
  HttpResponse chunked = HttpResponse::Text(200, std::string(70000, 'c'));
  chunked.chunked = true;
  HttpResponse from_generator;
  from_generator.generated_size = generated.size();
  from_generator.generator = [](std::uint64_t offset, std::span<char> out) {
    // The same formula as for the expected body, applied to the absolute offset: byte 40 is 280 %
    // 251 = 29 in both. A wrong offset for a later piece would therefore show.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((offset + i) * 7 % 251);
  };
  HttpResponse delayed = HttpResponse::Text(200, "late");
  delayed.delay = std::chrono::milliseconds(20);
  const Case cases[] = {
      {"gzip", gzip, std::string(5000, 'z') + "end", "Content-Encoding", "gzip"},
      {"redirect", HttpResponse::Redirect("/elsewhere?x=1", 307), "", "Location", "/elsewhere?x=1"},
      {"cookie", HttpResponse::Text(200, "c").WithCookie("session=abc; Path=/"), "c", "Set-Cookie",
       "session=abc; Path=/"},
      {"chunked", chunked, std::string(70000, 'c'), "Transfer-Encoding", "chunked"},
      {"file", HttpResponse::File(dir.Join("agent.bin")), file_body, "Content-Length",
       std::to_string(file_body.size())},
      {"generator", from_generator, generated, "Content-Length", std::to_string(generated.size())},
      {"delay", delayed, "late", "Content-Type", "text/plain"},
  };

  HttpTestServer server;
  for (const Case& c : cases) server.Handle("GET", std::string("/") + c.name, c.response);
  RawClient client(server.port());  // one connection for all: keep-alive holds throughout
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.Send(Get(std::string("/") + c.name));
    const RawResponse response = client.Read();
    EXPECT_TRUE(response.complete);
    EXPECT_EQ(response.headers.Get(c.header), c.header_value);
    if (response.headers.Get("Content-Encoding") == "gzip") {
      EXPECT_EQ(GunzipText(response.body), c.body);
    } else {
      EXPECT_EQ(response.body, c.body);
    }
  }
  // One connection for all seven replies shows that none of these shapes made the server close it.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_TRUE(server.unexpected().empty());
}

TEST(HttpTestServer, CutsABodyShortAndCloses) {
  HttpTestServer server;
  HttpResponse plain = HttpResponse::Text(200, std::string(1000, 'a'));
  plain.cut_short_at = 100;
  // Copied after the cut was set, so the chunked variant is cut at 100 bytes too.
  HttpResponse chunked = plain;
  chunked.chunked = true;
  server.Handle("GET", "/plain", plain);
  server.Handle("GET", "/chunked", chunked);

  for (const char* path : {"/plain", "/chunked"}) {
    SCOPED_TRACE(path);
    // Each path needs its own client, since the server closes the connection after a cut body.
    RawClient client(server.port());
    client.Send(Get(path));
    RawResponse response = client.ReadHead();
    EXPECT_EQ(response.status, 200);
    client.ReadBody(response);
    EXPECT_FALSE(response.complete);
    EXPECT_EQ(response.body, std::string(100, 'a'));
    EXPECT_TRUE(client.ClosedByServer());
  }
  EXPECT_EQ(server.requests()[0].headers.Get("host"), "localhost");
}

TEST(HttpTestServer, KeepsTheConnectionUntilAskedToClose) {
  HttpTestServer server;
  server.Handle("GET", "/a", HttpResponse::Text(200, "A"));
  server.Handle("HEAD", "/a", HttpResponse::Text(200, "A"));

  RawClient client(server.port());
  client.Send(Get("/a"));
  EXPECT_EQ(client.Read().body, "A");
  client.Send("HEAD /a HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const RawResponse head = client.Read(/*head_request=*/true);
  // The length is that of the body "A", which a HEAD reply announces without sending.
  EXPECT_EQ(head.headers.Get("Content-Length"), "1");
  client.Send(Get("/a", "Connection: close\r\n"));
  const RawResponse last = client.Read();
  EXPECT_EQ(last.body, "A");
  EXPECT_EQ(last.headers.Get("Connection"), "close");
  EXPECT_TRUE(client.ClosedByServer());

  RawClient old_client(server.port());
  // HTTP/1.0 closes after the reply by default, without a Connection header.
  old_client.Send("GET /a HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old_client.Read().body, "A");
  EXPECT_TRUE(old_client.ClosedByServer());

  const std::vector<HttpRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The first three requests came over the first client's connection, the fourth over
  // old_client's.
  EXPECT_EQ(requests[0].connection, requests[2].connection);
  EXPECT_NE(requests[2].connection, requests[3].connection);
}

TEST(HttpTestServer, StallsAfterTheHeadersUntilReleased) {
  HttpTestServer server;
  HttpResponse stalled = HttpResponse::Text(200, "body");
  stalled.stall = HttpResponse::Stall::kAfterHeaders;
  server.Handle("GET", "/stall", stalled);

  RawClient client(server.port());
  client.Send(Get("/stall"));
  RawResponse response = client.ReadHead();
  EXPECT_EQ(response.status, 200);
  // The head has been read, so the stall holds back only the body. The release must come before
  // ReadBody, which would otherwise wait on this same thread for bytes that are held back.
  server.ReleaseStalls();
  client.ReadBody(response);
  EXPECT_TRUE(response.complete);
  EXPECT_EQ(response.body, "body");
}

TEST(HttpTestServer, EndsStallsWhenDestroyed) {
  for (const auto stall : {HttpResponse::Stall::kBeforeHeaders, HttpResponse::Stall::kAfterHeaders}) {
    SCOPED_TRACE(static_cast<int>(stall));
    auto server = std::make_unique<HttpTestServer>();
    HttpResponse stalled = HttpResponse::Text(200, "never");
    stalled.stall = stall;
    server->Handle("GET", "/stall", stalled);

    RawClient client(server->port());
    client.Send(Get("/stall"));
    // Without this wait the server could be destroyed before it had taken the request, and no
    // stall would be tested.
    AwaitRequests(*server, 1);
    server.reset();  // must not hang on the stalled connection

    RawResponse response = client.ReadHead();
    if (stall == HttpResponse::Stall::kBeforeHeaders) {
      // ReadHead gave up before a head arrived, so the status kept its initial 0.
      EXPECT_EQ(response.status, 0);
    } else {
      EXPECT_EQ(response.status, 200);
      client.ReadBody(response);
      // The head announces the five bytes of "never", but the connection ends before they come.
      EXPECT_FALSE(response.complete);
      EXPECT_EQ(response.body, "");
    }
  }
}

TEST(HttpTestServer, EndsAConnectionBlockedOnALargeBodyWhenDestroyed) {
  auto server = std::make_unique<HttpTestServer>();
  HttpResponse huge;
  // This is 1 TiB, made piece by piece and not held in memory. The shift needs the 64-bit type, as
  // it would overflow an int.
  huge.generated_size = std::uint64_t{1} << 40;  // never read to the end
  huge.generator = [](std::uint64_t, std::span<char> out) { std::fill(out.begin(), out.end(), 'h'); };
  server->Handle("GET", "/huge", huge);

  RawClient client(server->port());
  client.Send(Get("/huge"));
  // Reading the head shows that the reply is under way; after that the client stops reading.
  EXPECT_EQ(client.ReadHead().status, 200);
  server.reset();  // the sender is blocked on a full socket buffer
}

TEST(UnusedLoopbackPort, RefusesConnections) {
  auto port = UnusedLoopbackPort();
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_NE(*port, 0);
  // A connection that succeeded would mean that something listens on the port.
  EXPECT_FALSE(ConnectToLoopback(*port));
}

}  // namespace
}  // namespace korvex::testing
