/*
 * Builds a security descriptor from an SDDL string, takes the access list out of it and sets that
 * list on the path.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "base/unicode_windows.h"
#include "support/open_access.h"

namespace korvex::testing {

Status OpenToEveryone(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)(A;OICI;FA;;;SY)", SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return Fail(Error::System(GetLastError()));
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  (void)GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  // A mutable copy, because SetNamedSecurityInfoW takes a non-const name.
  std::wstring wide = Widen(path);
  const DWORD set = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                          dacl, nullptr);
  // `dacl` points into the descriptor, so this must follow the call that uses it.
  LocalFree(descriptor);
  if (set != ERROR_SUCCESS) return Fail(Error::Wrap("setting the access of " + path, Error::System(set)));
  return {};
}

}  // namespace korvex::testing
