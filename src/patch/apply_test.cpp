#include "patch/apply.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/file_io.h"
#include "base/path.h"
#include "base/self.h"
#include "base/utf8_path.h"
#include "patch/patch_format.h"
#include "support/digest.h"
#include "support/temp_dir.h"

namespace korvex::patch {
namespace {

using testing::TempDir;

// A patch put together by hand, its parts open to a test's changes before
// they are joined.
struct HandMade {
  Header header;
  std::string control;
  std::string diff;
  std::string extra;

  [[nodiscard]] std::string Bytes() const { return EncodeHeader(header) + control + diff + extra; }
};

std::string Compressed(std::string_view bytes) {
  auto stream = CompressStream(bytes);
  EXPECT_TRUE(stream) << stream.error().message();
  return stream.value_or("");
}

std::string Instructions(const std::vector<Instruction>& instructions) {
  std::string out;
  for (const Instruction& instruction : instructions) AppendInstruction(instruction, out);
  return out;
}

HandMade Make(std::string_view old_bytes, std::string_view new_bytes, const std::vector<Instruction>& instructions,
              std::string_view diff, std::string_view extra) {
  HandMade made;
  made.control = Compressed(Instructions(instructions));
  made.diff = Compressed(diff);
  made.extra = Compressed(extra);
  made.header = Header{.old_size = old_bytes.size(),
                       .old_sha256 = testing::Sha256Of(old_bytes),
                       .new_size = new_bytes.size(),
                       .new_sha256 = testing::Sha256Of(new_bytes),
                       .control_size = made.control.size(),
                       .diff_size = made.diff.size(),
                       .extra_size = made.extra.size()};
  return made;
}

void Resize(HandMade& made) {
  made.header.control_size = made.control.size();
  made.header.diff_size = made.diff.size();
  made.header.extra_size = made.extra.size();
}

// Every way of building the new file at once: a copy-with-add that changes
// bytes, inserted bytes, a seek forwards, one backwards over what was
// copied, and one to the very end.
constexpr std::string_view kOld = "abcdefghijklmnopqrstuvwxyz012345";
constexpr std::string_view kNew = "bcdefghi++qrstabc!";
HandMade Sample() {
  return Make(kOld, kNew, {{8, 2, 8}, {4, 0, -20}, {3, 1, 29}}, std::string(8, '\x01') + std::string(7, '\0'),
              "++!");
}

struct Applied {
  Status status;
  std::string output;
  std::size_t largest_piece = 0;
  std::size_t pieces = 0;
};

Applied Apply(const std::string& old_path, const std::string& patch_path) {
  Applied applied;
  applied.status = ApplyPatch(old_path, patch_path, [&](std::span<const char> bytes) -> Status {
    applied.output.append(bytes.data(), bytes.size());
    applied.largest_piece = std::max(applied.largest_piece, bytes.size());
    ++applied.pieces;
    return {};
  });
  return applied;
}

TEST(ApplyPatch, BuildsTheNewFileFromEveryKindOfInstruction) {
  TempDir dir;
  ASSERT_TRUE(testing::WriteWholeFile(dir.Join("old"), kOld));
  ASSERT_TRUE(testing::WriteWholeFile(dir.Join("patch"), Sample().Bytes()));
  const Applied applied = Apply(dir.Join("old"), dir.Join("patch"));
  ASSERT_TRUE(applied.status) << applied.status.error().message();
  EXPECT_EQ(applied.output, kNew);

  ASSERT_TRUE(ApplyPatchToFile(dir.Join("old"), dir.Join("patch"), dir.Join("new")));
  EXPECT_EQ(testing::ReadWholeFile(dir.Join("new")).value_or("?"), kNew);
}

// Each fault the applier must refuse, with the words that name it. Those
// found in the header or the old file stop it before the first byte.
TEST(ApplyPatch, RefusesEachFaultWithItsOwnText) {
  struct Case {
    const char* name;
    std::function<void(HandMade&)> change = [](HandMade&) {};
    std::function<void(std::string&)> change_bytes = [](std::string&) {};
    std::string old_file = std::string(kOld);
    const char* expected;
    bool before_output = false;
  };
  const auto replace_control = [](std::vector<Instruction> instructions) {
    return [=](HandMade& made) {
      made.control = Compressed(Instructions(instructions));
      Resize(made);
    };
  };
  const Case cases[] = {
      {.name = "empty file", .change_bytes = [](std::string& b) { b.clear(); },
       .expected = "not a patch: 0 bytes, shorter than the 116-byte header", .before_output = true},
      {.name = "header cut", .change_bytes = [](std::string& b) { b.resize(60); },
       .expected = "shorter than the 116-byte header", .before_output = true},
      {.name = "magic", .change_bytes = [](std::string& b) { b[3] = 'X'; },
       .expected = "the magic is not KVXPATCH", .before_output = true},
      {.name = "version", .change_bytes = [](std::string& b) { b[8] = 2; },
       .expected = "patch format version 2 is not supported", .before_output = true},
      {.name = "old file's size", .old_file = std::string(kOld) + "6",
       .expected = "the old file is 33 bytes; the patch is for one of 32 bytes", .before_output = true},
      {.name = "old file's SHA-256", .old_file = "Abcdefghijklmnopqrstuvwxyz012345",
       .expected = "the old file's SHA-256 is ", .before_output = true},
      {.name = "patch file cut", .change_bytes = [](std::string& b) { b.pop_back(); },
       .expected = "the patch is cut short", .before_output = true},
      {.name = "patch file longer", .change_bytes = [](std::string& b) { b += "trailing"; },
       .expected = "longer than the ", .before_output = true},
      {.name = "stated sizes past the file",
       .change = [](HandMade& m) { m.header.diff_size = std::numeric_limits<std::uint64_t>::max() - 100; },
       .expected = "the patch is cut short", .before_output = true},
      {.name = "copy past the old file's end", .change = replace_control({{8, 2, 8}, {17, 0, 0}}),
       .expected = "an instruction copies 17 bytes from offset 16, outside the old file of 32 bytes"},
      {.name = "seek before the start", .change = replace_control({{8, 2, -9}}),
       .expected = "an instruction seeks -9 from offset 8, outside the old file"},
      {.name = "seek past the end", .change = replace_control({{8, 2, 25}}),
       .expected = "an instruction seeks 25 from offset 8, outside the old file"},
      {.name = "the most negative seek",
       .change = replace_control({{0, 0, std::numeric_limits<std::int64_t>::min()}}),
       .expected = "an instruction seeks -9223372036854775808 from offset 0"},
      {.name = "a copy of 2^64-1 bytes",
       .change = replace_control({{std::numeric_limits<std::uint64_t>::max(), 0, 0}}),
       .expected = "outside the old file"},
      {.name = "longer than stated", .change = [](HandMade& m) { --m.header.new_size; },
       .expected = "the instructions make a result longer than the stated 17 bytes"},
      {.name = "shorter than stated", .change = [](HandMade& m) { ++m.header.new_size; },
       .expected = "the result ends at 18 bytes, short of the stated 19 bytes"},
      {.name = "control stream ends inside an instruction",
       .change = [](HandMade& m) {
         m.control = Compressed(Instructions({{8, 2, 8}}) + std::string(20, '\0'));
         Resize(m);
       },
       .expected = "the control stream ends inside an instruction"},
      {.name = "diff stream shorter than the copies",
       .change = [](HandMade& m) {
         m.diff = Compressed(std::string(8, '\x01'));
         Resize(m);
       },
       .expected = "the diff stream ends before the bytes the instructions take from it"},
      {.name = "extra stream holds more than inserted",
       .change = [](HandMade& m) {
         m.extra = Compressed("++!?");
         Resize(m);
       },
       .expected = "the extra stream holds more bytes than the instructions use"},
      {.name = "diff stream holds more than copied",
       .change = [](HandMade& m) {
         m.diff = Compressed(std::string(8, '\x01') + std::string(8, '\0'));
         Resize(m);
       },
       .expected = "the diff stream holds more bytes than the instructions use"},
      {.name = "control stream's stated size cut",
       .change = [](HandMade& m) {
         m.control.resize(m.control.size() - 3);
         Resize(m);
       },
       .expected = "the control stream is cut short: its stated size ends inside its zlib data"},
      {.name = "extra stream's stated size cut",
       .change = [](HandMade& m) {
         m.extra.resize(m.extra.size() - 1);
         Resize(m);
       },
       .expected = "the extra stream is cut short"},
      {.name = "diff stream longer than its zlib data",
       .change = [](HandMade& m) {
         m.diff += "xy";
         Resize(m);
       },
       .expected = "the diff stream's zlib data ends 2 bytes before its stated size"},
      {.name = "diff stream not zlib",
       .change = [](HandMade& m) { m.diff[0] = static_cast<char>(m.diff[0] ^ 0x55); },
       .expected = "the diff stream is malformed zlib data"},
      {.name = "control stream's check value",
       .change = [](HandMade& m) { m.control.back() = static_cast<char>(m.control.back() ^ 1); },
       .expected = "the control stream is malformed zlib data: incorrect data check"},
      {.name = "result's SHA-256", .change = [](HandMade& m) { m.header.new_sha256[5] ^= 1; },
       .expected = "the result's SHA-256 is "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    HandMade made = Sample();
    c.change(made);
    std::string bytes = made.Bytes();
    c.change_bytes(bytes);
    ASSERT_TRUE(testing::WriteWholeFile(dir.Join("old"), c.old_file));
    ASSERT_TRUE(testing::WriteWholeFile(dir.Join("patch"), bytes));
    const Applied applied = Apply(dir.Join("old"), dir.Join("patch"));
    if (applied.status) {
      ADD_FAILURE() << "accepted, made " << applied.output;
      continue;
    }
    EXPECT_NE(applied.status.error().message().find(c.expected), std::string::npos)
        << applied.status.error().message();
    if (c.before_output) EXPECT_EQ(applied.pieces, 0u);

    // Into a file: what was there stays, and nothing is left beside it.
    ASSERT_TRUE(testing::WriteWholeFile(dir.Join("new"), "before"));
    EXPECT_FALSE(ApplyPatchToFile(dir.Join("old"), dir.Join("patch"), dir.Join("new")));
    EXPECT_EQ(testing::ReadWholeFile(dir.Join("new")).value_or("?"), "before");
    auto entries = ListDirectory(dir.path());
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 3u);
  }
}

// 4 MiB made of four copies of a 1 MiB old file: the result leaves in pieces
// of the fixed size, never as the whole.
TEST(ApplyPatch, WritesALargeResultInFixedPieces) {
  std::string old_bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < old_bytes.size(); ++i) old_bytes[i] = static_cast<char>((i * 7919) >> 5);
  std::string new_bytes;
  for (int i = 0; i < 4; ++i) new_bytes += old_bytes;
  const std::int64_t back = -static_cast<std::int64_t>(old_bytes.size());
  const Instruction copy_all{.copy_length = old_bytes.size(), .insert_length = 0, .seek = back};
  const HandMade made =
      Make(old_bytes, new_bytes, {copy_all, copy_all, copy_all, copy_all}, std::string(new_bytes.size(), '\0'), "");
  TempDir dir;
  ASSERT_TRUE(testing::WriteWholeFile(dir.Join("old"), old_bytes));
  ASSERT_TRUE(testing::WriteWholeFile(dir.Join("patch"), made.Bytes()));
  const Applied applied = Apply(dir.Join("old"), dir.Join("patch"));
  ASSERT_TRUE(applied.status) << applied.status.error().message();
  EXPECT_TRUE(applied.output == new_bytes);
  EXPECT_EQ(applied.largest_piece, kApplyPieceBytes);
  EXPECT_EQ(applied.pieces, new_bytes.size() / kApplyPieceBytes);
}

// The checked-in patch, made by the publisher's side from the two files
// beside it: the applier of either target builds the new file from it.
TEST(ApplyPatch, BuildsTheCheckedInFixture) {
  auto self = ExecutablePath();
  ASSERT_TRUE(self) << self.error().message();
  const std::string data = JoinPath({Utf8FromPath(PathFromUtf8(*self).parent_path()), "testdata", "patch"});
  TempDir dir;
  const std::string out = dir.Join("new.bin");
  Status applied = ApplyPatchToFile(JoinPath({data, "old.bin"}), JoinPath({data, "old-to-new.kvxpatch"}), out);
  ASSERT_TRUE(applied) << applied.error().message();
  const auto expected = testing::ReadWholeFile(JoinPath({data, "new.bin"}));
  ASSERT_TRUE(expected);
  EXPECT_TRUE(testing::ReadWholeFile(out) == expected);
}

}  // namespace
}  // namespace korvex::patch
