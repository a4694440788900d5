#include "updater/rollout_position.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvex::updater {
namespace {

// Secrets as MakeRolloutSecret writes them, from a seeded generator so that
// a failure can be run again.
std::vector<std::string> Secrets(std::size_t count) {
  std::mt19937_64 random(20270103);
  std::vector<std::string> secrets;
  for (std::size_t i = 0; i < count; ++i) {
    std::string secret;
    for (std::size_t b = 0; b < kRolloutSecretBytes; ++b) {
      constexpr char kHex[] = "0123456789abcdef";
      const auto byte = static_cast<unsigned>(random() & 0xff);
      secret += kHex[byte >> 4];
      secret += kHex[byte & 0xf];
    }
    secrets.push_back(std::move(secret));
  }
  return secrets;
}

double PositionOf(const std::string& secret, const std::string& version) {
  auto position = RolloutPosition(secret, "korvex-service", version);
  EXPECT_TRUE(position.has_value());
  return position.value_or(-1);
}

// What a publisher reasons with: a stage at a fraction admits that fraction
// of a fleet, a host's answer for a release never changes, and the order of
// hosts in one release says nothing of their order in the next.
TEST(RolloutPosition, AFleetSpreadsEvenlyAndEachHostKeepsItsPlace) {
  const std::vector<std::string> secrets = Secrets(10'000);
  std::vector<double> first;
  std::vector<double> second;
  for (const std::string& secret : secrets) {
    first.push_back(PositionOf(secret, "2.0.0"));
    second.push_back(PositionOf(secret, "2.1.0"));
    ASSERT_GE(first.back(), 0.0);
    ASSERT_LT(first.back(), 1.0);
  }
  for (const double stage : {0.01, 0.1, 0.5, 0.9}) {
    SCOPED_TRACE(stage);
    const auto admitted = std::ranges::count_if(first, [&](double p) { return p < stage; });
    EXPECT_NEAR(static_cast<double>(admitted) / static_cast<double>(secrets.size()), stage, 0.01);
  }
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(PositionOf(secrets[i], "2.0.0"), first[i]);

  double mean_a = 0, mean_b = 0;
  for (std::size_t i = 0; i < first.size(); ++i) {
    mean_a += first[i];
    mean_b += second[i];
  }
  mean_a /= static_cast<double>(first.size());
  mean_b /= static_cast<double>(first.size());
  double cov = 0, var_a = 0, var_b = 0;
  for (std::size_t i = 0; i < first.size(); ++i) {
    cov += (first[i] - mean_a) * (second[i] - mean_b);
    var_a += (first[i] - mean_a) * (first[i] - mean_a);
    var_b += (second[i] - mean_b) * (second[i] - mean_b);
  }
  // One standard error of the correlation of 10,000 independent pairs is 0.01.
  EXPECT_LT(std::abs(cov / std::sqrt(var_a * var_b)), 0.04);
}

TEST(RolloutPosition, TheComponentAndTheSecretCountToo) {
  const std::string secret(64, 'a');
  EXPECT_NE(PositionOf(secret, "2.0.0"), *RolloutPosition(std::string(64, 'b'), "korvex-service", "2.0.0"));
  EXPECT_NE(PositionOf(secret, "2.0.0"), *RolloutPosition(secret, "other", "2.0.0"));
  // The parts are kept apart: moving a character across a boundary is another host.
  EXPECT_NE(*RolloutPosition("ab", "c", "1"), *RolloutPosition("a", "bc", "1"));
}

TEST(RolloutPosition, ANewSecretIsRandomHex) {
  auto one = MakeRolloutSecret();
  auto two = MakeRolloutSecret();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->size(), 2 * kRolloutSecretBytes);
  EXPECT_EQ(one->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*one, *two);
}

}  // namespace
}  // namespace korvex::updater
