// Waiting for what another process does.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace korvex::testing {

// Waits up to `limit` for the condition, looking every 25 ms; true once it
// holds. A guard against a hang, never a timing check.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

}  // namespace korvex::testing
