// How waiting code waits: the product sleeps, tests hand in a sleeper that
// records the pause and returns at once.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace korvex {

using Sleeper = std::function<void(std::chrono::milliseconds)>;

inline void SleepFor(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

}  // namespace korvex
