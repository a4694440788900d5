// What both hosts share: the settings check, the wording of refused actions,
// and a foreground run that ends when its program ends by itself.
#include "service/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvex::service {
namespace {

// Does nothing, since these tests never call Run; CreateHost just needs a program to refer to.
class NullProgram final : public Program {
 public:
  Status Start() override { return {}; }
  Status Stop() override { return {}; }
};

// Ends by itself on a thread of its own once started, as a program whose
// start-up failed; the host may drop the function right after the call.
class SelfEndingProgram final : public Program {
 public:
  ~SelfEndingProgram() override {
    if (task_.joinable()) task_.join();
  }
  Status Start() override {
    calls.push_back("start");
    task_ = std::thread([this] {
      std::function<void()> ended;
      {
        std::lock_guard lock(mutex_);
        ended = ended_;
      }
      if (ended) ended();
    });
    return {};
  }
  Status Stop() override {
    calls.push_back("stop");
    return {};
  }
  void OnEnded(std::function<void()> ended) override {
    std::lock_guard lock(mutex_);
    ended_ = std::move(ended);
  }

  std::vector<std::string> calls;

 private:
  std::mutex mutex_;
  std::function<void()> ended_;
  std::thread task_;
};

TEST(NewHostTest, RefusesSettingsWithoutAName) {
  NullProgram program;
  // The name stays empty, and a display name does not stand in for it.
  auto host = CreateHost({.display_name = "Nameless"}, program);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().message(), "the service configuration has no name");
}

TEST(NewHostTest, MessagesUseTheNameWhenThereIsNoDisplayName) {
  NullProgram program;
  auto host = CreateHost({.name = "Korvex Host Probe Nameonly"}, program);
  ASSERT_TRUE(host) << host.error().message();
  // An unlisted action is refused before any service is looked up, so the test needs no installed
  // service.
  auto done = (*host)->Control("bogus");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "Failed to bogus Korvex Host Probe Nameonly: Unknown action bogus");
}

// A test process runs in the foreground (POSIX) or interactively (Windows):
// Run returns once the program ended by itself, with no Stop to make.
TEST(HostRunTest, AProgramThatEndsByItselfEndsTheRunWithoutAStop) {
  SelfEndingProgram program;
  auto host = CreateHost({.name = "Korvex Host Probe Selfending"}, program);
  ASSERT_TRUE(host) << host.error().message();
  auto ran = (*host)->Run();
  EXPECT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(program.calls, std::vector<std::string>{"start"});
}

}  // namespace
}  // namespace korvex::service
