#include <windows.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "base/handles_windows.h"
#include "base/process.h"
#include "base/unicode_windows.h"
#include "base/utf8_path.h"
#include "install/install_dir.h"
#include "registry/registry.h"
#include "support/binary_path.h"
#include "support/registry_sandbox.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace korvex::install {
namespace {

class GetInstallPathWindowsTest : public ::testing::Test {
 protected:
  korvex::testing::RegistrySandbox registry_;
};

TEST_F(GetInstallPathWindowsTest, DirectoryAsStoredExecutableCleaned) {
  struct Case {
    const char* stored;
    const char* exe;
  };
  const Case cases[] = {
      {"C:\\Program Files (x86)\\Korvex", "C:\\Program Files (x86)\\Korvex\\korvex-service-updater-windows-x64.exe"},
      {"C:\\Korvex\\", "C:\\Korvex\\korvex-service-updater-windows-x64.exe"},
      {"C:/Korvex//bin/", "C:\\Korvex\\bin\\korvex-service-updater-windows-x64.exe"},
      {"\\\\server\\share\\Korvex", "\\\\server\\share\\Korvex\\korvex-service-updater-windows-x64.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(registry_.SeedInstallPath(c.stored));
    auto got = GetInstallPath();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // "C:/Korvex//bin/" stays as stored here, while exe_path gets backslashes and single
    // separators; the leading pair of a UNC path is kept in both.
    EXPECT_EQ(got->dir, c.stored);
    EXPECT_EQ(got->exe_path, c.exe);
  }
}

TEST_F(GetInstallPathWindowsTest, ReadsOnlyThe32BitView) {
  // The value is set in the 64-bit view alone. GetInstallPath asks with kKeyWow64_32Key, so it
  // must report file not found and not fall back to this valid absolute path.
  ASSERT_TRUE(registry_.SetString64View(registry::kKorvexKey, "InstallPath", "C:\\Program Files\\Korvex"));
  auto got = GetInstallPath();
  ASSERT_FALSE(got.has_value()) << got->dir;
  EXPECT_EQ(got.error().code(), kErrorFileNotFound);
}

constexpr char kHeldText[] = " is open in another process without delete sharing; the update waits for the next try";

void ExpectWaits(const std::string& path, const Status& checked) {
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().IsIn(ErrorCategory::kTransient)) << "the pass's 5-minute retry";
  EXPECT_TRUE(checked.error().message().starts_with(path + kHeldText)) << checked.error().message();
  EXPECT_EQ(checked.error().code(), static_cast<std::uint32_t>(ERROR_SHARING_VIOLATION));
}

// A handle that shares no deletion keeps a rename from happening: the probe
// says so before the agent is stopped. One that shares it does not.
TEST(CheckReplaceableWindows, AHandleWithoutDeleteSharingMakesTheUpdateWait) {
  korvex::testing::TempDir dir;
  const std::string binary = dir.Join("ko-service.exe");
  ASSERT_TRUE(korvex::testing::WriteWholeFile(binary, "MZ agent"));
  const struct Case {
    const char* what;
    DWORD sharing;
    bool waits;
  } cases[] = {
      {"read, sharing reading", FILE_SHARE_READ, true},
      {"read, sharing reading and writing", FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {"read, sharing nothing", 0, true},
      {"read, sharing reading and deletion", FILE_SHARE_READ | FILE_SHARE_DELETE, false},
      {"read, sharing everything", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueHandleW held(
        CreateFileW(Widen(binary).c_str(), GENERIC_READ, c.sharing, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(held.get(), INVALID_HANDLE_VALUE) << GetLastError();
    const Status checked = CheckReplaceable(binary);
    if (c.waits) {
      ExpectWaits(binary, checked);
    } else {
      EXPECT_TRUE(checked) << checked.error().message();
    }
    held.reset();
    EXPECT_TRUE(CheckReplaceable(binary)) << "passes once the handle is closed";
  }
}

// The same held by another process; and the agent running from the binary
// (the probe comes before its stop) does not hold it back.
TEST(CheckReplaceableWindows, AnotherProcessHoldingTheBinaryMakesTheUpdateWaitItsOwnRunDoesNot) {
  korvex::testing::TempDir dir;
  const std::string binary = dir.Join("ko-service.exe");
  const std::string running = dir.Join("running.exe");
  ASSERT_TRUE(korvex::testing::WriteWholeFile(binary, "MZ agent"));
  std::filesystem::copy_file(PathFromUtf8(korvex::testing::BinaryPath("file_holder")), PathFromUtf8(running));
  const struct Case {
    const char* what;
    std::string program;
    std::string held;
    const char* sharing;
    std::string checked;
    bool waits;
  } cases[] = {
      {"another process reads it, sharing reading", korvex::testing::BinaryPath("file_holder"), binary, "r", binary,
       true},
      {"another process reads it, sharing deletion too", korvex::testing::BinaryPath("file_holder"), binary, "rd",
       binary, false},
      {"the program runs from it", running, binary, "rwd", running, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ready = dir.Join("ready");
    std::filesystem::remove(PathFromUtf8(ready));
    Command holder(CommandSetup{.program = c.program, .args = {c.held, c.sharing, ready}});
    ASSERT_TRUE(holder.Start());
    ASSERT_TRUE(korvex::testing::WaitFor([&] { return std::filesystem::exists(PathFromUtf8(ready)); }));
    const Status checked = CheckReplaceable(c.checked);
    if (c.waits) {
      ExpectWaits(c.checked, checked);
    } else {
      EXPECT_TRUE(checked) << checked.error().message();
    }
    ASSERT_TRUE(holder.Kill());
    ASSERT_TRUE(holder.Wait());
  }
  EXPECT_TRUE(CheckReplaceable(binary));
}

}  // namespace
}  // namespace korvex::install
