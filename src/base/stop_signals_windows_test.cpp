// The listening half of a stoppable child, in this process: the variable a
// parent sets, and what Install makes of each value it may hold.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/environment.h"
#include "base/stop_signals.h"
#include "support/scoped_env.h"

namespace korvex {
namespace {

const std::string kVariable(kStopEventVariable);

std::string HandleText(HANDLE handle) { return std::to_string(reinterpret_cast<std::uintptr_t>(handle)); }

// An event as a stoppable child inherits it: inheritable, and its own to
// hand over (the listener takes it).
HANDLE InheritedEvent(DWORD access = EVENT_ALL_ACCESS) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE copy = nullptr;
  EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, access, TRUE, 0))
      << GetLastError();
  CloseHandle(event);
  return copy;
}

// Wait on a token stopped from another thread a moment later.
Status WaitCancelledSoon(StopSignals& signals) {
  std::stop_source cancel;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.request_stop();
  });
  return signals.Wait(cancel.get_token());
}

TEST(StopSignalsWindows, TheParentsEventEndsTheWaitAndTheCancelStillDoes) {
  const HANDLE event = InheritedEvent();
  testing::ScopedEnv env({{kVariable, HandleText(event)}});
  auto signals = StopSignals::Install();
  ASSERT_TRUE(signals.has_value()) << signals.error().message();
  EXPECT_EQ(GetEnv(kVariable), std::nullopt) << "left for what this process starts";
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(event, &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << "what this process starts would inherit it";

  auto cancelled = WaitCancelledSoon(**signals);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().IsCancelled()) << cancelled.error().message();

  // Set before the wait, and set it stays: every wait from then on returns.
  ASSERT_TRUE(SetEvent(event));
  EXPECT_TRUE((*signals)->Wait().has_value());
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_TRUE((*signals)->Wait(stopped.get_token()).has_value()) << "asked and cancelled: the stop counts";
}

TEST(StopSignalsWindows, WithoutTheVariableOnlyTheCancelEndsTheWait) {
  testing::ScopedEnv env({{kVariable, std::nullopt}});
  auto signals = StopSignals::Install();
  ASSERT_TRUE(signals.has_value()) << signals.error().message();
  auto cancelled = WaitCancelledSoon(**signals);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().IsCancelled()) << cancelled.error().message();
}

// A value that names no inherited handle to wait on fails the install, and
// is gone from the environment all the same.
TEST(StopSignalsWindows, AValueThatIsNoUsableHandleFailsTheInstall) {
  HANDLE own = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // not inheritable
  const HANDLE unwaitable = InheritedEvent(EVENT_MODIFY_STATE);
  struct Case {
    std::string value;
    std::string says;  // after "the stop event is not usable: KORVEX_STOP_EVENT=\"value\" "
  };
  const Case cases[] = {
      {"", "is not a handle number"},
      {"stop", "is not a handle number"},
      {"12x", "is not a handle number"},
      {"-4", "is not a handle number"},
      {" 4", "is not a handle number"},
      {"0x10", "is not a handle number"},
      {"99999999999", "is not a handle number"},
      {"0", "names no handle of this process"},
      {"4294967292", "names no handle of this process"},
      {HandleText(own), "names no inherited handle"},
      {HandleText(unwaitable), "names no handle to wait on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.value + "\"");
    testing::ScopedEnv env({{kVariable, c.value}});
    auto signals = StopSignals::Install();
    ASSERT_FALSE(signals.has_value());
    EXPECT_TRUE(signals.error().message().starts_with("the stop event is not usable: " + kVariable + "=\"" +
                                                      c.value + "\" " + c.says))
        << signals.error().message();
    EXPECT_EQ(GetEnv(kVariable), std::nullopt);
  }
  // Refused, neither is taken: both are still this test's to close.
  EXPECT_TRUE(CloseHandle(own));
  EXPECT_TRUE(CloseHandle(unwaitable));
}

}  // namespace
}  // namespace korvex
