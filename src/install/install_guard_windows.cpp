#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <array>
#include <memory>
#include <string>

#include "base/unicode_windows.h"
#include "base/wine_windows.h"
#include "install/install_guard.h"

namespace korvex::install {
namespace {

// Rights that let their holder put other code in place: write or add to a
// file or directory, delete it or what it holds, or take over its access.
constexpr ACCESS_MASK kReplaceRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;

// The TrustedInstaller service's SID: NT SERVICE\TrustedInstaller.
constexpr wchar_t kTrustedInstaller[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

struct LocalFreeDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};

// The account the process runs as. Wine keeps no access lists: it derives
// them from the Unix mode, reporting the Unix user as owner and full-control
// holder of every file, so under Wine alone that account counts as the
// system's own.
std::unique_ptr<BYTE[]> OwnUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  auto buffer = std::make_unique<BYTE[]>(size);
  const bool read = size > 0 && GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
  CloseHandle(token);
  return read ? std::move(buffer) : nullptr;
}

bool Trusted(PSID sid) {
  if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return true;
  static const std::unique_ptr<void, LocalFreeDeleter> installer = [] {
    PSID made = nullptr;
    return std::unique_ptr<void, LocalFreeDeleter>(ConvertStringSidToSidW(kTrustedInstaller, &made) ? made : nullptr);
  }();
  if (installer && EqualSid(sid, installer.get())) return true;
  if (RunningUnderWine()) {
    static const std::unique_ptr<BYTE[]> own = OwnUser();
    if (own && EqualSid(sid, reinterpret_cast<TOKEN_USER*>(own.get())->User.Sid)) return true;
  }
  return false;
}

// "DOMAIN\name", else the SID's text.
std::string AccountName(PSID sid) {
  std::array<wchar_t, 256> name{};
  std::array<wchar_t, 256> domain{};
  auto name_size = static_cast<DWORD>(name.size());
  auto domain_size = static_cast<DWORD>(domain.size());
  SID_NAME_USE use{};
  if (LookupAccountSidW(nullptr, sid, name.data(), &name_size, domain.data(), &domain_size, &use)) {
    const std::string account = Narrow(name.data());
    return domain[0] == L'\0' ? account : Narrow(domain.data()) + "\\" + account;
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::unique_ptr<void, LocalFreeDeleter> owned(text);
  return Narrow(text);
}

}  // namespace

Status CheckWritableOnlyBySystem(const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read = GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                           &dacl, nullptr, &descriptor);
  if (read != ERROR_SUCCESS) return Fail(Error::Wrap("cannot read who may write " + path, Error::System(read)));
  std::unique_ptr<void, LocalFreeDeleter> owned(descriptor);

  // The owner may always change the access list.
  if (owner != nullptr && !Trusted(owner)) return Fail(path + " can be written by its owner " + AccountName(owner));
  if (dacl == nullptr) return Fail(path + " can be written by Everyone (it has no access list)");
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Entries only handed down to what the directory will hold do not
    // apply to it; denials only take rights away.
    const bool allows = header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
    if (!allows || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);  // the callback form starts alike
    ACCESS_MASK mask = allowed->Mask;
    MapGenericMask(&mask, &mapping);
    PSID sid = &allowed->SidStart;
    if ((mask & kReplaceRights) != 0 && !Trusted(sid)) return Fail(path + " can be written by " + AccountName(sid));
  }
  return {};
}

}  // namespace korvex::install
