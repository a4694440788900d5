/*
 * Checks the Base64 encoder and the strict decoder on fixed texts. Known pairs run both ways, line
 * breaks must vanish in decoding, and each malformed text must give its exact message. Offsets in
 * those messages count input bytes from zero, so a text that ends too early is reported at its own
 * length.
 */
#include "crypto/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace korvex::crypto {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, Rfc4648Vectors) {
  // The last pair reaches both symbols of the alphabet: fb ff bf splits into the six-bit values
  // 62, 63, 62, 63, which is "+/+/".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& [plain, encoded] : cases) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(Base64Encode(Bytes(plain)), encoded);
    auto decoded = Base64Decode(encoded);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, Bytes(plain));
  }
}

TEST(Base64, LineBreaksAreSkipped) {
  auto decoded = Base64Decode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, Bytes("foobar"));
  decoded = Base64Decode("\r\n");
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->empty());
}

TEST(Base64, Errors) {
  // In "Zh==" the h is 33, binary 100001, and one byte of output uses only its top two bits; the
  // other four are 0001, so it is refused where "Zg==" (32) passes.
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9", "invalid Base64 at byte 3: the text ends inside a group of four"},
      {"Zg", "invalid Base64 at byte 2: the text ends inside a group of four"},
      {"Zg=", "invalid Base64 at byte 3: the text ends inside a group of four"},
      {"Z===", "invalid Base64 at byte 1: padding where data should be"},
      {"Zm9v!", "invalid Base64 at byte 4: not a Base64 character"},
      {"Zg==Zg==", "invalid Base64 at byte 4: data after the padding"},
      {"Zg=x", "invalid Base64 at byte 3: data after the padding"},
      {"Zh==", "invalid Base64 at byte 1: the last character's unused bits are not zero"},
      {"not base64!", "invalid Base64 at byte 3: not a Base64 character"},
      {"Zm 9v", "invalid Base64 at byte 2: not a Base64 character"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto decoded = Base64Decode(text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), error);
  }
}

}  // namespace
}  // namespace korvex::crypto
