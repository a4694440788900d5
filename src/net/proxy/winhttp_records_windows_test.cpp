/*
 * Runs the wrappers against the real winhttp.dll and the Windows heap. Small fake procedures first
 * pin down how detail::CallTrue reads a BOOL, then the session calls are taken through success and
 * failure, and records with real global blocks are released. The last test seeds the current
 * user's connection settings in the registry and reads them back as a record; its fixture saves
 * the earlier value before the test and puts it back afterwards.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "base/handles_windows.h"
#include "base/wine_windows.h"
#include "net/proxy/winhttp_call_windows.h"
#include "net/proxy/winhttp_records.h"

namespace korvex::api::proxy {
namespace {

BOOL WINAPI ReturnsTrue(HINTERNET) {
  SetLastError(ERROR_INVALID_PARAMETER);  // stale codes do not matter on success
  return TRUE;
}
// Non-zero but not TRUE: ordinary C truth would call this success, while CallTrue has to report
// the code set here.
BOOL WINAPI ReturnsTwo(HINTERNET) {
  SetLastError(ERROR_INVALID_PARAMETER);
  return 2;
}
BOOL WINAPI ReturnsMinusOne(HINTERNET) {
  SetLastError(ERROR_INVALID_HANDLE);
  return -1;
}
// Fails with last error 0, so the case shows that a failure stays a failure even without a code.
BOOL WINAPI ReturnsFalseWithoutCode(HINTERNET) {
  SetLastError(0);
  return FALSE;
}

TEST(WinHttpWindows, OnlyExactlyTrueIsSuccess) {
  struct Case {
    const char* name;
    BOOL(WINAPI* procedure)(HINTERNET);
    // nullopt means success is expected; 0 is a real expectation, a failure whose code is 0.
    std::optional<DWORD> failure;
  };
  const std::vector<Case> cases = {
      {"TRUE", &ReturnsTrue, std::nullopt},
      {"2", &ReturnsTwo, ERROR_INVALID_PARAMETER},
      {"-1", &ReturnsMinusOne, ERROR_INVALID_HANDLE},
      {"FALSE with no code", &ReturnsFalseWithoutCode, 0},
  };
  for (const Case& c : cases) {
    // The fake procedures ignore their handle, so a null one will do.
    const Status status = detail::CallTrue(c.procedure, HINTERNET{});
    if (!c.failure) {
      EXPECT_TRUE(status.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(status.has_value()) << c.name;
    EXPECT_EQ(status.error().code(), *c.failure) << c.name;
    EXPECT_FALSE(status.error().message().empty()) << c.name;
  }
}

// The contents depend on the settings of the machine, so only success of the calls and of the
// release is checked.
TEST(WinHttpWindows, SettingsAndDefaultConfigurationAreRead) {
  auto config = GetIEProxyConfigForCurrentUser();
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_TRUE(Free(&*config).has_value());
  auto info = GetDefaultProxyConfiguration();
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_TRUE(Free(&*info).has_value());
}

TEST(WinHttpWindows, SessionCallsSucceedAndFail) {
  auto agent = StringToLpwstr("korvex_updater");
  auto session = Open(agent.get(), WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_NE(*session, 0u);
  EXPECT_TRUE(SetTimeouts(*session, 5000, 5000, 20000, 20000).has_value());
  // WinHTTP takes -1 as an infinite time-out, so a negative value has to lie below it to be
  // refused.
  const Status negative = SetTimeouts(*session, -2, 5000, 20000, 20000);
  ASSERT_FALSE(negative.has_value());
  EXPECT_TRUE(negative.error().Is(ERROR_INVALID_PARAMETER));

  // A script nobody serves (port 1 refuses at once).
  auto script = StringToLpwstr("http://127.0.0.1:1/proxy.pac");
  AutoProxyOptions options{};
  options.DwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
  // options holds a bare pointer into script, which must therefore outlive the GetProxyForUrl
  // call.
  options.LpszAutoConfigUrl = script.get();
  options.FAutoLogonIfChallenged = TRUE;
  auto target = StringToLpwstr("https://localhost:8443/api/v1");
  auto answer = GetProxyForUrl(*session, target.get(), options);
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().Is(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT)) << answer.error().message();
  if (RunningUnderWine()) {
    // Wine's winhttp.dll has no message table.
    EXPECT_EQ(answer.error().message(), "winapi error #12167");
  }

  // Closed last, as the calls above need the session. Inside this namespace CloseHandle is the
  // WinHTTP wrapper, which hides the function of that name from windows.h.
  EXPECT_TRUE(CloseHandle(*session).has_value());
  const Status no_handle = CloseHandle(0);
  ASSERT_FALSE(no_handle.has_value());
  EXPECT_TRUE(no_handle.error().Is(ERROR_INVALID_HANDLE));
}

// Copies the text with its zero into a block that GlobalFree can release: "b:443" takes (5 + 1) *
// 2 = 12 bytes. With GMEM_FIXED the returned handle is itself the pointer, so it can serve as a
// string field. The result is null if allocation fails, which callers must check.
Lpwstr GlobalCopy(const char16_t* text) {
  const std::size_t bytes = (std::char_traits<char16_t>::length(text) + 1) * sizeof(char16_t);
  void* block = GlobalAlloc(GMEM_FIXED, bytes);
  if (block != nullptr) std::memcpy(block, text, bytes);
  return static_cast<Lpwstr>(block);
}

TEST(WinHttpWindows, FreeReleasesGlobalBlocks) {
  const ProxyInfo info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, GlobalCopy(u"b:443"), nullptr};
  // Free skips null fields, so without this check a failed allocation would let the test pass with
  // nothing released.
  ASSERT_NE(info.LpszProxy, nullptr);
  EXPECT_TRUE(Free(&info).has_value());
  const CurrentUserIEProxyConfig config{TRUE, nullptr, GlobalCopy(u"c:8080"), GlobalCopy(u"<local>")};
  ASSERT_NE(config.LpszProxy, nullptr);
  ASSERT_NE(config.LpszProxyBypass, nullptr);
  EXPECT_TRUE(Allocated(&config).Free().has_value());
}

// The current user's settings as Wine reads them: the binary
// DefaultConnectionSettings value (the plain ProxyServer values are ignored).
class SeededUserSettings : public ::testing::Test {
 protected:
  static constexpr const wchar_t* kKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";

  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                              key_.put(), nullptr),
              ERROR_SUCCESS);
    DWORD type = 0;
    DWORD size = 0;
    // With a null buffer the query only reports the size; the second call then reads the data. If
    // the value does not exist, previous_ stays empty.
    if (RegQueryValueExW(key_.get(), kValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      previous_.emplace(size);
      ASSERT_EQ(RegQueryValueExW(key_.get(), kValue, nullptr, &type, previous_->data(), &size), ERROR_SUCCESS);
    }
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the key may never have been
    // opened.
    if (!key_) return;
    if (previous_) {
      RegSetValueExW(key_.get(), kValue, 0, REG_BINARY, previous_->data(), static_cast<DWORD>(previous_->size()));
    } else {
      // There was no value before the test, so restoring means deleting the seeded one.
      RegDeleteValueW(key_.get(), kValue);
    }
  }

  ::testing::AssertionResult Seed(DWORD flags, std::string_view proxy, std::string_view bypass,
                                  std::string_view script) {
    std::vector<BYTE> data;
    // Appends the four bytes in memory order, which is little-endian on Windows.
    auto dword = [&data](DWORD value) {
      const auto* bytes = reinterpret_cast<const BYTE*>(&value);
      data.insert(data.end(), bytes, bytes + sizeof(value));
    };
    // Writes a text as its byte count followed by the bytes, with no terminating zero: "c:8080"
    // becomes 6, 0, 0, 0 and then six characters.
    auto text = [&](std::string_view value) {
      dword(static_cast<DWORD>(value.size()));
      data.insert(data.end(), value.begin(), value.end());
    };
    // The order of these writes is the layout of the value: three numbers, then proxy, bypass and
    // script. An empty text must still write its zero length, or the texts after it would shift.
    dword(0x46);
    dword(1);
    dword(flags);
    text(proxy);
    text(bypass);
    text(script);
    const LSTATUS rc =
        RegSetValueExW(key_.get(), kValue, 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
    if (rc != ERROR_SUCCESS) return ::testing::AssertionFailure() << "cannot seed: " << rc;
    return ::testing::AssertionSuccess();
  }

  UniqueHkey key_;
  // Empty optional means the value did not exist, which differs from a value of zero bytes;
  // TearDown chooses between deleting and rewriting by it.
  std::optional<std::vector<BYTE>> previous_;
};

TEST_F(SeededUserSettings, WinHttpFillsTheRecordAndFreeReleasesIt) {
  constexpr DWORD kProxy = 2;
  constexpr DWORD kScript = 4;
  // Only the flags 2 and 4 are set, 6 together, which is why FAutoDetect is expected to be FALSE
  // below.
  ASSERT_TRUE(Seed(kProxy | kScript, "http=a:80;https=b:443;c:8080", "<local>;*.example", "http://127.0.0.1:1/p.pac"));
  auto config = GetIEProxyConfigForCurrentUser();
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->FAutoDetect, FALSE);
  EXPECT_EQ(LpwstrToString(config->LpszProxy), "http=a:80;https=b:443;c:8080");
  EXPECT_EQ(LpwstrToString(config->LpszProxyBypass), "<local>;*.example");
  EXPECT_EQ(LpwstrToString(config->LpszAutoConfigUrl), "http://127.0.0.1:1/p.pac");
  // Released after the comparisons, since the three string pointers dangle from here on.
  EXPECT_TRUE(Free(&*config).has_value());
}

}  // namespace
}  // namespace korvex::api::proxy
