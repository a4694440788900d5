#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/handles_windows.h"
#include "base/unicode_windows.h"
#include "net/proxy/proxy_setting.h"
#include "registry/registry.h"
#include "support/registry_sandbox.h"

namespace korvex::proxy {
namespace {

constexpr std::uint32_t kKeyWow64_64Key = 0x0100;

// The value lands where 32-bit programs see it, not in the 64-bit view.
TEST(ProxyStoreWindows, WritesThe32BitView) {
  testing::RegistrySandbox sandbox;
  ASSERT_TRUE(StoreProxySetting("http://127.0.0.1:3128"));
  auto native = registry::GetString(kProxyKey, "URL", kKeyWow64_64Key);
  ASSERT_FALSE(native);
  EXPECT_TRUE(native.error().Is(kErrorFileNotFound));
  auto redirected = registry::GetString("SOFTWARE\\WOW6432Node\\Korvex\\Proxy", "URL", kKeyWow64_64Key);
  ASSERT_TRUE(redirected) << redirected.error().message();
  EXPECT_EQ(redirected->size(), 64u);  // 21 bytes: two blocks
}

// The DACL of a key in the 32-bit view, as read back from the registry:
// "P" when protected, then each entry as (type;flags;mask;SID), e.g.
// "P(A;CI;0xf003f;S-1-5-18)"; or what went wrong.
std::string DescribeDacl(std::string_view keyPath) {
  UniqueHkey key;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, Widen(keyPath).c_str(), 0, READ_CONTROL | KEY_WOW64_32KEY,
                             key.put());
  if (rc != ERROR_SUCCESS) return "open failed: " + std::to_string(rc);
  DWORD size = 0;
  rc = RegGetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, nullptr, &size);
  if (rc != ERROR_INSUFFICIENT_BUFFER) return "size query gave " + std::to_string(rc);
  std::vector<ULONGLONG> buffer(size / sizeof(ULONGLONG) + 1);  // aligned for the descriptor
  const PSECURITY_DESCRIPTOR descriptor = buffer.data();
  rc = RegGetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, descriptor, &size);
  if (rc != ERROR_SUCCESS) return "RegGetKeySecurity failed: " + std::to_string(rc);

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision) ||
      !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
    return "unreadable descriptor: " + std::to_string(GetLastError());
  }
  std::string text = (control & SE_DACL_PROTECTED) != 0 ? "P" : "";
  if (!present) return text + "no DACL";
  if (dacl == nullptr) return text + "NULL DACL";
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return text + "unreadable entry " + std::to_string(i);
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) {
      text += "(type " + std::to_string(header->AceType) + ")";
      continue;
    }
    // Allowed and denied entries share one layout.
    auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    text += header->AceType == ACCESS_ALLOWED_ACE_TYPE ? "(A;" : "(D;";
    const struct {
      BYTE bit;
      const char* name;
    } flags[] = {{OBJECT_INHERIT_ACE, "OI"},
                 {CONTAINER_INHERIT_ACE, "CI"},
                 {NO_PROPAGATE_INHERIT_ACE, "NP"},
                 {INHERIT_ONLY_ACE, "IO"},
                 {INHERITED_ACE, "ID"}};
    BYTE rest = header->AceFlags;
    for (const auto& flag : flags) {
      if ((rest & flag.bit) != 0) text += flag.name;
      rest = static_cast<BYTE>(rest & ~flag.bit);
    }
    if (rest != 0) text += "+" + std::to_string(rest);
    char mask[16];
    std::snprintf(mask, sizeof mask, ";0x%lx;", static_cast<unsigned long>(entry->Mask));
    text += mask;
    wchar_t* sid = nullptr;
    if (!ConvertSidToStringSidW(&entry->SidStart, &sid)) return text + "unreadable SID)";
    const UniqueLocalMemory sidOwner(sid);
    text += Narrow(sid) + ")";
  }
  return text;
}

// Protected, full access (KEY_ALL_ACCESS) for LocalSystem and
// BUILTIN\Administrators passed on to subkeys, nobody else.
constexpr std::string_view kPrivateDacl = "P(A;CI;0xf003f;S-1-5-18)(A;CI;0xf003f;S-1-5-32-544)";

// The stored proxy may carry a password: its key is readable by SYSTEM and
// Administrators only, whether StoreProxySetting creates it or finds it made
// with default security by an older version.
TEST(ProxyStoreWindows, KeyIsReadableBySystemAndAdministratorsOnly) {
  const struct {
    const char* name;
    bool existing;
  } cases[] = {{"new key", false}, {"key made with default security", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RegistrySandbox sandbox;
    if (c.existing) {
      ASSERT_TRUE(sandbox.SetString(kProxyKey, "URL", ""));
      const std::string before = DescribeDacl(kProxyKey);
      EXPECT_TRUE(before.starts_with("(")) << "expected an unprotected DACL, got " << before;
    }
    ASSERT_TRUE(StoreProxySetting("http://user:Sup3rSecretPw@127.0.0.1:3128"));
    EXPECT_EQ(DescribeDacl(kProxyKey), kPrivateDacl);
    EXPECT_EQ(StoredProxyUrl(), "http://user:Sup3rSecretPw@127.0.0.1:3128");
  }
}

}  // namespace
}  // namespace korvex::proxy
