// The current user's Internet proxy settings, as WinHTTP reads them, replaced
// for one scope and put back afterwards: the binary value
// "DefaultConnectionSettings" under HKCU\...\Internet Settings\Connections;
// and WinHTTP's default configuration, "WinHttpSettings" under the same path
// of HKLM. Child processes of the same Wine prefix or machine see what was
// seeded. The POSIX build has no such settings: Supported() is false there.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string_view>

namespace korvex::testing {

class UserProxySettings {
 public:
  // Flags of the settings record.
  static constexpr std::uint32_t kDirect = 1;
  static constexpr std::uint32_t kNamedProxy = 2;
  static constexpr std::uint32_t kScript = 4;

  UserProxySettings();
  ~UserProxySettings();
  UserProxySettings(const UserProxySettings&) = delete;
  UserProxySettings& operator=(const UserProxySettings&) = delete;

  [[nodiscard]] static bool Supported();
  // The named proxy list, its bypass list and the auto-configuration
  // script's address, with the flags saying which of them count.
  ::testing::AssertionResult Seed(std::uint32_t flags, std::string_view proxy, std::string_view bypass,
                                  std::string_view script);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class WinHttpDefaultProxy {
 public:
  WinHttpDefaultProxy();
  ~WinHttpDefaultProxy();
  WinHttpDefaultProxy(const WinHttpDefaultProxy&) = delete;
  WinHttpDefaultProxy& operator=(const WinHttpDefaultProxy&) = delete;

  // A named proxy list and its bypass list.
  ::testing::AssertionResult Seed(std::string_view proxy, std::string_view bypass);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvex::testing
