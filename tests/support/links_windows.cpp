#include <windows.h>

#include <chrono>
#include <functional>
#include <utility>
#include <thread>

#include "base/unicode_windows.h"
#include "base/wine_windows.h"
#include "support/links.h"
#include "support/wait_for.h"

namespace korvex::testing {
namespace {

// The host's name for a Windows path (Wine's own export).
std::string UnixName(const std::string& path) {
  using Convert = char*(CDECL*)(LPCWSTR);
  const auto convert = reinterpret_cast<Convert>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (convert == nullptr) return {};
  char* name = convert(Widen(path).c_str());
  if (name == nullptr) return {};
  std::string text(name);
  HeapFree(GetProcessHeap(), 0, name);
  return text;
}

bool IsLink(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

std::string WhyNoLinks(LinkOwner /*owner*/) {
  if (!RunningUnderWine()) return "a link another account owns needs that account";
  return {};
}

namespace {

// Runs a host program (Wine starts it without a process handle to wait on)
// and waits until `done` says it has had its effect.
std::string RunOnHost(const wchar_t* program, std::wstring line, const std::function<bool()>& done) {
  STARTUPINFOW startup{.cb = sizeof startup};
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    return "cannot run " + Narrow(program) + " on the host: " + std::to_string(GetLastError());
  }
  if (info.hProcess != nullptr) CloseHandle(info.hProcess);
  if (info.hThread != nullptr) CloseHandle(info.hThread);
  if (WaitFor(done, std::chrono::seconds(10))) return {};
  return Narrow(line) + " had no effect";
}

}  // namespace

ScopedLink::ScopedLink(const std::string& target, std::string link, LinkOwner /*owner*/) : link_(std::move(link)) {
  if (auto why = WhyNoLinks(LinkOwner::kSystem); !why.empty()) {
    failure_ = why;
    return;
  }
  const std::string unix_target = UnixName(target);
  const std::string unix_link = UnixName(link_);
  if (unix_target.empty() || unix_link.empty()) {
    failure_ = "no host name for " + target + " or " + link_;
    return;
  }
  failure_ = RunOnHost(L"Z:\\bin\\ln", L"ln -s \"" + Widen(unix_target) + L"\" \"" + Widen(unix_link) + L"\"",
                       [this] { return IsLink(link_); });
}

ScopedLink::~ScopedLink() {
  if (!IsLink(link_)) return;
  const std::string unix_link = UnixName(link_);
  if (unix_link.empty()) return;
  (void)RunOnHost(L"Z:\\bin\\rm", L"rm -f \"" + Widen(unix_link) + L"\"",
                  [this] { return GetFileAttributesW(Widen(link_).c_str()) == INVALID_FILE_ATTRIBUTES; });
}

::testing::AssertionResult ScopedLink::Made() const {
  if (failure_.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << failure_;
}

bool LinksShowTheirOwner() { return !RunningUnderWine(); }

std::string RefusalOfOthersLink(const std::string& link) {
  return link + " is a link whose own owner and access list cannot be read";
}

}  // namespace korvex::testing
