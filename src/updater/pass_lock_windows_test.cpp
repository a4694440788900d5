#include <windows.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/temp_dir.h"
#include "updater/pass_lock.h"

namespace korvex::updater {
namespace {

using korvex::testing::TempDir;

// The lock was once a global named mutex, which any user may create first
// and hold: one held under that name, by another thread as by another
// process, stops no pass now.
TEST(PassLockWindows, TheOldMutexNameStopsNoPass) {
  std::promise<void> held;
  std::promise<void> done;
  std::thread holder([&] {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, L"Global\\korvex-service-updater-pass");
    held.set_value();
    done.get_future().wait();
    if (mutex != nullptr) CloseHandle(mutex);
  });
  held.get_future().wait();
  TempDir dir;
  auto lock = PassLock::TryAcquire(dir.path());
  done.set_value();
  holder.join();
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(lock->has_value());
}

}  // namespace
}  // namespace korvex::updater
