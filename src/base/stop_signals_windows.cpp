// The stop event a stoppable Command's parent handed this process (its
// handle's value in kStopEventVariable), or, without one, only the
// caller's cancel.
#include <windows.h>

#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/environment.h"
#include "base/handles_windows.h"
#include "base/stop_signals.h"

namespace korvex {
namespace {

Error StopWaitCancelled() { return Error("the wait for a stop signal was cancelled").In(ErrorCategory::kCancelled); }

class NoStopSignals final : public StopSignals {
 public:
  Status Wait(std::stop_token cancel) override {
    // Nothing but the cancel ends it (a token that cannot stop: never).
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait(lock, cancel, [] { return false; });
    return Fail(StopWaitCancelled());
  }
};

class StopEvent final : public StopSignals {
 public:
  explicit StopEvent(UniqueHandleW event) : event_(std::move(event)) {}

  Status Wait(std::stop_token cancel) override {
    UniqueHandleW cancelled(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!cancelled) return Fail(Error::Wrap("CreateEvent", Error::System(GetLastError())));
    std::stop_callback on_cancel(cancel, [event = cancelled.get()] { SetEvent(event); });
    // The stop first: asked and cancelled at once, the stop is what happened.
    const HANDLE ends[] = {event_.get(), cancelled.get()};
    const DWORD woke = WaitForMultipleObjects(2, ends, FALSE, INFINITE);
    if (woke == WAIT_OBJECT_0) return {};
    if (woke == WAIT_OBJECT_0 + 1) return Fail(StopWaitCancelled());
    return Fail(Error::Wrap("waiting for the stop event", Error::System(GetLastError())));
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
  if (!text) return std::unique_ptr<StopSignals>(std::make_unique<NoStopSignals>());
  auto event = TakeStopEvent(*text);
  if (!event) return Fail(Error::Wrap("the stop event is not usable", std::move(event.error())));
  return std::unique_ptr<StopSignals>(std::make_unique<StopEvent>(std::move(*event)));
}

}  // namespace korvex
