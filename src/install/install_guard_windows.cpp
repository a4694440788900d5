#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/unicode_windows.h"
#include "base/wine_windows.h"
#include "install/install_guard.h"
#include "install/install_guard_windows.h"

namespace korvex::install {
namespace {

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

namespace {

// CheckAccessList, leaving out the entries of `tolerated` (none when null).
Status CheckAccessListBut(const std::string& path, PSID owner, PACL dacl, ACCESS_MASK rights, PSID tolerated) {
  // The owner may always change the access list.
  if (owner == nullptr) return Fail(path + " has no owner to check");
  if (!Trusted(owner)) return Fail(path + " can be written by its owner " + AccountName(owner));
  if (dacl == nullptr) return Fail(path + " can be written by Everyone (it has no access list)");
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) return Fail(path + " has an access list that cannot be read");
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Entries only handed down to what the directory will hold do not
    // apply to it.
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    switch (header->AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        continue;  // denials only take rights away
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
        break;  // the callback form starts alike
      default:
        // An allowing entry whose grant this check cannot read (object
        // entries, compound ones, types to come) may grant anything.
        return Fail(path + " has an access entry of a kind that is not checked (type " +
                    std::to_string(header->AceType) + ")");
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    ACCESS_MASK mask = allowed->Mask;
    MapGenericMask(&mask, &mapping);
    PSID sid = &allowed->SidStart;
    if (tolerated != nullptr && EqualSid(sid, tolerated)) continue;
    if ((mask & rights) != 0 && !Trusted(sid)) return Fail(path + " can be written by " + AccountName(sid));
  }
  return {};
}

}  // namespace

Status CheckAccessList(const std::string& path, PSID owner, PACL dacl, ACCESS_MASK rights) {
  return CheckAccessListBut(path, owner, dacl, rights, nullptr);
}

namespace {

// Wine shows the host's whole file system as the drive Z:, and a Unix
// directory open to all as Everyone's, sticky or not: it cannot show the
// sticky bit that keeps a directory like /tmp safe for what lies below it.
// So under Wine alone, and only for directories above the one checked on
// that drive, an Everyone entry is left to the Unix rule it stands for.
// Never on Windows.
bool WineHostDrive(const std::string& path) {
  return RunningUnderWine() && path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':';
}

// The path's owner and access list, read, then CheckAccessList; with
// `ancestor`, the rule for a directory above the one checked.
Status CheckAccess(const std::string& path, ACCESS_MASK rights, bool ancestor = false) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read = GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                           &dacl, nullptr, &descriptor);
  if (read != ERROR_SUCCESS) return Fail(Error::Wrap("cannot read who may write " + path, Error::System(read)));
  std::unique_ptr<void, LocalFreeDeleter> owned(descriptor);
  std::array<BYTE, SECURITY_MAX_SID_SIZE> everyone{};
  PSID tolerated = nullptr;
  if (ancestor && WineHostDrive(path)) {
    auto size = static_cast<DWORD>(everyone.size());
    if (CreateWellKnownSid(WinWorldSid, nullptr, everyone.data(), &size)) tolerated = everyone.data();
  }
  return CheckAccessListBut(path, owner, dacl, rights, tolerated);
}

// The full path's directories above it, nearest first, up to and including
// its volume's root ("C:\", "\\host\share\").
Result<std::vector<std::wstring>> AncestorsOf(const std::wstring& path) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return Fail(Error::Wrap("cannot resolve " + Narrow(path), Error::System(GetLastError())));
  std::wstring full(size, L'\0');
  const DWORD written = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (written == 0 || written >= size) {
    return Fail(Error::Wrap("cannot resolve " + Narrow(path), Error::System(GetLastError())));
  }
  full.resize(written);
  std::wstring root(full.size() + 2, L'\0');
  if (!GetVolumePathNameW(full.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
    return Fail(Error::Wrap("cannot find the volume of " + Narrow(full), Error::System(GetLastError())));
  }
  root.resize(wcslen(root.c_str()));
  if (root.empty() || root.back() != L'\\') root += L'\\';
  std::vector<std::wstring> ancestors;
  std::wstring at = full;
  while (at.size() > root.size() && (at.back() == L'\\' || at.back() == L'/')) at.pop_back();
  while (at.size() > root.size()) {
    const std::size_t separator = at.find_last_of(L"\\/");
    if (separator == std::wstring::npos) break;
    // The root keeps its separator: "C:\", never the drive-relative "C:".
    at = separator < root.size() ? root : at.substr(0, separator);
    ancestors.push_back(at);
  }
  return ancestors;
}

// Where an existing path leads, junctions and links resolved; empty when it
// cannot be told.
std::wstring FinalPath(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::wstring final(MAX_PATH, L'\0');
  DWORD length = GetFinalPathNameByHandleW(file, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
  if (length >= final.size()) {
    final.resize(length + 1);
    length = GetFinalPathNameByHandleW(file, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
  }
  CloseHandle(file);
  if (length == 0 || length >= final.size()) return {};
  final.resize(length);
  // "\\?\C:\x" -> "C:\x", "\\?\UNC\host\share" -> "\\host\share".
  if (final.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + final.substr(8);
  if (final.starts_with(L"\\\\?\\")) return final.substr(4);
  return final;
}

bool Exists(const std::wstring& path) {
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD code = GetLastError();
  return code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND;
}

}  // namespace

Status CheckWritableOnlyBySystem(const std::string& path) { return CheckAccess(path, kWriteRights); }

Status CheckAncestorGuarded(const std::string& path) { return CheckAccess(path, kAncestorRights, /*ancestor=*/true); }

Status CheckAncestorsGuarded(const std::string& path) {
  const std::wstring wide = Widen(path);
  std::vector<std::wstring> starts = {wide};
  // Junctions and links: the way as written and where it leads.
  for (std::wstring at = wide; !at.empty();) {
    if (Exists(at)) {
      const std::wstring final = FinalPath(at);
      if (!final.empty()) starts.push_back(final + wide.substr(at.size()));
      break;
    }
    const std::size_t separator = at.find_last_of(L"\\/");
    if (separator == std::wstring::npos) break;
    at.resize(separator);
  }
  std::vector<std::wstring> seen;
  for (const std::wstring& start : starts) {
    auto ancestors = AncestorsOf(start);
    if (!ancestors) return Fail(ancestors.error());
    for (const std::wstring& ancestor : *ancestors) {
      if (std::find_if(seen.begin(), seen.end(), [&](const std::wstring& other) {
            return CompareStringOrdinal(other.c_str(), -1, ancestor.c_str(), -1, TRUE) == CSTR_EQUAL;
          }) != seen.end()) {
        continue;
      }
      seen.push_back(ancestor);
      if (!Exists(ancestor)) continue;
      if (auto guarded = CheckAncestorGuarded(Narrow(ancestor)); !guarded) return guarded;
    }
  }
  return {};
}

Result<GuardedProgram> GuardedProgram::Hold(const std::string& dir, const std::string& program) {
  // Opened first, then checked: once it is open without write or delete
  // sharing nothing can take its place, so the file checked is the file run.
  // Starting it opens it for reading and running, which this sharing allows.
  HANDLE file = CreateFileW(Widen(program).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      return Fail(Error::Wrap("cannot hold " + program + " while it runs", Error::System(code)));
    }
  }
  NativeFile held(file == INVALID_HANDLE_VALUE ? NativeFileTraits::Invalid() : reinterpret_cast<std::intptr_t>(file));
  if (auto guarded = CheckGuarded(dir, program); !guarded) return Fail(guarded.error());
  return GuardedProgram(std::move(held));
}

}  // namespace korvex::install
