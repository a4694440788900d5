/*
 * Checks what registry reads return: which of the 32-bit and 64-bit views a lookup sees, what
 * error a missing value gives, and how odd or mistyped data is handled. The fixture holds a
 * registry sandbox during each test; tests that need data store it through the sandbox, SetString
 * or SetRaw, then read it back with the getters. Reads with flags 0 expect the 64-bit view.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/handles_windows.h"
#include "base/wine_windows.h"
#include "registry/registry.h"
#include "support/registry_sandbox.h"

namespace korvex::registry {
namespace {

class RegistryWindowsTest : public ::testing::Test {
 protected:
  // Stores raw bytes of any type in the 32-bit view, for data the sandbox's
  // setters do not produce.
  void SetRaw(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    UniqueHkey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Korvex", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
    // The size is stored as given and no terminator is added, which is what lets a test store
    // cut-off strings.
    ASSERT_EQ(RegSetValueExW(key.get(), name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  }

  korvex::testing::RegistrySandbox registry_;
};

TEST_F(RegistryWindowsTest, NotFoundCarriesTheSystemText) {
  auto got = GetKorvexString("InstallPath", kKeyWow64_32Key);
  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_EQ(got.error().code(), kErrorFileNotFound);
  // Wine's message table words error 2 differently.
  EXPECT_EQ(got.error().message(),
            RunningUnderWine() ? "File not found." : "The system cannot find the file specified.");
}

TEST_F(RegistryWindowsTest, ValueOnlyIn64BitViewIsNotFound) {
  ASSERT_TRUE(registry_.SetString64View(kKorvexKey, "InstallPath", "C:\\Program Files\\Korvex"));

  auto got = GetKorvexString("InstallPath", kKeyWow64_32Key);
  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_EQ(got.error().code(), kErrorFileNotFound);

  // The value is there, in the view this 64-bit process opens by default.
  auto native = GetKorvexString("InstallPath", 0);
  ASSERT_TRUE(native.has_value()) << native.error().message();
  EXPECT_EQ(*native, "C:\\Program Files\\Korvex");
}

TEST_F(RegistryWindowsTest, ThirtyTwoBitViewLiesUnderWow6432Node) {
  // Written through the 32-bit view under the plain path, then read without a view flag under the
  // literal WOW6432Node path: both must reach the same key.
  ASSERT_TRUE(SetString("SOFTWARE\\Korvex\\Proxy", "URL", "stored", kKeySetValue | kKeyWow64_32Key).has_value());
  auto got = GetString("SOFTWARE\\WOW6432Node\\Korvex\\Proxy", "URL", 0);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "stored");
}

TEST_F(RegistryWindowsTest, RawStringData) {
  // No terminating NUL, and an odd byte count: the last half character is
  // dropped, nothing beyond the data is read.
  const wchar_t unterminated[] = {L'a', L'b', L'c'};
  SetRaw(L"Unterminated", REG_SZ, unterminated, sizeof unterminated);
  // Five of the six bytes: two whole wchar_t and half of the third, hence "ab" below.
  SetRaw(L"Odd", REG_SZ, unterminated, sizeof unterminated - 1);
  const wchar_t twoStrings[] = L"first\0second";
  SetRaw(L"Multi", REG_MULTI_SZ, twoStrings, sizeof twoStrings);
  const unsigned char bytes[] = {1, 2, 3};
  SetRaw(L"Binary", REG_BINARY, bytes, sizeof bytes);
  // Four bytes, where a REG_QWORD holds eight.
  const DWORD shortQword = 7;
  SetRaw(L"ShortQword", REG_QWORD, &shortQword, sizeof shortQword);
  // A failed ASSERT inside SetRaw returns only from SetRaw, so the test has to end itself here.
  if (HasFatalFailure()) return;

  EXPECT_EQ(GetKorvexString("Unterminated", kKeyWow64_32Key).value_or("?"), "abc");
  EXPECT_EQ(GetKorvexString("Odd", kKeyWow64_32Key).value_or("?"), "ab");
  for (const char* name : {"Multi", "Binary"}) {
    SCOPED_TRACE(name);
    auto got = GetKorvexString(name, kKeyWow64_32Key);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), kUnexpectedTypeText);
  }
  auto shortNumber = GetInteger(kKorvexKey, "ShortQword", kKeyWow64_32Key);
  ASSERT_FALSE(shortNumber.has_value()) << *shortNumber;
  // Unlike a missing value, malformed data carries no system error number.
  EXPECT_EQ(shortNumber.error().code(), 0u);
}

}  // namespace
}  // namespace korvex::registry
