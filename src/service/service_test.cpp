// What both hosts share: the settings check and the wording of refused actions.
#include "service/service.h"

#include <gtest/gtest.h>

namespace korvex::service {
namespace {

// Does nothing, since these tests never call Run; CreateHost just needs a program to refer to.
class NullProgram final : public Program {
 public:
  Status Start() override { return {}; }
  Status Stop() override { return {}; }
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

}  // namespace
}  // namespace korvex::service
