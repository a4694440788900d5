// The stop event a stoppable Command's parent handed this process (its
// handle's value in kStopEventVariable), or, without one, only the
// caller's cancel.
#include <windows.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "base/environment.h"
#include "base/handles_windows.h"
#include "base/stop_signals.h"

namespace korvex {
namespace {

// How often a wait looks at its cancel. Not a stop_callback: the waiter
// would destroy it while the cancelling thread may still be inside it, and
// the wait for that end is a semaphore that the mingw-w64 toolchain's
// libstdc++ (GCC 12) can fail to wake, which hangs the waiter for good.
constexpr DWORD kCancelLookMs = 50;

Error StopWaitCancelled() { return Error("the wait for a stop signal was cancelled").In(ErrorCategory::kCancelled); }

// Waits for the stop event, or without one (empty) for the cancel alone (a
// token that cannot stop: for ever).
class StopEvent final : public StopSignals {
 public:
  explicit StopEvent(UniqueHandleW event) : event_(std::move(event)) {}

  Status Wait(std::stop_token cancel) override {
    for (;;) {
      // The stop first: asked and cancelled at once, the stop is what happened.
      if (event_) {
        const DWORD woke = WaitForSingleObject(event_.get(), kCancelLookMs);
        if (woke == WAIT_OBJECT_0) return {};
        if (woke != WAIT_TIMEOUT) {
          return Fail(Error::Wrap("waiting for the stop event", Error::System(GetLastError())));
        }
      } else {
        Sleep(kCancelLookMs);
      }
      if (cancel.stop_requested()) return Fail(StopWaitCancelled());
    }
  }

 private:
  UniqueHandleW event_;
};

// The handle the variable names, checked to be one this process inherited
// and can wait on; taken from there on, and no longer inheritable.
Result<UniqueHandleW> TakeStopEvent(const std::string& text) {
  const std::string what = std::string(kStopEventVariable) + "=\"" + text + "\"";
  // Handle values fit in 32 bits, so that processes of either width can share them.
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Fail(what + " is not a handle number");
  }
  const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
  if (value == 0) return Fail(what + " names no handle of this process");
  DWORD flags = 0;
  if (!GetHandleInformation(handle, &flags)) {
    return Fail(Error::Wrap(what + " names no handle of this process", Error::System(GetLastError())));
  }
  // An inherited handle stays inheritable; one of our own that the number
  // happens to name is not, and is none of this object's business.
  if ((flags & HANDLE_FLAG_INHERIT) == 0) return Fail(what + " names no inherited handle");
  if (WaitForSingleObject(handle, 0) == WAIT_FAILED) {
    return Fail(Error::Wrap(what + " names no handle to wait on", Error::System(GetLastError())));
  }
  // Ours alone now: nothing this process starts inherits it.
  if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0)) {
    return Fail(Error::Wrap("SetHandleInformation", Error::System(GetLastError())));
  }
  return UniqueHandleW(handle);
}

}  // namespace

Result<std::unique_ptr<StopSignals>> StopSignals::Install() {
  const std::optional<std::string> text = GetEnv(kStopEventVariable);
  // Gone before anything is started from here, whatever it said.
  SetEnv(kStopEventVariable, std::nullopt);
  if (!text) return std::unique_ptr<StopSignals>(std::make_unique<StopEvent>(UniqueHandleW()));
  auto event = TakeStopEvent(*text);
  if (!event) return Fail(Error::Wrap("the stop event is not usable", std::move(event.error())));
  return std::unique_ptr<StopSignals>(std::make_unique<StopEvent>(std::move(*event)));
}

}  // namespace korvex
