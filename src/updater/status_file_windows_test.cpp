// Fleet tools read the status file under any account; the updater's other
// files beside it are read by nobody else.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "install/install_dir.h"
#include "support/file_access_windows.h"
#include "support/temp_dir.h"
#include "updater/status_file.h"

namespace korvex::updater {
namespace {

TEST(StatusFileWindows, EveryAccountMayReadTheStatusFileAndNoOneWriteIt) {
  korvex::testing::TempDir dir;
  ASSERT_TRUE(install::WriteInstallFile(dir.path(), install::kUpdaterStateFileName, "{}"));
  Result<std::vector<korvex::testing::AllowedAccess>> state =
      korvex::testing::OthersAllowed(dir.Join(install::kUpdaterStateFileName));
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_TRUE(state->empty()) << "the state file is the updater's alone: " << state->front().sid;

  constexpr ACCESS_MASK kChanges =
      FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER;
  const auto check = [&] {
    Result<std::vector<korvex::testing::AllowedAccess>> others =
        korvex::testing::OthersAllowed(dir.Join(kStatusFileName));
    ASSERT_TRUE(others) << others.error().message();
    ASSERT_EQ(others->size(), 1u);
    EXPECT_EQ(others->front().sid, "S-1-1-0") << "Everyone";
    EXPECT_EQ(others->front().mask & FILE_READ_DATA, FILE_READ_DATA);
    EXPECT_EQ(others->front().mask & kChanges, 0u);
  };
  ASSERT_TRUE(WritePassStatus(dir.path(), "1.13.1", PassResult{}));
  check();
  ASSERT_TRUE(WriteNextPass(dir.path(), "1.13.1", std::chrono::system_clock::now()));
  check();
}

// A fleet tool reading the file as most Windows programs do, sharing its
// deletion with no one, holds up the write only while it reads.
TEST(StatusFileWindows, AReaderThatSharesNoDeletionOnlyDelaysTheWrite) {
  korvex::testing::TempDir dir;
  ASSERT_TRUE(WritePassStatus(dir.path(), "1.13.1", PassResult{}));
  const std::wstring path = std::filesystem::path(dir.Join(kStatusFileName)).wstring();
  HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
  std::jthread closer([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CloseHandle(reader);
  });
  EXPECT_TRUE(WritePassStatus(dir.path(), "1.13.2", PassResult{}));
  closer.join();
  const auto bytes = korvex::testing::ReadWholeFile(dir.Join(kStatusFileName));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_NE(bytes->find("1.13.2"), std::string::npos);
}

}  // namespace
}  // namespace korvex::updater
