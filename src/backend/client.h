// The one HTTP client through which the updater talks to its backend: the
// metadata request and the bytes of a release (its binary staged beside its
// target, the small files beside it). Whether a release may be installed is
// the ReleaseVerifier's to say, not the client's.
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "backend/metadata.h"
#include "base/error.h"
#include "base/sleep.h"
#include "base/staged_file.h"
#include "crypto/file_digest.h"
#include "net/http_transport.h"

namespace korvex::backend {

// Asked before every attempt with the client's base URL and the request's
// address as the caller wrote it; a non-empty answer is the proxy of that
// attempt, an empty one leaves it to the environment's proxy variables.
using ProxyLookup = std::function<std::string(std::string_view base_url, std::string_view request_url)>;

// The client's settings; the product uses the defaults, tests shorten them.
struct ClientSettings {
  std::chrono::milliseconds attempt_limit{60'000};  // a whole attempt, body included
  // The binary's attempt has no total: it ends when nothing arrived for
  // this long, so that a large agent on a slow link still installs.
  std::chrono::milliseconds stall_limit{60'000};
  std::chrono::milliseconds retry_pause{100};       // before the second and last attempt
  // Takes the retry pause, under `stop`.
  Sleeper sleeper = SleepFor;
  // The pass's stop: it ends every request in progress and every later one
  // at once ("cancelled"), its retry pause included, leaving their targets
  // as they were.
  std::stop_token stop;
  ProxyLookup proxy_lookup;                         // empty: the environment's proxy variables
  std::string version;                              // the User-Agent's; empty: "9999.99.99"
  // The largest agent binary taken; a longer body is refused as it arrives.
  std::uint64_t max_binary_size = std::uint64_t{1024} * 1024 * 1024;
};

// What CheckOk needs of a response.
struct Response {
  std::string method;  // "GET"
  std::string path;    // the requested address's path, without scheme, host or query
  int status_code = 0;
  std::string status;  // the status line after the version: "404 Not Found"
};

// nothing when the status is 200, else "request was not OK for PATH.
// Method: METHOD. Status: STATUS. " (with the trailing blank).
[[nodiscard]] Status CheckOk(const Response& response);

class BackendClient {
 public:
  // A client for the base URL with "api/v1" joined to its path and trailing
  // "/" removed; the URL's parse error when it does not parse.
  [[nodiscard]] static Result<std::unique_ptr<BackendClient>> Create(std::string_view base_url,
                                                                     ClientSettings settings = {});

  [[nodiscard]] const std::string& base_url() const { return base_url_; }

  // The component's target metadata from
  // BASE/infrastructure/internal/COMPONENT/download.
  [[nodiscard]] Result<ComponentMetadata> GetComponentMetadata(std::string_view component);

  // A body finished under its staging name, and the size and SHA-256 of
  // the bytes written, hashed from the very buffers written as they arrived
  // (the file is never read back).
  struct StagedBody {
    StagedFile file;
    crypto::FileDigest written;
  };

  // How an attempt of Get is bounded.
  enum class Bound { kTotal, kProgress };

  // One GET through the hook, the headers, the time limit and the retry; the
  // body of the final response goes to the sink. A relative address is
  // appended to the base URL. A stop ends it, in an attempt or in the pause
  // between two: an error IsCancelled() and kTransient.
  // kTotal: attempt_limit for a whole attempt; kProgress: stall_limit
  // between arrivals.
  [[nodiscard]] Result<Response> Get(std::string_view url, net::ResponseSink& sink, Bound bound = Bound::kTotal);

  // A complete 200 body of at most `limit` bytes, finished under its staging
  // name ("NAME.partial") beside `path` or, when given, in `staging_dir`,
  // with the size and SHA-256 of the bytes written; a longer body is refused
  // as it arrives. Any other outcome leaves no staging file. Missing
  // directories of the path and the staging folder are made.
  [[nodiscard]] Result<StagedBody> DownloadStaged(std::string_view url, const std::string& path, Bound bound,
                                                  std::uint64_t limit, const std::string& staging_dir = {});
  // A complete 200 body of at most `limit` bytes, in memory.
  [[nodiscard]] Result<std::string> GetSmallBody(std::string_view url, std::size_t limit);

  // A backend reached over https hands out no plain-http download address,
  // where anyone on the way could answer in its place: refused unasked.
  [[nodiscard]] Status CheckDownloadScheme(std::string_view url) const;
  // The largest agent binary taken (ClientSettings::max_binary_size).
  [[nodiscard]] std::uint64_t max_binary_size() const { return settings_.max_binary_size; }

 private:
  BackendClient(std::string base_url, ClientSettings settings);

  std::string base_url_;
  ClientSettings settings_;
  net::Transport transport_;  // for the life of the process
};

}  // namespace korvex::backend
