#include "net/curl_library_posix.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <type_traits>

namespace korvex::net {
namespace {

// The soname of the libcurl this code was built against (Debian's libcurl4).
constexpr char kSoname[] = "libcurl.so.4";

std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}
void* g_library = nullptr;  // under Lock()
int g_holds = 0;            // under Lock()
CurlApi g_api;              // filled while loaded

Status LoadLocked() {
  void* library = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return Fail(std::string("the HTTP library could not be loaded: ") + (why != nullptr ? why : kSoname));
  }
  CurlApi api;
  std::string missing;
  const auto resolve = [&](const char* name, auto& slot) {
    void* found = ::dlsym(library, name);
    if (found == nullptr && missing.empty()) missing = name;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(found);
  };
  resolve("curl_global_init", api.global_init);
  resolve("curl_global_cleanup", api.global_cleanup);
  resolve("curl_easy_init", api.easy_init);
  resolve("curl_easy_cleanup", api.easy_cleanup);
  resolve("curl_easy_setopt", api.easy_setopt);
  resolve("curl_easy_perform", api.easy_perform);
  resolve("curl_easy_getinfo", api.easy_getinfo);
  resolve("curl_easy_strerror", api.easy_strerror);
  resolve("curl_slist_append", api.slist_append);
  resolve("curl_slist_free_all", api.slist_free_all);
  if (!missing.empty()) {
    ::dlclose(library);
    return Fail("the HTTP library " + std::string(kSoname) + " has no " + missing);
  }
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    ::dlclose(library);
    return Fail("the HTTP library could not start");
  }
  g_api = api;
  g_library = library;
  return {};
}

}  // namespace

Result<CurlHold> CurlHold::Acquire() {
  std::lock_guard lock(Lock());
  if (g_library == nullptr) {
    if (auto loaded = LoadLocked(); !loaded) return Fail(loaded.error());
  }
  ++g_holds;
  return CurlHold(&g_api);
}

CurlHold::~CurlHold() { Release(); }

CurlHold& CurlHold::operator=(CurlHold&& other) noexcept {
  if (this != &other) {
    Release();
    api_ = other.api_;
    other.api_ = nullptr;
  }
  return *this;
}

void CurlHold::Release() {
  if (api_ == nullptr) return;
  api_ = nullptr;
  std::lock_guard lock(Lock());
  if (--g_holds > 0) return;
  // No handle is left: libcurl's global state goes, then its code.
  g_api.global_cleanup();
  g_api = CurlApi{};
  ::dlclose(g_library);
  g_library = nullptr;
}

bool CurlLoaded() {
  void* mapped = ::dlopen(kSoname, RTLD_NOW | RTLD_NOLOAD);
  if (mapped == nullptr) return false;
  ::dlclose(mapped);
  return true;
}

}  // namespace korvex::net
