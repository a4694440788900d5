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
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// The procedures of the loaded and initialised library: loaded by the first
// call and kept for the life of the process. Safe from any thread. The
// library's soname or a procedure missing from it is the error.
[[nodiscard]] Result<const CurlApi*> LoadCurl();

// Whether libcurl is mapped into the process now (for tests).
[[nodiscard]] bool CurlLoaded();

}  // namespace korvex::net
