/*
 * Runs a small HTTP server on the loopback interface that answers from a table of routes and
 * records the requests it gets. The acceptor thread starts one worker per connection; the worker
 * reads a request, records it, looks up its handler and sends the response, and repeats this until
 * the connection has to end. One mutex guards the routes, the records, the open sockets and the
 * flags, and handlers run outside it. Delays and stalls wait on a condition variable and reads
 * poll, so the destructor can end them before it joins the threads.
 */
#include "support/http_test_server.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/utf8_path.h"

namespace korvex::testing {
namespace {

// Files and generated bodies go through one buffer of this size, so a large body is never held in
// memory whole. It is also the largest chunk of a chunked response.
constexpr std::size_t kPieceSize = 64 * 1024;
// Checked only while the end of the headers is missing. The buffer can pass it by part of one read
// before the request is dropped.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// How often blocked waits look at the server's end; only bounds shutdown.
constexpr int kPollMs = 50;

// Handles ASCII letters only and so does not depend on the locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return Lower(x) == Lower(y);
         });
}

// Matches anywhere in the text, not whole words: "close" is found in "Keep-Alive, Close".
bool ContainsNoCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (EqualsNoCase(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

// The result points into the given text and is valid only as long as that text is.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view ReasonFor(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Stands in for the codes not listed, unless the response brings its own reason.
    default: return "Status";
  }
}

std::string Gzip(std::string_view data) {
  z_stream stream{};
  // 16 added to the window bits asks zlib for the gzip wrapper.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can do the
  // whole job without a loop.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string Hex(std::uint64_t value) {
  // A 64-bit value has at most 16 hexadecimal digits, so the buffer cannot run out. 65536 becomes
  // "10000".
  char text[20];
  const auto end = std::to_chars(std::begin(text), std::end(text), value, 16).ptr;
  return std::string(text, end);
}

// "bin" becomes "/bin", and an empty path becomes "/".
std::string WithSlash(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  return "/" + std::string(path);
}

}  // namespace

// Header names compare without regard to case; if a name is repeated, the first value wins.
std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (EqualsNoCase(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> HttpHeaders::GetAll(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : fields_) {
    if (EqualsNoCase(key, name)) values.push_back(value);
  }
  return values;
}

HttpResponse HttpResponse::Text(int status, std::string body, std::string content_type) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers.Add("Content-Type", std::move(content_type));
  return response;
}

HttpResponse HttpResponse::Json(std::string body, int status) {
  return Text(status, std::move(body), "application/json");
}

HttpResponse HttpResponse::Redirect(std::string location, int status) {
  HttpResponse response;
  response.status = status;
  response.headers.Add("Location", std::move(location));
  return response;
}

// Only the path is kept here. The file is opened when the response is sent, so it must still exist
// then.
HttpResponse HttpResponse::File(std::string path) {
  HttpResponse response;
  response.body_file = std::move(path);
  response.headers.Add("Content-Type", "application/octet-stream");
  return response;
}

HttpTestServer::HttpTestServer(std::uint16_t port) {
  auto listener = ListenOnLoopback(port);
  if (!listener) {
    ADD_FAILURE() << "test HTTP server cannot listen: " << listener.error().message();
    // Without a listener no acceptor thread starts, which is why the destructor checks joinable.
    return;
  }
  listener_ = std::move(listener->socket);
  port_ = listener->port;
  // Started last, because the thread uses listener_ without taking the lock.
  acceptor_ = std::thread(&HttpTestServer::AcceptLoop, this);
}

HttpTestServer::~HttpTestServer() {
  {
    // The flag and the shutdowns share one lock with AcceptLoop's check. A new connection is
    // therefore either in open_ already and shut down here, or finds stopping_ set and is dropped.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (NativeSocket socket : open_) ShutdownSocket(socket);
  }
  changed_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor is gone: nobody adds workers any more.
  for (std::thread& worker : workers_) worker.join();
}

// Names the host, so the client has to resolve it; url127 gives the address and skips that step.
std::string HttpTestServer::url(std::string_view path) const {
  return "http://localhost:" + std::to_string(port_) + WithSlash(path);
}

std::string HttpTestServer::url127(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + WithSlash(path);
}

void HttpTestServer::Handle(std::string method, std::string path, HttpResponse response) {
  // The handler returns a fresh copy at each call, since Respond changes the response it is given.
  Handle(std::move(method), std::move(path),
         HttpHandler([response = std::move(response)](const HttpRequest&) { return response; }));
}

void HttpTestServer::Handle(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard lock(mutex_);
  // A second call with the same method and path replaces the first, also while the server is
  // running.
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpTestServer::ReleaseStalls() {
  {
    std::lock_guard lock(mutex_);
    // Never reset here: once released, later stalls pass straight through.
    released_ = true;
  }
  changed_.notify_all();
}

std::vector<HttpRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so a test can look through it while workers keep adding requests.
  return requests_;
}

std::vector<HttpRequest> HttpTestServer::unexpected() const {
  std::lock_guard lock(mutex_);
  return unexpected_;
}

int HttpTestServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool HttpTestServer::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool HttpTestServer::WaitForRelease() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return released_ || stopping_; });
  // False means that the server is stopping and the caller must give up the connection, even if
  // the stall was released as well.
  return !stopping_;
}

void HttpTestServer::AcceptLoop() {
  while (!stopping()) {
    auto ready = WaitReadable(listener_.get(), kPollMs);
    if (!ready) {
      ADD_FAILURE() << "test HTTP server: " << ready.error().message();
      return;
    }
    // Nothing arrived within the poll interval; going round again checks stopping().
    if (!*ready) continue;
    auto socket = AcceptConnection(listener_.get());
    if (!socket) continue;  // the client gave up before we took it
    std::lock_guard lock(mutex_);
    // The stop may have begun since the check at the top. A socket added now would miss the
    // destructor's pass over open_.
    if (stopping_) return;
    // Only the socket's number is kept here, for the shutdown; the worker owns the socket itself.
    open_.push_back(socket->get());
    workers_.emplace_back(&HttpTestServer::Serve, this, std::move(*socket), ++connections_);
  }
}

void HttpTestServer::Serve(UniqueSocket socket, int connection) {
  // Lives as long as the connection: bytes read past the end of one request are the start of the
  // next.
  std::string buffer;
  for (;;) {
    std::optional<HttpRequest> request = ReadRequest(socket.get(), buffer);
    if (!request) break;
    request->connection = connection;

    HttpHandler handler;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so a client that has its answer can count on finding the
      // request in requests().
      requests_.push_back(*request);
      const auto route = routes_.find({request->method, request->path});
      if (route != routes_.end()) {
        // Copied so that it can run without the lock. A handler may then call back into the
        // server, and a slow one does not hold up other connections.
        handler = route->second;
      } else {
        unexpected_.push_back(*request);
      }
    }
    HttpResponse response = handler ? handler(*request)
                                    : HttpResponse::Text(404, "no route for " + request->method + " " + request->path);
    if (!Respond(socket.get(), *request, std::move(response))) break;
  }
  // Out of the list before the owner closes it, so stop never shuts down a
  // number the system has handed out again.
  std::lock_guard lock(mutex_);
  if (const auto it = std::find(open_.begin(), open_.end(), socket.get()); it != open_.end()) open_.erase(it);
}

// Gives nothing on a stop, a closed connection or a request it cannot parse; Serve then ends the
// connection.
std::optional<HttpRequest> HttpTestServer::ReadRequest(NativeSocket socket, std::string& buffer) {
  // Fills the buffer until `enough` says so; false on end of stream or stop.
  auto fill = [&](auto enough) {
    char piece[16 * 1024];
    // Asks first and reads second, so bytes left over from the request before may be enough
    // without any read.
    while (!enough()) {
      auto ready = WaitReadable(socket, kPollMs);
      if (!ready || stopping()) return false;
      if (!*ready) continue;
      auto received = ReceiveSome(socket, piece, sizeof piece);
      if (!received || *received == 0) return false;
      buffer.append(piece, *received);
    }
    return true;
  };

  std::size_t head_end = std::string::npos;
  if (!fill([&] {
        // Searches the whole buffer each time, because the blank line may be split between two
        // reads.
        head_end = buffer.find("\r\n\r\n");
        return head_end != std::string::npos || buffer.size() > kMaxHeaderBytes;
      })) {
    return std::nullopt;
  }
  if (head_end == std::string::npos) return std::nullopt;  // no sane client sends that much

  HttpRequest request;
  // A view into buffer: all parsing of the headers has to finish before the erase below.
  std::string_view head(buffer.data(), head_end);
  const std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);

  const std::size_t first = line.find(' ');
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // 4, "/a?x=1". It splits into the path "/a" and the query "x=1"; routes are looked up by the
  // path alone.
  const std::size_t second = line.rfind(' ');
  if (first == std::string_view::npos || second == first) return std::nullopt;
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  request.version = line.substr(second + 1);
  const std::size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);

  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    const std::string_view field = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
    const std::size_t colon = field.find(':');
    // A line without a colon is skipped and does not fail the request.
    if (colon == std::string_view::npos) continue;
    request.headers.Add(std::string(Trim(field.substr(0, colon))), std::string(Trim(field.substr(colon + 1))));
  }
  // The 4 covers the blank line's "\r\n\r\n"; what remains starts with the body.
  buffer.erase(0, head_end + 4);

  // Request bodies come with a length; the clients under test send no chunked ones.
  std::size_t length = 0;
  if (const auto value = request.headers.Get("Content-Length")) {
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
    // The whole value must be a number that fits: "12x" leaves the end short of the last character
    // and is refused.
    if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  }
  if (!fill([&] { return buffer.size() >= length; })) return std::nullopt;
  request.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return request;
}

// Returns whether the connection can carry another request; Serve ends it on false.
bool HttpTestServer::Respond(NativeSocket socket, const HttpRequest& request, HttpResponse response) {
  if (response.delay.count() > 0) {
    std::unique_lock lock(mutex_);
    // True only when the server stops during the wait; once the delay has run out, the response
    // goes on.
    if (changed_.wait_for(lock, response.delay, [this] { return stopping_; })) return false;
  }
  if (response.stall == HttpResponse::Stall::kBeforeHeaders && !WaitForRelease()) return false;

  if (response.gzip) {
    // Done before the size is taken, so that Content-Length counts the compressed bytes.
    response.body = Gzip(response.body);
    response.headers.Add("Content-Encoding", "gzip");
  }
  std::uint64_t size = response.body.size();
  if (!response.body_file.empty()) {
    std::error_code error;
    // This size is what the headers announce; SendBody gives up if the file turns out shorter.
    size = std::filesystem::file_size(PathFromUtf8(response.body_file), error);
    if (error) {
      ADD_FAILURE() << "test HTTP server cannot serve " << response.body_file << ": " << error.message();
      // Replaces the whole response, body_file included, so that SendBody sends the error text.
      response = HttpResponse::Text(500, "cannot read " + response.body_file);
      size = response.body.size();
    }
  } else if (response.generator) {
    size = response.generated_size;
  }

  // HTTP/1.0 connections close unless the client asks to keep them; other versions stay open
  // unless it asks to close.
  const bool keep_alive = request.version == "HTTP/1.0"
                              ? ContainsNoCase(request.headers.Get("Connection").value_or(""), "keep-alive")
                              : !ContainsNoCase(request.headers.Get("Connection").value_or(""), "close");
  // A body cut short has to end the connection, since the client is still waiting for the rest of
  // it.
  const bool close = !keep_alive || response.close_connection || response.cut_short_at.has_value();

  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                     (response.reason.empty() ? std::string(ReasonFor(response.status)) : response.reason) + "\r\n";
  for (const auto& [name, value] : response.headers.fields()) head += name + ": " + value + "\r\n";
  // The length is the full size even when the body will be cut short, which lets the client notice
  // the missing bytes.
  head += response.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(size) + "\r\n";
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  if (!SendAll(socket, head)) return false;

  if (response.stall == HttpResponse::Stall::kAfterHeaders && !WaitForRelease()) return false;
  // HEAD gets the same headers, length included, but no body.
  if (request.method == "HEAD") return !close;
  if (!SendBody(socket, response, response.body, size)) return false;
  return !close;
}

bool HttpTestServer::SendBody(NativeSocket socket, const HttpResponse& response, std::string_view body,
                              std::uint64_t size) {
  // With a size of 100000 and a cut at 70000, pieces of 65536 and 4464 bytes go out, and the check
  // after the loops then returns false.
  const std::uint64_t limit = response.cut_short_at ? std::min(*response.cut_short_at, size) : size;
  auto send_piece = [&](std::string_view piece) {
    // In chunked coding a chunk of size 0 ends the body, so an empty piece must not be sent as
    // one.
    if (piece.empty()) return true;
    if (!response.chunked) return SendAll(socket, piece).has_value();
    return SendAll(socket, Hex(piece.size()) + "\r\n").has_value() && SendAll(socket, piece).has_value() &&
           SendAll(socket, "\r\n").has_value();
  };

  if (!response.body_file.empty()) {
    std::ifstream file(PathFromUtf8(response.body_file), std::ios::binary);
    std::string piece(kPieceSize, '\0');
    for (std::uint64_t sent = 0; sent < limit;) {
      const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(kPieceSize, limit - sent));
      file.read(piece.data(), want);
      if (file.gcount() != want) return false;  // the file shrank under us
      if (!send_piece(std::string_view(piece.data(), static_cast<std::size_t>(want)))) return false;
      sent += static_cast<std::uint64_t>(want);
    }
  } else if (response.generator) {
    std::string piece(kPieceSize, '\0');
    for (std::uint64_t sent = 0; sent < limit;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceSize, limit - sent));
      // The generator gets the piece's offset within the body and has to fill the whole span: the
      // buffer is reused, so bytes it skips would repeat the piece before.
      response.generator(sent, std::span<char>(piece.data(), want));
      if (!send_piece(std::string_view(piece.data(), want))) return false;
      sent += want;
    }
  } else {
    for (std::uint64_t sent = 0; sent < limit;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceSize, limit - sent));
      if (!send_piece(body.substr(static_cast<std::size_t>(sent), want))) return false;
      sent += want;
    }
  }
  if (limit < size) return false;  // cut short: the connection ends here
  // The closing chunk goes out only for a complete body; one cut short has returned above without
  // it.
  return !response.chunked || SendAll(socket, "0\r\n\r\n").has_value();
}

}  // namespace korvex::testing
