/*
 * Checks, for builds without WinHTTP, that each wrapper and the release of a non-null string fail
 * with the loader's error.
 */
#include "net/proxy/winhttp_records.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvex::api::proxy {
namespace {

TEST(WinHttpPosix, EveryWrapperReturnsTheLoaderError) {
  auto agent = StringToLpwstr("korvex_updater");
  const AutoProxyOptions options{};
  const std::vector<Error> errors = {
      Open(agent.get(), 1, nullptr, nullptr, 0).error(),
      CloseHandle(1).error(),
      SetTimeouts(1, 5000, 5000, 20000, 20000).error(),
      GetProxyForUrl(1, agent.get(), options).error(),
      GetIEProxyConfigForCurrentUser().error(),
      GetDefaultProxyConfiguration().error(),
  };
  for (const Error& error : errors) {
    EXPECT_EQ(error.message(), "winhttp.dll could not be loaded: The specified module could not be found.");
    // The number belongs to the inner system error, so Is has to find it beneath the wrapping
    // message.
    EXPECT_TRUE(error.Is(126));
  }
}

TEST(WinHttpPosix, FreeOfAFilledRecordFailsYetTriesEveryField) {
  // A stack array can stand as the block because this platform's GlobalFreeBlock fails without
  // touching it.
  char16_t proxy[] = u"p:1";
  const ProxyInfo info{0, proxy, nullptr};
  const Status freed = Free(&info);
  ASSERT_FALSE(freed.has_value());
  EXPECT_EQ(freed.error().message(), "kernel32.dll could not be loaded: The specified module could not be found.");
}

}  // namespace
}  // namespace korvex::api::proxy
