// The publisher's side with the applier: every patch made turns its old
// file into its new one, the same inputs give the same patch, and similar
// files give a small one.
#include "patch/make_patch.h"

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "patch/apply.h"
#include "patch/patch_format.h"
#include "support/temp_dir.h"

namespace korvex::patch {
namespace {

using testing::TempDir;

std::string RandomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() >> 24);
  return bytes;
}

// About one byte in a hundred changed, in runs of 1 to 16 bytes.
std::string Mutated(std::string bytes, std::uint32_t seed) {
  std::mt19937 random(seed);
  const std::size_t target = bytes.size() / 100;
  for (std::size_t changed = 0; changed < target;) {
    const std::size_t at = random() % bytes.size();
    const std::size_t run = 1 + random() % 16;
    for (std::size_t i = at; i < at + run && i < bytes.size(); ++i, ++changed) {
      bytes[i] = static_cast<char>(bytes[i] ^ (1 + random() % 255));
    }
  }
  return bytes;
}

// A stand-in for an executable: blocks of code-like bytes, each ending in
// the absolute addresses of two other blocks. `shift` moves every block up
// (code added near the start), which changes every address.
std::string FakeExecutable(std::size_t shift) {
  const std::string body = RandomBytes(200, 7);
  std::string image(shift, '\x90');
  constexpr std::uint32_t kBlocks = 600;
  constexpr std::uint32_t kBlockSize = 208;
  for (std::uint32_t block = 0; block < kBlocks; ++block) {
    image += body.substr(block % 50, 150) + body.substr(0, 50);
    for (std::uint32_t target : {(block * 17) % kBlocks, (block + 1) % kBlocks}) {
      const std::uint32_t address = 0x400000 + static_cast<std::uint32_t>(shift) + target * kBlockSize;
      for (int i = 0; i < 4; ++i) image.push_back(static_cast<char>((address >> (8 * i)) & 0xff));
    }
  }
  return image;
}

TEST(MakePatch, RoundTripsAndStaysSmallForSimilarFiles) {
  const std::string text = RandomBytes(4096, 1);
  const std::string random = RandomBytes(1 << 20, 2);
  struct Case {
    const char* name;
    std::string old_bytes;
    std::string new_bytes;
    // The largest patch that is still right, as a share of the new file.
    std::optional<double> max_share = std::nullopt;
  };
  const Case cases[] = {
      {"both empty", "", ""},
      {"empty old", "", text},
      {"empty new", text, ""},
      {"identical", text, text, 0.05},
      {"one byte changed", text, text.substr(0, 1000) + "!" + text.substr(1001), 0.1},
      {"insertion in the middle", text, text.substr(0, 2000) + std::string(300, 'i') + text.substr(2000), 0.15},
      {"tail cut", text, text.substr(0, 3000), 0.1},
      {"one byte each", "a", "b"},
      {"random 1 MiB, 1 % changed in runs", random, Mutated(random, 3), 0.03},
      {"random 1 MiB, a block moved", random, random.substr(500000) + random.substr(0, 500000), 0.01},
      {"executable with shifted addresses", FakeExecutable(0), FakeExecutable(64), 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(testing::WriteWholeFile(dir.Join("old"), c.old_bytes));
    ASSERT_TRUE(testing::WriteWholeFile(dir.Join("new"), c.new_bytes));
    Status made = MakePatch(dir.Join("old"), dir.Join("new"), dir.Join("patch"));
    ASSERT_TRUE(made) << made.error().message();
    Status applied = ApplyPatchToFile(dir.Join("old"), dir.Join("patch"), dir.Join("result"));
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_TRUE(testing::ReadWholeFile(dir.Join("result")) == c.new_bytes);

    const auto patch = testing::ReadWholeFile(dir.Join("patch"));
    ASSERT_TRUE(patch);
    ASSERT_TRUE(MakePatch(dir.Join("old"), dir.Join("new"), dir.Join("again")));
    EXPECT_TRUE(testing::ReadWholeFile(dir.Join("again")) == patch) << "two patches of the same files differ";
    if (c.max_share) {
      EXPECT_LE(static_cast<double>(patch->size()), *c.max_share * static_cast<double>(c.new_bytes.size()))
          << patch->size() << " bytes for " << c.new_bytes.size();
    }
  }
}

TEST(MakePatch, FailsOnAMissingFileAndWritesNothing) {
  TempDir dir;
  ASSERT_TRUE(testing::WriteWholeFile(dir.Join("new"), "new"));
  Status made = MakePatch(dir.Join("missing"), dir.Join("new"), dir.Join("patch"));
  ASSERT_FALSE(made);
  EXPECT_TRUE(IsMissingFile(made.error())) << made.error().message();
  EXPECT_FALSE(testing::ReadWholeFile(dir.Join("patch")));
}

}  // namespace
}  // namespace korvex::patch
