// The file format and name rules of the registry stand-in.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "registry/registry.h"
#include "support/registry_sandbox.h"

namespace korvex::registry {
namespace {

namespace fs = std::filesystem;

// Gives each test its own registry sandbox, with helpers that reach the files under the root
// directly. Going round the registry functions lets a test feed the reader content SetString would
// not write, and see the exact bytes it did write.
class RegistryPosixTest : public ::testing::Test {
 protected:
  // Looks the variable up on each call and needs it set, since a path cannot be built from a null
  // pointer.
  fs::path Root() const { return std::getenv("KORVEX_REGISTRY_ROOT"); }

  // Writes a value file with exactly this content under SOFTWARE/Korvex.
  void WriteFile(const std::string& name, const std::string& content) {
    // Key elements are plain directories, so making this path creates the key that kKorvexKey
    // names. Binary mode keeps line endings as given, and the temporary stream closes at the end
    // of its statement, so the content is on disk before anything reads it.
    const fs::path dir = Root() / "SOFTWARE" / "Korvex";
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << content;
  }

  // A file that cannot be opened gives an empty string, so a missing file shows up as a failed
  // comparison.
  std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  korvex::testing::RegistrySandbox registry_;
};

TEST_F(RegistryPosixTest, RootComesFromEnvironment) {
  ASSERT_TRUE(registry_.SeedInstallPath("/opt/korvex"));
  ASSERT_TRUE(fs::exists(Root() / "SOFTWARE" / "Korvex" / "InstallPath"));
  EXPECT_EQ(GetKorvexString("InstallPath", kKeyWow64_32Key).value_or("?"), "/opt/korvex");
}

// The message is spelled out here because the shared tests compare against SystemMessage, which
// would agree with itself whatever it returned.
TEST_F(RegistryPosixTest, NotFoundCarriesTheWindowsText) {
  auto got = GetKorvexString("InstallPath", 0);
  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_EQ(got.error().code(), kErrorFileNotFound);
  EXPECT_EQ(got.error().message(), "The system cannot find the file specified.");
}

// Each case name is also the value's file name. Blanks and hyphens are fine there, as a name is
// refused only if empty, a dot entry, or containing a slash or NUL.
TEST_F(RegistryPosixTest, ReadsHandWrittenFiles) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // "!" + text: that error
  };
  // The type runs to the first line feed and the rest is data, less one closing line feed:
  // "REG_SZ\n/opt/korvex\n\n" gives "/opt/korvex\n". The NUL case passes its length, 7 + 3 + 1 + 3
  // + 1 = 15, because a string built from the bare literal would stop at the NUL.
  const Case cases[] = {
      {"closing line feed", "REG_SZ\n/opt/korvex\n", "/opt/korvex"},
      {"no closing line feed", "REG_SZ\n/opt/korvex", "/opt/korvex"},
      {"only one line feed dropped", "REG_SZ\n/opt/korvex\n\n", "/opt/korvex\n"},
      {"inner line feeds kept", "REG_SZ\na\nb\n", "a\nb"},
      {"carriage return after type", "REG_EXPAND_SZ\r\n%ProgramData%\n", "%ProgramData%"},
      {"type line only", "REG_SZ", ""},
      {"type line and line feed", "REG_SZ\n", ""},
      {"cut at NUL", std::string("REG_SZ\nabc\0def\n", 15), "abc"},
      {"empty file", "", "!unexpected key value type"},
      {"unknown type", "REG_BINARY\n0102\n", "!unexpected key value type"},
      {"lower-case type", "reg_sz\nx\n", "!unexpected key value type"},
      {"number", "REG_DWORD\n1\n", "!unexpected key value type"},
  };
  for (const Case& c : cases) WriteFile(c.name, c.content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = GetKorvexString(c.name, kKeyWow64_32Key);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(RegistryPosixTest, ReadsNumbers) {
  struct Case {
    const char* name;
    std::string content;
    bool ok;
    std::uint64_t want;
  };
  // Numbers are parsed as 64-bit first, so 4294967296 parses and then fails the REG_DWORD limit,
  // while 18446744073709551616 already overflows in the parser. Parsing must consume the whole
  // text: "0x1" yields 0 and stops at the x, "1 2" stops at the blank. A failing row's want is not
  // looked at.
  const Case cases[] = {
      {"dword", "REG_DWORD\n1\n", true, 1},
      {"dword max", "REG_DWORD\n4294967295", true, 4294967295u},
      {"dword too large", "REG_DWORD\n4294967296\n", false, 0},
      {"qword max", "REG_QWORD\n18446744073709551615\n", true, 18446744073709551615u},
      {"qword too large", "REG_QWORD\n18446744073709551616\n", false, 0},
      {"negative", "REG_DWORD\n-1\n", false, 0},
      {"blank", "REG_DWORD\n\n", false, 0},
      {"leading blank", "REG_DWORD\n 1\n", false, 0},
      {"hexadecimal", "REG_DWORD\n0x1\n", false, 0},
      {"trailing text", "REG_QWORD\n1 2\n", false, 0},
  };
  for (const Case& c : cases) WriteFile(c.name, c.content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = GetInteger(kKorvexKey, c.name, 0);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      // Tells a bad number from a wrong type, which is reported with a different text.
      EXPECT_NE(got.error().message().find("holds no REG_"), std::string::npos) << got.error().message();
    }
  }
}

TEST_F(RegistryPosixTest, WritesTheFileFormat) {
  ASSERT_TRUE(SetString("SOFTWARE\\Korvex\\Proxy", "URL", "abc\ndef", kKeySetValue).has_value());
  const fs::path file = Root() / "SOFTWARE" / "Korvex" / "Proxy" / "URL";
  // The inner line feed needs no escaping, since only the first one in the file ends the type
  // line.
  EXPECT_EQ(ReadFile(file), "REG_SZ\nabc\ndef\n");
  // Only the value file is left, no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_all, fs::perms::none);
  // A value ending in a line feed survives the closing line feed.
  ASSERT_TRUE(SetString("SOFTWARE\\Korvex\\Proxy", "URL", "x\n", kKeySetValue).has_value());
  // The file now holds "REG_SZ\nx\n\n", and the reader drops just the last line feed.
  EXPECT_EQ(GetString("SOFTWARE\\Korvex\\Proxy", "URL", 0).value_or("?"), "x\n");
}

// A private key is its owner's alone: directory 0700, value file 0600, also
// when both were there before with looser modes.
TEST_F(RegistryPosixTest, PrivateKeyModes) {
  const fs::path key = Root() / "SOFTWARE" / "Korvex" / "Proxy";
  constexpr fs::perms kFileMode = fs::perms::owner_read | fs::perms::owner_write;
  const struct {
    const char* name;
    bool existing;
  } cases[] = {{"new key", false}, {"existing key and value, modes 0777 and 0666", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, so "new key" really starts without a directory.
    fs::remove_all(Root() / "SOFTWARE");
    if (c.existing) {
      ASSERT_TRUE(registry_.SetString("SOFTWARE\\Korvex\\Proxy", "URL", "old"));
      fs::permissions(key, fs::perms::all);
      // All bits less the three execute bits makes 0666.
      fs::permissions(key / "URL", fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                                      fs::perms::others_exec));
    }
    ASSERT_TRUE(SetPrivateString("SOFTWARE\\Korvex\\Proxy", "URL", "new", kKeySetValue).has_value());
    // For the existing key, mkdir fails with EEXIST and changes nothing, so this mode comes from
    // the chmod that follows it.
    EXPECT_EQ(fs::status(key).permissions(), fs::perms::owner_all);
    // The old file's 0666 does not carry over, because a new 0600 file is renamed over it.
    EXPECT_EQ(fs::status(key / "URL").permissions(), kFileMode);
    EXPECT_EQ(GetString("SOFTWARE\\Korvex\\Proxy", "URL", 0).value_or("?"), "new");
  }
}

TEST_F(RegistryPosixTest, KeyPathSeparators) {
  ASSERT_TRUE(registry_.SeedInstallPath("/opt/korvex"));
  // Empty elements are skipped, so all three paths come down to the elements SOFTWARE and Korvex,
  // whether a separator is doubled, trailing or leading.
  for (const char* key : {"SOFTWARE\\Korvex", "SOFTWARE\\\\Korvex\\", "\\SOFTWARE\\Korvex"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(GetString(key, "InstallPath", 0).value_or("?"), "/opt/korvex");
  }
}

TEST_F(RegistryPosixTest, NamesThatWouldLeaveTheRoot) {
  // A file outside the root that a traversal would reach.
  const fs::path outside = Root().parent_path() / (Root().filename().string() + "-outside");
  fs::create_directories(outside);
  std::ofstream(outside / "Secret") << "REG_SZ\nsecret\n";
  const std::string escape = "..\\" + outside.filename().string();

  struct Case {
    std::string key;
    std::string name;
  };
  // The first four rows have a bad key element and a plain value name, the other five a good key
  // and a bad name, so each check is tested by itself.
  const Case cases[] = {
      {escape, "Secret"},
      {"SOFTWARE\\..\\..\\" + outside.filename().string(), "Secret"},
      {"SOFTWARE\\.", "InstallPath"},
      {"SOFTWARE/Korvex", "InstallPath"},
      {"SOFTWARE\\Korvex", ".."},
      {"SOFTWARE\\Korvex", "."},
      {"SOFTWARE\\Korvex", "../../" + outside.filename().string() + "/Secret"},
      {"SOFTWARE\\Korvex", "a/b"},
      {"SOFTWARE\\Korvex", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " | " + c.name);
    auto read = GetString(c.key, c.name, 0);
    ASSERT_FALSE(read.has_value()) << *read;
    // Names are checked before the file system is touched, so the answer is 87, invalid parameter,
    // and not "file not found", even where the key does not exist.
    EXPECT_EQ(read.error().code(), 87u);
    auto write = SetString(c.key, c.name, "overwritten", 0);
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().code(), 87u);
  }
  EXPECT_EQ(ReadFile(outside / "Secret"), "REG_SZ\nsecret\n");
  fs::remove_all(outside);
}

TEST_F(RegistryPosixTest, ValueAndSubkeyNamesDoNotMix) {
  ASSERT_TRUE(registry_.SetString("SOFTWARE\\Korvex\\Proxy", "URL", "x"));
  ASSERT_TRUE(registry_.SeedInstallPath("/opt/korvex"));
  // A subkey is not a value, and a value is not a key.
  auto subkey = GetKorvexString("Proxy", 0);
  // A directory can be opened for reading, so the open succeeds and it is the regular-file check
  // that turns the subkey away.
  ASSERT_FALSE(subkey.has_value());
  EXPECT_EQ(subkey.error().code(), kErrorFileNotFound);
  auto value = GetString("SOFTWARE\\Korvex\\InstallPath", "URL", 0);
  // Opening a regular file as a directory fails with ENOTDIR, which is mapped to the same code as
  // a missing key.
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().code(), kErrorFileNotFound);
}

TEST_F(RegistryPosixTest, NoRightToReadTheKey) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file; no access denial to observe";
  ASSERT_TRUE(registry_.SeedInstallPath("/opt/korvex"));
  const fs::path key = Root() / "SOFTWARE" / "Korvex";
  // With no read permission, opening the key's directory fails with EACCES before the value is
  // looked up.
  fs::permissions(key, fs::perms::none);
  auto got = GetKorvexString("InstallPath", 0);
  // Restored before the assertions, because a failed ASSERT leaves the test at once and would
  // leave the directory locked.
  fs::permissions(key, fs::perms::owner_all);
  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_EQ(got.error().code(), kErrorAccessDenied);
  EXPECT_EQ(got.error().message(), "Access is denied.");
}

}  // namespace
}  // namespace korvex::registry
