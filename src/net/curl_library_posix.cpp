#include "net/curl_library_posix.h"

#include <mutex>
#include <optional>

#include "base/shared_library_posix.h"

namespace korvex::net {
namespace {

// The soname of the libcurl this code was built against (Debian's libcurl4).
constexpr char kSoname[] = "libcurl.so.4";

std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}
// Never destroyed: no exit-time destructor may unload libcurl under a
// transport that is still being torn down.
std::optional<SharedLibrary>& Library() {  // under Lock()
  static auto* library = new std::optional<SharedLibrary>();
  return *library;
}
// Once loaded, libcurl stays. A pass runs in a worker process that ends with
// it and the waiting service never sends, so unloading would buy nothing;
// and libraries with thread-local data that come and go (its TLS and
// Kerberos ones) leave the leak checker reading freed blocks.
CurlApi g_api;  // filled once loaded

Status LoadLocked() {
  auto library = SharedLibrary::Open(kSoname);
  if (!library) return Fail(Error::Wrap("the HTTP library could not be loaded", library.error()));
  CurlApi api;
  Status bound;
  const auto bind = [&](const char* name, auto& slot) {
    if (bound) bound = library->Bind(name, slot);
  };
  bind("curl_global_init", api.global_init);
  bind("curl_easy_init", api.easy_init);
  bind("curl_easy_cleanup", api.easy_cleanup);
  bind("curl_easy_setopt", api.easy_setopt);
  bind("curl_easy_perform", api.easy_perform);
  bind("curl_easy_getinfo", api.easy_getinfo);
  bind("curl_easy_strerror", api.easy_strerror);
  bind("curl_slist_append", api.slist_append);
  bind("curl_slist_free_all", api.slist_free_all);
  if (!bound) return Fail(bound.error());
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return Fail("the HTTP library could not start");
  g_api = api;
  Library().emplace(std::move(*library));
  return {};
}

}  // namespace

Result<const CurlApi*> LoadCurl() {
  std::lock_guard lock(Lock());
  if (!Library()) {
    if (auto loaded = LoadLocked(); !loaded) return Fail(loaded.error());
  }
  return &g_api;
}

bool CurlLoaded() { return SharedLibraryLoaded(kSoname); }

}  // namespace korvex::net
