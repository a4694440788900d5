#include "net/proxy/winhttp_proxy_windows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/handles_windows.h"
#include "base/unicode_windows.h"
#include "base/wine_windows.h"
#include "support/log_sink.h"

namespace korvex::proxy {
namespace {

BOOL WINAPI ReturnsTrue(HINTERNET) {
  SetLastError(ERROR_INVALID_PARAMETER);  // stale codes do not matter on success
  return TRUE;
}
BOOL WINAPI ReturnsTwo(HINTERNET) {
  SetLastError(ERROR_INVALID_PARAMETER);
  return 2;
}
BOOL WINAPI ReturnsMinusOne(HINTERNET) {
  SetLastError(ERROR_INVALID_HANDLE);
  return -1;
}
BOOL WINAPI ReturnsFalseWithoutCode(HINTERNET) {
  SetLastError(0);
  return FALSE;
}

TEST(WinHttpProxy, OnlyExactlyTrueIsSuccess) {
  struct Case {
    const char* name;
    BOOL(WINAPI* procedure)(HINTERNET);
    std::optional<DWORD> failure;
  };
  const std::vector<Case> cases = {
      {"TRUE", &ReturnsTrue, std::nullopt},
      {"2", &ReturnsTwo, ERROR_INVALID_PARAMETER},
      {"-1", &ReturnsMinusOne, ERROR_INVALID_HANDLE},
      {"FALSE with no code", &ReturnsFalseWithoutCode, 0},
  };
  for (const Case& c : cases) {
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

TEST(WinHttpProxy, ProceduresResolveOnceFromTheSystemDirectory) {
  std::vector<void*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&slot] {
      if (auto found = Procedures().GetProxyForUrl.Get(); found) slot = reinterpret_cast<void*>(*found);
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_NE(seen[0], nullptr);
  for (void* address : seen) EXPECT_EQ(address, seen[0]);
  EXPECT_EQ(seen[0], reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"winhttp.dll"), "WinHttpGetProxyForUrl")));

  // Both libraries of the table come from the system directory.
  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  auto global_free = Procedures().GlobalFree.Get();
  ASSERT_TRUE(global_free.has_value()) << global_free.error().message();
  for (void* address : {seen[0], reinterpret_cast<void*>(*global_free)}) {
    HMODULE module = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   static_cast<LPCWSTR>(address), &module));
    wchar_t path[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(module, path, MAX_PATH), 0u);
    EXPECT_EQ(_wcsnicmp(path, system, wcslen(system)), 0);
  }
}

TEST(WinHttpProxy, SettingsAndDefaultConfigurationAreRead) {
  auto config = QueryUserProxyConfig();
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_TRUE(config->Release().has_value());
  auto info = QueryDefaultProxyConfig();
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_TRUE(info->Release().has_value());
}

TEST(WinHttpProxy, SessionCallsSucceedAndFail) {
  auto session = OpenSession(L"korvex_updater", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_NE(*session, nullptr);
  EXPECT_TRUE(SetSessionTimeouts(*session, 5000, 5000, 20000, 20000).has_value());
  const Status negative = SetSessionTimeouts(*session, -2, 5000, 20000, 20000);
  ASSERT_FALSE(negative.has_value());
  EXPECT_TRUE(negative.error().Is(ERROR_INVALID_PARAMETER));

  // A script nobody serves (port 1 refuses at once).
  auto answer = QueryProxyForUrl(*session, L"https://localhost:8443/api/v1",
                                 AutoConfigUrlOptions(L"http://127.0.0.1:1/proxy.pac"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().Is(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT)) << answer.error().message();
  if (RunningUnderWine()) {
    // Wine's winhttp.dll has no message table.
    EXPECT_EQ(answer.error().message(), "winapi error #12167");
  }

  EXPECT_TRUE(CloseSession(*session).has_value());
  const Status no_handle = CloseSession(nullptr);
  ASSERT_FALSE(no_handle.has_value());
  EXPECT_TRUE(no_handle.error().Is(ERROR_INVALID_HANDLE));
}

// Only the script address an administrator configured gets the machine
// account's authentication; the one auto-detection finds, which any host of
// the network can serve, does not.
TEST(WinHttpProxy, OnlyTheConfiguredScriptIsFetchedWithAutoLogon) {
  const wchar_t script[] = L"http://wpad.example/proxy.pac";
  struct Case {
    const char* name;
    WINHTTP_AUTOPROXY_OPTIONS options;
    DWORD flags;
    DWORD detect_flags;
    LPCWSTR url;
    BOOL auto_logon;
  };
  const Case cases[] = {
      {"auto-detection", AutoDetectOptions(), WINHTTP_AUTOPROXY_AUTO_DETECT,
       WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A, nullptr, FALSE},
      {"AutoConfigUrl", AutoConfigUrlOptions(script), WINHTTP_AUTOPROXY_CONFIG_URL, 0, script, TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.options.dwFlags, c.flags);
    EXPECT_EQ(c.options.dwAutoDetectFlags, c.detect_flags);
    EXPECT_EQ(c.options.lpszAutoConfigUrl, c.url);
    EXPECT_EQ(c.options.lpvReserved, nullptr);
    EXPECT_EQ(c.options.dwReserved, 0u);
    EXPECT_EQ(c.options.fAutoLogonIfChallenged, c.auto_logon);
  }
}

// Stand-in for GlobalFree that fails for chosen blocks and records the calls.
struct FreeLog {
  static inline std::vector<void*> calls;
  static inline std::vector<void*> failing;
  static Status Free(void* block) {
    calls.push_back(block);
    for (std::size_t i = 0; i < failing.size(); ++i) {
      if (failing[i] == block) return Fail(Error::System(6, "block " + std::to_string(i) + " failed"));
    }
    return {};
  }
};

TEST(WinHttpProxy, FreeAttemptsEveryStringAndReturnsTheFirstFailure) {
  wchar_t a[] = L"a", b[] = L"b", c[] = L"c";
  struct Case {
    const char* name;
    std::vector<LPWSTR> fields;
    std::vector<void*> failing;
    std::vector<void*> calls;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"all null", {nullptr, nullptr, nullptr}, {}, {}, ""},
      {"all freed", {a, b, c}, {}, {a, b, c}, ""},
      {"nulls skipped", {nullptr, b, nullptr}, {}, {b}, ""},
      {"first fails", {a, b, c}, {a}, {a, b, c}, "block 0 failed"},
      {"later two fail", {a, b, c}, {c, b}, {a, b, c}, "block 1 failed"},
  };
  for (const Case& test : cases) {
    FreeLog::calls.clear();
    FreeLog::failing = test.failing;
    const Status freed = detail::FreeStrings(test.fields, &FreeLog::Free);
    EXPECT_EQ(FreeLog::calls, test.calls) << test.name;
    if (test.error.empty()) {
      EXPECT_TRUE(freed.has_value()) << test.name;
    } else {
      ASSERT_FALSE(freed.has_value()) << test.name;
      EXPECT_EQ(freed.error().message(), test.error) << test.name;
      EXPECT_TRUE(freed.error().Is(6)) << test.name;
    }
  }
}

LPWSTR GlobalCopy(const wchar_t* text) {
  const std::size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
  void* block = GlobalAlloc(GMEM_FIXED, bytes);
  if (block != nullptr) std::memcpy(block, text, bytes);
  return static_cast<LPWSTR>(block);
}

TEST(WinHttpProxy, RecordsReleaseTheirGlobalBlocksOnce) {
  testing::LogSink sink;
  {
    UserProxyConfig config;
    *config.Out() = {TRUE, nullptr, GlobalCopy(L"c:8080"), GlobalCopy(L"<local>")};
    ASSERT_NE(config->lpszProxy, nullptr);
    ASSERT_NE(config->lpszProxyBypass, nullptr);
    EXPECT_TRUE(config.Release().has_value());
    EXPECT_EQ(config->lpszProxy, nullptr);
    EXPECT_TRUE(config.Release().has_value());  // nothing left to release

    ProxyInfo info;
    *info.Out() = {WINHTTP_ACCESS_TYPE_NAMED_PROXY, GlobalCopy(L"b:443"), nullptr};
    ASSERT_NE(info->lpszProxy, nullptr);
    ProxyInfo moved(std::move(info));
    EXPECT_EQ(info->lpszProxy, nullptr);
  }  // `moved` releases the block here, `info` nothing
  EXPECT_TRUE(sink.Lines().empty());
}

TEST(TextOf, DecodesUtf16) {
  struct Case {
    const char* name;
    std::wstring units;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty", L"", ""},
      {"ascii", L"http=a:80;https=b:443", "http=a:80;https=b:443"},
      {"two and three bytes", L"\u00e9\u4e2d", "\xC3\xA9\xE4\xB8\xAD"},
      {"surrogate pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {"lone high at end", {L'a', 0xD83D}, "a\xEF\xBF\xBD"},
      {"lone low", {0xDE00, L'b'}, "\xEF\xBF\xBD" "b"},
      {"high then plain", {0xD83D, L'c'}, "\xEF\xBF\xBD" "c"},
      {"pair reversed", {0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"two highs then low", {0xD83D, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(TextOf(c.units.c_str()), c.expected) << c.name;
  EXPECT_EQ(TextOf(nullptr), "");
  // The first zero ends the string.
  const wchar_t early[] = {L'a', 0, L'b', 0};
  EXPECT_EQ(TextOf(early), "a");
}

// Discovery hands WinHTTP its texts through Widen; they come back unchanged.
TEST(TextOf, RoundTripsWidenedText) {
  for (const std::string& text : std::vector<std::string>{"https://user@proxy.example:8443/",
                                                         "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", std::string(300, 'p')}) {
    EXPECT_EQ(TextOf(Widen(text).c_str()), text);
  }
}

// A string of `units` code units (a surrogate pair at 255 and 256),
// optionally followed by its zero, in a buffer of exactly that size, so that
// a read past it is a fault.
std::vector<wchar_t> LongString(std::size_t units, bool terminated) {
  std::vector<wchar_t> text(units + (terminated ? 1 : 0), L'x');
  for (std::size_t i = 0; i < units; ++i) text[i] = static_cast<wchar_t>(L'a' + i % 26);
  if (units > 256) {
    text[255] = 0xD83D;
    text[256] = 0xDE00;
  }
  if (terminated) text[units] = 0;
  return text;
}

std::string Expected(std::size_t units) {
  std::string out;
  for (std::size_t i = 0; i < units; ++i) {
    if (units > 256 && i == 255) {
      out += "\xF0\x9F\x98\x80";
      ++i;
      continue;
    }
    out += static_cast<char>('a' + i % 26);
  }
  return out;
}

TEST(TextOf, ReadsAtMost262144Units) {
  for (const std::size_t units : {std::size_t{255}, std::size_t{256}, std::size_t{257}, std::size_t{4096},
                                  kMaxTextUnits}) {
    const std::vector<wchar_t> text = LongString(units, true);
    EXPECT_EQ(TextOf(text.data()), Expected(units)) << units << " units";
  }
  EXPECT_EQ(kMaxTextUnits, 262'143u);
  // No zero among the first 262,144 units: empty, and nothing beyond is read.
  EXPECT_EQ(TextOf(LongString(kMaxTextUnits + 1, false).data()), "");
  EXPECT_EQ(TextOf(LongString(kMaxTextUnits + 1, true).data()), "");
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
    if (RegQueryValueExW(key_.get(), kValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      previous_.emplace(size);
      ASSERT_EQ(RegQueryValueExW(key_.get(), kValue, nullptr, &type, previous_->data(), &size), ERROR_SUCCESS);
    }
  }
  void TearDown() override {
    if (!key_) return;
    if (previous_) {
      RegSetValueExW(key_.get(), kValue, 0, REG_BINARY, previous_->data(), static_cast<DWORD>(previous_->size()));
    } else {
      RegDeleteValueW(key_.get(), kValue);
    }
  }

  ::testing::AssertionResult Seed(DWORD flags, std::string_view proxy, std::string_view bypass,
                                  std::string_view script) {
    std::vector<BYTE> data;
    auto dword = [&data](DWORD value) {
      const auto* bytes = reinterpret_cast<const BYTE*>(&value);
      data.insert(data.end(), bytes, bytes + sizeof(value));
    };
    auto text = [&](std::string_view value) {
      dword(static_cast<DWORD>(value.size()));
      data.insert(data.end(), value.begin(), value.end());
    };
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
  std::optional<std::vector<BYTE>> previous_;
};

TEST_F(SeededUserSettings, WinHttpFillsTheRecordAndItIsReleased) {
  constexpr DWORD kProxy = 2;
  constexpr DWORD kScript = 4;
  ASSERT_TRUE(Seed(kProxy | kScript, "http=a:80;https=b:443;c:8080", "<local>;*.example", "http://127.0.0.1:1/p.pac"));
  auto config = QueryUserProxyConfig();
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ((*config)->fAutoDetect, FALSE);
  EXPECT_EQ(TextOf((*config)->lpszProxy), "http=a:80;https=b:443;c:8080");
  EXPECT_EQ(TextOf((*config)->lpszProxyBypass), "<local>;*.example");
  EXPECT_EQ(TextOf((*config)->lpszAutoConfigUrl), "http://127.0.0.1:1/p.pac");
  EXPECT_TRUE(config->Release().has_value());
}

}  // namespace
}  // namespace korvex::proxy
