// libcurl, loaded on first use and kept: a run that sends no request
// (-version, -status, -h, the service waiting between passes, which runs
// each pass in a worker process) maps none of the dozens of libraries
// libcurl pulls in.
#pragma once

#define CURL_DISABLE_TYPECHECK  // calls go through the table below, not the checking macros
#include <curl/curl.h>

#include "base/error.h"

namespace korvex::net {

struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_global_cleanup) global_cleanup = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// A hold on the loaded and initialised library. The first hold loads it.
// Safe from any thread; a hold's table is valid while it lives.
class CurlHold {
 public:
  // The library's soname or a procedure missing from it is the error.
  [[nodiscard]] static Result<CurlHold> Acquire();
  ~CurlHold();
  CurlHold(CurlHold&& other) noexcept : api_(other.api_) { other.api_ = nullptr; }
  CurlHold& operator=(CurlHold&& other) noexcept;
  CurlHold(const CurlHold&) = delete;
  CurlHold& operator=(const CurlHold&) = delete;

  [[nodiscard]] const CurlApi& api() const { return *api_; }

 private:
  explicit CurlHold(const CurlApi* api) : api_(api) {}
  void Release();
  const CurlApi* api_;
};

// Whether libcurl is mapped into the process now (for tests).
[[nodiscard]] bool CurlLoaded();

}  // namespace korvex::net
