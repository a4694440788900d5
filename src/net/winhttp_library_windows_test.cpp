/*
 * Checks the shared winhttp.dll table and the lazy loader against the real system library, under
 * Windows or Wine. The concurrent tests start eight threads that each write a slot of their own,
 * join them all, and then compare the slots. The remaining tests cover the error texts with their
 * fallbacks and the errors for a missing library or procedure.
 */
#include "net/winhttp_library_windows.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/wine_windows.h"

namespace korvex::net {
namespace {

TEST(WinHttpLibrary, LoadsOnceFromAnyThread) {
  // The vector has its full size before any thread starts, so the references held by the threads
  // stay valid and no lock is needed.
  std::vector<const Library*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&slot] {
      if (auto library = Load(); library) slot = *library;
    });
  }
  for (auto& thread : threads) thread.join();
  // A failed load leaves its slot null; without this check, eight failures would compare as equal.
  ASSERT_NE(seen[0], nullptr);
  for (const Library* library : seen) EXPECT_EQ(library, seen[0]);
  EXPECT_NE(seen[0]->CloseHandle, nullptr);
  // From the system directory, not from anywhere on the search path.
  wchar_t path[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(seen[0]->module, path, MAX_PATH), 0u);
  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  // Only the leading part is compared, and without regard to case, since paths on Windows may
  // differ in it.
  EXPECT_EQ(_wcsnicmp(path, system, wcslen(system)), 0);
}

TEST(WinHttpLibrary, ErrorsCarryTheNumberAndAText) {
  const Error refused = SystemError(ERROR_WINHTTP_CANNOT_CONNECT);
  EXPECT_TRUE(refused.Is(ERROR_WINHTTP_CANNOT_CONNECT));
  EXPECT_FALSE(refused.message().empty());
  if (RunningUnderWine()) {
    // Wine's winhttp.dll has no message table.
    EXPECT_EQ(refused.message(), "winapi error #12029");
  }
  EXPECT_EQ(Message(kErrorFileNotFound), SystemMessage(kErrorFileNotFound));  // the system's texts still serve
  // 0x2fffffff is 805306367 in decimal and has no text in either place, so the last fallback
  // shows.
  EXPECT_EQ(Message(0x2fffffff), "winapi error #805306367");
}

TEST(WinHttpLibrary, LazyLookupFailuresAreErrorsOnEveryCall) {
  LazyLibrary missing("korvex-no-such-library.dll");
  LazyProcedure<decltype(&::WinHttpOpen)> in_missing(missing, "WinHttpOpen");
  LazyLibrary system_winhttp("winhttp.dll");
  LazyProcedure<void (*)()> not_exported(system_winhttp, "WinHttpKorvexNoSuchProcedure");
  // The second round shows that a failure is reported again in full and does not turn into a null
  // procedure or a different error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto library = in_missing.Get();
    ASSERT_FALSE(library.has_value());
    EXPECT_TRUE(library.error().Is(ERROR_MOD_NOT_FOUND)) << library.error().message();
    EXPECT_TRUE(library.error().message().starts_with("korvex-no-such-library.dll could not be loaded: "));
    auto procedure = not_exported.Get();
    ASSERT_FALSE(procedure.has_value());
    EXPECT_TRUE(procedure.error().Is(ERROR_PROC_NOT_FOUND)) << procedure.error().message();
    EXPECT_TRUE(procedure.error().message().starts_with("winhttp.dll lacks WinHttpKorvexNoSuchProcedure: "));
  }
}

TEST(WinHttpLibrary, ProcedureResolvesOnceUnderConcurrentFirstUse) {
  LazyLibrary library("winhttp.dll");
  // This procedure is not in the Library table, so the lookup is really made by the lazy loader.
  LazyProcedure<decltype(&::WinHttpGetProxyForUrl)> procedure(library, "WinHttpGetProxyForUrl");
  std::vector<void*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&slot, &procedure] {
      if (auto found = procedure.Get(); found) slot = reinterpret_cast<void*>(*found);
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_NE(seen[0], nullptr);
  for (void* address : seen) EXPECT_EQ(address, seen[0]);
}

}  // namespace
}  // namespace korvex::net
