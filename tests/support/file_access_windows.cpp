#include "support/file_access_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include "base/handles_windows.h"
#include "base/unicode_windows.h"
#include "base/wine_windows.h"

namespace korvex::testing {
namespace {

struct Security {
  UniqueLocalMemory memory;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
};

Result<Security> Read(const std::string& path) {
  UniqueHandleW file(CreateFileW(Widen(path).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return Fail(Error::Wrap("open " + path, Error::System(GetLastError())));
  Security security;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = GetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    &security.owner, nullptr, &security.dacl, nullptr, &descriptor);
  if (got != ERROR_SUCCESS) return Fail(Error::Wrap("the security of " + path, Error::System(got)));
  security.memory.reset(descriptor);
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(descriptor, &security.control, &revision)) {
    return Fail(Error::System(GetLastError()));
  }
  return security;
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  return CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer);
}

std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  UniqueLocalMemory owned(text);
  return Narrow(text);
}

}  // namespace

Result<std::vector<AllowedAccess>> OthersAllowed(const std::string& path) {
  Result<Security> security = Read(path);
  if (!security) return Fail(security.error());
  std::vector<AllowedAccess> others;
  if (security->dacl == nullptr) return std::vector<AllowedAccess>{{"(no access list: everyone)", GENERIC_ALL}};
  for (DWORD i = 0; i < security->dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(security->dacl, i, &ace)) return Fail(Error::System(GetLastError()));
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (IsWellKnown(sid, WinLocalSystemSid) || IsWellKnown(sid, WinBuiltinAdministratorsSid)) continue;
    if (RunningUnderWine() && security->owner != nullptr && EqualSid(sid, security->owner)) continue;
    others.push_back(AllowedAccess{SidText(sid), allowed->Mask});
  }
  return others;
}

Result<bool> AccessListProtected(const std::string& path) {
  Result<Security> security = Read(path);
  if (!security) return Fail(security.error());
  return (security->control & SE_DACL_PROTECTED) != 0;
}

}  // namespace korvex::testing
