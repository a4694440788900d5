/*
 * Loads winhttp.dll at run time, once per process, and serves both its procedures and its error
 * texts from that one load. Loaded runs LoadOnce under a once flag and keeps the outcome, good or
 * bad, in a static that later calls share. Load gives out the table only if no step failed, while
 * Message needs just the module and so can still read its texts when a procedure is missing.
 */
#include "net/winhttp_library_windows.h"

#include <mutex>
#include <optional>

#include "base/unicode_windows.h"

namespace korvex::net {
namespace {

// The two parts are not exclusive: when a procedure is missing, the error is set and the module is
// still there.
struct LoadResult {
  Library library;
  std::optional<Error> error;
};

template <typename T>
bool Resolve(HMODULE module, const char* name, T& slot, std::optional<Error>& error) {
  // GetProcAddress returns FARPROC, a generic function pointer type.
  slot = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  // Only the first missing procedure is reported; later failures leave that error in place.
  if (slot == nullptr && !error) {
    error = Error::Wrap("winhttp.dll lacks " + std::string(name), Error::System(GetLastError()));
  }
  return slot != nullptr;
}

LoadResult LoadOnce() {
  LoadResult result;
  // The system directory only: never a winhttp.dll planted beside the program.
  HMODULE module = LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    result.error = Error::Wrap("winhttp.dll could not be loaded", Error::System(GetLastError()));
    // The module stays null here, which is how Message knows to go straight to the system's texts.
    return result;
  }
  Library& l = result.library;
  l.module = module;
  std::optional<Error>& e = result.error;
  Resolve(module, "WinHttpOpen", l.Open, e);
  Resolve(module, "WinHttpConnect", l.Connect, e);
  Resolve(module, "WinHttpOpenRequest", l.OpenRequest, e);
  Resolve(module, "WinHttpSetOption", l.SetOption, e);
  Resolve(module, "WinHttpSetTimeouts", l.SetTimeouts, e);
  Resolve(module, "WinHttpSendRequest", l.SendRequest, e);
  Resolve(module, "WinHttpReceiveResponse", l.ReceiveResponse, e);
  Resolve(module, "WinHttpQueryHeaders", l.QueryHeaders, e);
  Resolve(module, "WinHttpReadData", l.ReadData, e);
  Resolve(module, "WinHttpQueryAuthSchemes", l.QueryAuthSchemes, e);
  Resolve(module, "WinHttpSetCredentials", l.SetCredentials, e);
  Resolve(module, "WinHttpSetStatusCallback", l.SetStatusCallback, e);
  Resolve(module, "WinHttpCloseHandle", l.CloseHandle, e);
  // The module stays loaded for the process's life: handles may outlive any owner.
  return result;
}

const LoadResult& Loaded() {
  static std::once_flag once;
  static LoadResult result;
  // Threads that arrive during the first load wait here until it is finished, so none sees a
  // half-filled table.
  std::call_once(once, [] { result = LoadOnce(); });
  return result;
}

}  // namespace

Result<const Library*> Load() {
  const LoadResult& loaded = Loaded();
  if (loaded.error) return Fail(*loaded.error);
  // The pointer leads into the static result, so callers share it and must not free it.
  return &loaded.library;
}

std::string Message(std::uint32_t code) {
  const LoadResult& loaded = Loaded();
  // English first, as the rest of the messages; else the user's language.
  for (const DWORD language : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
    if (loaded.library.module == nullptr) break;
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the function stores the address of its own allocation through the
    // buffer argument, hence the cast, and LocalFree must release it. IGNORE_INSERTS is needed
    // because no arguments are passed for placeholders in the text.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
        loaded.library.module, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length != 0 && buffer != nullptr) {
      std::wstring text(buffer, length);
      LocalFree(buffer);
      while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
      // A text of nothing but line ends and spaces counts as none, and the next language is tried.
      if (!text.empty()) return Narrow(text);
    } else if (buffer != nullptr) {
      LocalFree(buffer);
    }
  }
  std::string text = SystemMessage(code);
  // SystemMessage's own stand-in when the system has no text either.
  if (text == "Windows error " + std::to_string(code)) return "winapi error #" + std::to_string(code);
  return text;
}

Error SystemError(std::uint32_t code) { return Error::System(code, Message(code)); }

void HinternetTraits::Close(HINTERNET handle) {
  // If the load failed there is no procedure to call, and the handle is left alone.
  if (auto library = Load(); library) (*library)->CloseHandle(handle);
}

}  // namespace korvex::net
