// A clean registry for one test.
//
// Windows: HKLM\SOFTWARE\Korvex is deleted on construction and on
// destruction in both views: the 32-bit one (SOFTWARE\WOW6432Node\Korvex)
// that the product uses, and the 64-bit one that SetString64View writes.
// Everything lives in the registry itself, so child processes of the same
// Wine prefix or machine see what a test seeded.
// POSIX: KORVEX_REGISTRY_ROOT points at a fresh temporary directory for the
// sandbox's life (children inherit it); the former value is restored and the
// directory removed afterwards.
//
// Use it as a member of a test fixture. The setters write in the 32-bit view
// with the system's own calls (the file format on POSIX), independently of
// the code under test; failures come back as assertion results:
//   ASSERT_TRUE(registry_.SeedInstallPath("C:\\Korvex"));
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvex::testing {

class RegistrySandbox {
 public:
  RegistrySandbox();
  ~RegistrySandbox();
  RegistrySandbox(const RegistrySandbox&) = delete;
  RegistrySandbox& operator=(const RegistrySandbox&) = delete;

  // Values under HKEY_LOCAL_MACHINE\keyPath, creating the key.
  ::testing::AssertionResult SetString(std::string_view keyPath, std::string_view name, std::string_view value);
  ::testing::AssertionResult SetExpandString(std::string_view keyPath, std::string_view name,
                                             std::string_view value);
  ::testing::AssertionResult SetDword(std::string_view keyPath, std::string_view name, std::uint32_t value);
  ::testing::AssertionResult SetQword(std::string_view keyPath, std::string_view name, std::uint64_t value);
  // A REG_SZ in the 64-bit view only (Windows; the stand-in has one view and
  // fails this). Only SOFTWARE\Korvex is cleaned in that view.
  ::testing::AssertionResult SetString64View(std::string_view keyPath, std::string_view name,
                                             std::string_view value);
  // Deletes the key with its values and subkeys; a missing key is no error.
  ::testing::AssertionResult DeleteKey(std::string_view keyPath);

  // "InstallPath" under SOFTWARE\Korvex, as the installer writes it.
  ::testing::AssertionResult SeedInstallPath(std::string_view dir) {
    return SetString("SOFTWARE\\Korvex", "InstallPath", dir);
  }

 private:
  ::testing::AssertionResult Clear();

  std::string root_;                          // POSIX: the temporary root
  std::optional<std::string> previous_root_;  // POSIX: KORVEX_REGISTRY_ROOT before
};

}  // namespace korvex::testing
