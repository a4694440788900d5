/*
 * Checks reading, writing and error reporting through the public registry functions alone, so the
 * same expectations hold for the Windows and the POSIX implementation. Most tests plant values
 * through the sandbox and read them back with the functions under test; the writing tests store
 * with SetString and read with GetString. Error codes and texts are compared as well as values,
 * since callers see both. What only one platform can show, such as file contents and modes, is
 * left out.
 */
#include "registry/registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "support/registry_sandbox.h"

namespace korvex::registry {
namespace {

// The view flag is enough for reading, as the Windows code adds the query right itself; the POSIX
// code ignores access altogether.
constexpr std::uint32_t kRead32 = kKeyWow64_32Key;
constexpr std::uint32_t kWrite32 = kKeyQueryValue | kKeySetValue | kKeyWow64_32Key;

// The error number, or a marker that no error came back.
template <typename T>
std::uint32_t CodeOf(const Result<T>& result) {
  // Success cannot be 0 here, because an error without a system number, such as an unexpected
  // type, has code 0.
  return result.has_value() ? 0xFFFFFFFFu : result.error().code();
}

// The bare system text, nothing added: "The system cannot find the file
// specified." on Windows and the stand-in (the platform tests pin it).
const std::string kNotFoundText = SystemMessage(kErrorFileNotFound);

// GoogleTest builds a new fixture object for each test, so values planted by one test do not come
// from this member in another.
class RegistryTest : public ::testing::Test {
 protected:
  korvex::testing::RegistrySandbox registry_;
};

TEST_F(RegistryTest, ReadFailures) {
  // Nothing at all under the product's key yet.
  auto none = GetKorvexString("InstallPath", kRead32);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), kErrorFileNotFound);
  EXPECT_EQ(none.error().message(), kNotFoundText);

  // Creates the product's key, so that "value missing" below fails on the value and not on the
  // key.
  ASSERT_TRUE(registry_.SetString(kKorvexKey, "Other", "x"));
  ASSERT_TRUE(registry_.SetDword(kKorvexKey, "Dword", 1));
  ASSERT_TRUE(registry_.SetQword(kKorvexKey, "Qword", 1));

  struct Case {
    const char* what;
    std::string_view key;
    std::string_view name;
    std::uint32_t code;
    std::string_view text;
  };
  // A wrong type is not a system error, hence code 0 with a fixed text.
  const Case cases[] = {
      {"key missing", "SOFTWARE\\Korvex\\Missing", "InstallPath", kErrorFileNotFound, kNotFoundText},
      {"value missing", kKorvexKey, "InstallPath", kErrorFileNotFound, kNotFoundText},
      {"DWORD value", kKorvexKey, "Dword", 0, kUnexpectedTypeText},
      {"QWORD value", kKorvexKey, "Qword", 0, kUnexpectedTypeText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = GetString(c.key, c.name, kRead32);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().code(), c.code);
    EXPECT_EQ(got.error().message(), c.text);
  }
}

TEST_F(RegistryTest, ReadsStringsAsStored) {
  struct Case {
    const char* name;
    bool expand;
    std::string_view stored;
  };
  // The literal is split after \x9C because a hex escape takes in every hex digit that follows,
  // and the b and e of "ber" are hex digits.
  const Case cases[] = {
      {"plain", false, "C:\\Program Files (x86)\\Korvex"},
      {"expandable, not expanded", true, "%ProgramFiles(x86)%\\Korvex"},
      {"empty", false, ""},
      {"empty expandable", true, ""},
      {"trailing backslash", false, "C:\\Korvex\\"},
      {"untrimmed", false, "  C:\\Korvex \t"},
      // Two-byte, three-byte and four-byte (a UTF-16 surrogate pair) UTF-8.
      {"non-ASCII", false, "C:\\Programme\\K\xC3\xB8rvex \xC3\x9C" "ber\\\xE6\x97\xA5\xE6\x9C\xAC\\\xF0\x9F\x98\x80"},
  };
  // All values are stored before the first read, so each must be found among the others by its own
  // name.
  for (const Case& c : cases) {
    ASSERT_TRUE(c.expand ? registry_.SetExpandString(kKorvexKey, c.name, c.stored)
                         : registry_.SetString(kKorvexKey, c.name, c.stored));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = GetKorvexString(c.name, kRead32);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.stored);
  }
}

TEST_F(RegistryTest, ReadsIntegers) {
  // 2^40 is 1099511627776; cut to 32 bits it would read as 0.
  constexpr std::uint64_t kBig = std::uint64_t{1} << 40;
  ASSERT_TRUE(registry_.SetDword(kKorvexKey, "Zero", 0));
  ASSERT_TRUE(registry_.SetDword(kKorvexKey, "One", 1));
  ASSERT_TRUE(registry_.SetDword(kKorvexKey, "DwordMax", 0xFFFFFFFFu));
  ASSERT_TRUE(registry_.SetQword(kKorvexKey, "Big", kBig));
  ASSERT_TRUE(registry_.SetQword(kKorvexKey, "QwordMax", std::numeric_limits<std::uint64_t>::max()));
  // The text is a valid number, so only the stored type can make GetInteger refuse it.
  ASSERT_TRUE(registry_.SetString(kKorvexKey, "Text", "1"));

  struct Case {
    const char* name;
    std::uint64_t want;
  };
  const Case found[] = {
      {"Zero", 0}, {"One", 1}, {"DwordMax", 0xFFFFFFFFu}, {"Big", kBig},
      {"QwordMax", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : found) {
    SCOPED_TRACE(c.name);
    auto got = GetInteger(kKorvexKey, c.name, kRead32);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }

  auto text = GetInteger(kKorvexKey, "Text", kRead32);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), kUnexpectedTypeText);
  // A missing number is an error of its own, which keeps it apart from the stored 0 read above.
  auto missing = GetInteger(kKorvexKey, "AutoProxyEnabled", kRead32);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), kErrorFileNotFound);
}

TEST_F(RegistryTest, SetStringCreatesKeyAndRoundTrips) {
  constexpr std::string_view kProxyKey = "SOFTWARE\\Korvex\\Proxy";
  // All are written to one value in this order, the first write also creating the Proxy key. The
  // long text comes first so that an overwrite that kept old data would show in the next read.
  const std::string values[] = {
      "first value, longer than the next",
      "short",  // no leftover of the longer value
      "",
      "\xD0\x9F\xD1\x80\xD0\xBE\xD0\xBA\xD1\x81\xD0\xB8 \xF0\x9F\x94\x92",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(SetString(kProxyKey, "URL", value, kWrite32).has_value());
    auto got = GetString(kProxyKey, "URL", kRead32);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, value);
  }
  // Written as a string, so not an integer.
  auto number = GetInteger(kProxyKey, "URL", kRead32);
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().message(), kUnexpectedTypeText);
}

TEST_F(RegistryTest, TextEndsAtFirstNul) {
  // The length 7 carries the NUL and "def" into SetString. The cut is made on reading, where
  // GetString ends the text at the first NUL.
  ASSERT_TRUE(SetString(kKorvexKey, "Cut", std::string_view("abc\0def", 7), kWrite32).has_value());
  auto got = GetKorvexString("Cut", kRead32);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "abc");
}

TEST_F(RegistryTest, RejectsNulInNames) {
  // The lengths count the NUL: 8 + 1 + 6 + 1 + 5 = 21 for the key, 7 + 1 + 4 = 12 for the name.
  // Cut at the NUL, the key would become the product's own key, where InstallPath is seeded, so a
  // read would succeed and give the marker instead of 87.
  const std::string_view badKey("SOFTWARE\\Korvex\0Other", 21);
  const std::string_view badName("Install\0Path", 12);
  ASSERT_TRUE(registry_.SeedInstallPath("C:\\Korvex"));
  EXPECT_EQ(CodeOf(GetString(badKey, "InstallPath", kRead32)), 87u);
  EXPECT_EQ(CodeOf(GetString(kKorvexKey, badName, kRead32)), 87u);
  EXPECT_EQ(CodeOf(GetInteger(kKorvexKey, badName, kRead32)), 87u);
  EXPECT_EQ(CodeOf(SetString(badKey, "InstallPath", "x", kWrite32)), 87u);
  EXPECT_EQ(CodeOf(SetString(kKorvexKey, badName, "x", kWrite32)), 87u);
  // Nothing was cut short and overwritten.
  EXPECT_EQ(GetKorvexString("InstallPath", kRead32).value_or("?"), "C:\\Korvex");
}

TEST_F(RegistryTest, LongValueIsReadWhole) {
  // Longer than any first guess of a buffer size or read chunk.
  const std::string path = "C:\\" + std::string(20000, 'k');
  ASSERT_TRUE(registry_.SeedInstallPath(path));
  EXPECT_EQ(GetKorvexString("InstallPath", kRead32).value_or("?"), path);
}

}  // namespace
}  // namespace korvex::registry
