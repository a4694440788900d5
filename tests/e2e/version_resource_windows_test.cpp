// The Windows executable carries its version resource and application icon.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/unicode_windows.h"
#include "support/binary_path.h"

namespace korvex::testing {
namespace {

// Looks up one string in the block's US English, Unicode table (040904B0). An absent name yields
// "<missing>", so the caller's comparison fails with a readable value instead of reading through
// null.
std::wstring Text(std::vector<unsigned char>& block, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueW(block.data(), query.c_str(), &value, &length) || value == nullptr) return L"<missing>";
  // For strings the length counts characters, closing null included, so one is dropped: "Korvex
  // Updater" reports 15 and yields 14. The zero check keeps the unsigned subtraction from
  // wrapping.
  return std::wstring(static_cast<const wchar_t*>(value), length > 0 ? length - 1 : 0);
}

TEST(VersionResource, ReadsBackFromTheExecutable) {
  const std::wstring exe = Widen(BinaryPath(KORVEX_UPDATER_TARGET));
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << GetLastError();
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, block.data()));

  void* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &fixed, &length));
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  // MAKELONG takes the low word first: (13, 1) is 0x0001000D, major 1 and minor 13. With (0, 1) in
  // the lower half, the file version reads 1.13.1.0.
  EXPECT_EQ(info->dwFileVersionMS, MAKELONG(13, 1));
  EXPECT_EQ(info->dwFileVersionLS, MAKELONG(0, 1));
  EXPECT_EQ(info->dwProductVersionMS, MAKELONG(13, 1));

  EXPECT_EQ(Text(block, L"FileVersion"), L"release-1.13.1");
  EXPECT_EQ(Text(block, L"ProductVersion"), L"release-1.13.1");
  EXPECT_EQ(Text(block, L"ProductName"), L"Korvex Updater");

  // Mapped as data, the executable can be searched for resources without running its code.
  HMODULE image = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr);
  EXPECT_NE(FindResourceW(image, MAKEINTRESOURCEW(1), RT_GROUP_ICON), nullptr);
  FreeLibrary(image);
}

}  // namespace
}  // namespace korvex::testing
