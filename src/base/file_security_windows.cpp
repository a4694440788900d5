#include "base/file_security_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include "base/handles_windows.h"
#include "base/unicode_windows.h"

namespace korvex {
namespace {

// Built once and never freed: every file the process makes uses it.
struct Built {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = ERROR_SUCCESS;
};

Built Build(const wchar_t* sddl) {
  Built built;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &built.descriptor, nullptr)) {
    built.error = GetLastError();
  }
  return built;
}

}  // namespace

Result<PSECURITY_DESCRIPTOR> FileSecurity(FileAccess access) {
  static const Built kPrivate = Build(kPrivateFileSddl);
  static const Built kReadable = Build(kReadableByAllFileSddl);
  const Built& built = access == FileAccess::kPrivate ? kPrivate : kReadable;
  if (built.descriptor == nullptr) {
    return Fail(Error::Wrap("cannot build the access list of new files", Error::System(built.error)));
  }
  return built.descriptor;
}

Status SetFileAccess(const std::string& path, FileAccess access) {
  Result<PSECURITY_DESCRIPTOR> descriptor = FileSecurity(access);
  if (!descriptor) return Fail(descriptor.error());
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(*descriptor, &present, &dacl, &defaulted)) {
    return Fail(Error::Wrap("setting the access of " + path, Error::System(GetLastError())));
  }
  // A handle of its own, for the list alone: the caller's may lack WRITE_DAC.
  UniqueHandleW file(CreateFileW(Widen(path).c_str(), READ_CONTROL | WRITE_DAC,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    return Fail(Error::Wrap("setting the access of " + path, Error::System(GetLastError())));
  }
  const DWORD set = SetSecurityInfo(file.get(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, dacl, nullptr);
  if (set != ERROR_SUCCESS) return Fail(Error::Wrap("setting the access of " + path, Error::System(set)));
  return {};
}

}  // namespace korvex
