// The one HTTP client through which the updater talks to its backend: the
// metadata request, and the agent binary's download with its digest check.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/metadata.h"
#include "base/error.h"
#include "base/staged_file.h"
#include "net/http_transport.h"

namespace korvex::api {

// Asked before every attempt with the client's base URL and the request's
// address as the caller wrote it; a non-empty answer is the proxy of that
// attempt, an empty one leaves it to the environment's proxy variables.
using ProxyLookup = std::function<std::string(std::string_view base_url, std::string_view request_url)>;

// The client's settings; the product uses the defaults, tests shorten them.
struct ClientSettings {
  std::chrono::milliseconds attempt_limit{60'000};  // a whole attempt, body included
  std::chrono::milliseconds retry_pause{100};       // before the second and last attempt
  ProxyLookup proxy_lookup;                         // empty: the environment's proxy variables
};

// What getHttpError needs of a response.
struct Response {
  std::string method;  // "GET"
  std::string path;    // the requested address's path, without scheme, host or query
  int status_code = 0;
  std::string status;  // the status line after the version: "404 Not Found"
};

// nothing when the status is 200, else "request was not OK for PATH.
// Method: METHOD. Status: STATUS. " (with the trailing blank).
[[nodiscard]] Status getHttpError(const Response& response);

class KorvexAPIclient {
 public:
  // A client for the base URL with "api/v1" joined to its path and trailing
  // "/" removed; nullptr, after logging "error parsing base url: %v", when
  // the URL does not parse.
  [[nodiscard]] static std::unique_ptr<KorvexAPIclient> New(std::string_view base_url,
                                                            ClientSettings settings = {});

  [[nodiscard]] const std::string& BaseURL() const { return base_url_; }

  // The component's target metadata from
  // BASE/infrastructure/internal/COMPONENT/download.
  [[nodiscard]] Result<ComponentMetaData> GetComponentMetaData(std::string_view component);

  // Fetches the binary into the install directory under `file_name`, and its
  // digest from `url` + ".sha256" beside it, and checks one against the
  // other. The binary takes `file_name` only once it matched its digest and
  // is on the disk; until then it is "NAME.partial", and any failure leaves
  // the file under `file_name` as it was.
  [[nodiscard]] Status DownloadBinary(std::string_view url, std::string_view file_name);

  // One GET through the hook, the headers, the time limit and the retry; the
  // body of the final response goes to the sink. A relative address is
  // appended to the base URL.
  [[nodiscard]] Result<Response> Get(std::string_view url, http::ResponseSink& sink);

 private:
  KorvexAPIclient(std::string base_url, ClientSettings settings);

  // Streams the body into "PATH.partial" and renames it onto the path after
  // a complete 200 response; any other outcome leaves the path as it was.
  [[nodiscard]] Status downloadToFile(std::string_view url, const std::string& path);
  // The same without the rename: a complete 200 body, finished under its
  // staging name.
  [[nodiscard]] Result<StagedFile> downloadStaged(std::string_view url, const std::string& path);
  // True when the digest file holds the SHA-256 of the binary.
  [[nodiscard]] bool checkFileIntegritySha256(const std::string& binary, const std::string& digest_file);

  std::string base_url_;
  ClientSettings settings_;
  http::Transport client;  // for the life of the process
};

}  // namespace korvex::api
