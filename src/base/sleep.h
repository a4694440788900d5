// How waiting code waits: the product sleeps until the pause ran out or a
// stop was asked for; tests hand in a sleeper that records the pause and
// returns at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace korvex {

// True when the whole pause passed, false when the stop cut it short.
using Sleeper = std::function<bool(std::chrono::milliseconds, std::stop_token)>;

inline bool SleepFor(std::chrono::milliseconds pause, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace korvex
