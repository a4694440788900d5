#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <optional>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/unicode_windows.h"
#include "base/wine_windows.h"
#include "install/install_guard.h"
#include "install/install_guard_walk.h"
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

// How a refusal names what it refuses.
enum class Kind { kPlain, kLink };

// CheckAccessList, leaving out the entries of `tolerated` (none when null).
Status CheckAccessListBut(const std::string& path, PSID owner, PACL dacl, ACCESS_MASK rights, PSID tolerated,
                          Kind kind = Kind::kPlain) {
  const bool link = kind == Kind::kLink;
  // The owner may always change the access list.
  if (owner == nullptr) return Fail(path + " has no owner to check");
  if (!Trusted(owner)) {
    return Fail(path + (link ? " is a link owned by " : " can be written by its owner ") + AccountName(owner));
  }
  if (dacl == nullptr) {
    return Fail(path + (link ? " is a link that can be changed by Everyone (it has no access list)"
                             : " can be written by Everyone (it has no access list)"));
  }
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
    if ((mask & rights) != 0 && !Trusted(sid)) {
      return Fail(path + (link ? " is a link that can be changed by " : " can be written by ") + AccountName(sid));
    }
  }
  return {};
}

}  // namespace

Status CheckAccessList(const std::string& path, PSID owner, PACL dacl, ACCESS_MASK rights) {
  return CheckAccessListBut(path, owner, dacl, rights, nullptr);
}

Status CheckLinkAccessList(const std::string& path, PSID owner, PACL dacl) {
  return CheckAccessListBut(path, owner, dacl, kLinkRights, nullptr, Kind::kLink);
}

namespace {

// Wine shows the host's whole file system as the drive Z:, and a Unix
// directory open to all as Everyone's, sticky or not: it cannot show the
// sticky bit that keeps a directory like /tmp safe for what lies below it,
// nor the owner of a link. So under Wine alone, and only on that drive, an
// Everyone entry of a directory above the one checked, and a link, are left
// to the Unix rule they stand for. Never on Windows.
bool WineHostDrive(const std::string& path) {
  return RunningUnderWine() && path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':';
}

HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// The owner and access list of what the handle reaches, then the rule.
Status CheckHandle(const std::string& path, HANDLE handle, ACCESS_MASK rights, bool ancestor, Kind kind) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &owner, nullptr, &dacl, nullptr, &descriptor);
  if (read != ERROR_SUCCESS) return Fail(Error::Wrap("cannot read who may write " + path, Error::System(read)));
  std::unique_ptr<void, LocalFreeDeleter> owned(descriptor);
  std::array<BYTE, SECURITY_MAX_SID_SIZE> everyone{};
  PSID tolerated = nullptr;
  if (ancestor && WineHostDrive(path)) {
    auto size = static_cast<DWORD>(everyone.size());
    if (CreateWellKnownSid(WinWorldSid, nullptr, everyone.data(), &size)) tolerated = everyone.data();
  }
  return CheckAccessListBut(path, owner, dacl, rights, tolerated, kind);
}

DWORD AttributesOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(handle, &info) ? info.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
}

bool IsMissing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// "\\?\C:\x" -> "C:\x", "\\?\UNC\host\share" -> "\\host\share".
std::wstring WithoutPrefix(const std::wstring& path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
  if (path.starts_with(L"\\\\?\\")) return path.substr(4);
  return path;
}

}  // namespace

Status CheckWritableOnlyBySystem(const std::string& path) {
  HANDLE file = CreateFileW(Widen(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return Fail(Error::Wrap("cannot read who may write " + path, Error::System(GetLastError())));
  }
  const NativeFile held(reinterpret_cast<std::intptr_t>(file));
  return CheckHandle(path, file, kWriteRights, /*ancestor=*/false, Kind::kPlain);
}

namespace walk {

Result<Place> Locate(const std::string& path) {
  const std::wstring wide = Widen(path);
  const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return Fail(Error::Wrap("cannot resolve " + path, Error::System(GetLastError())));
  std::wstring full(size, L'\0');
  const DWORD written = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (written == 0 || written >= size) return Fail(Error::Wrap("cannot resolve " + path, Error::System(GetLastError())));
  full.resize(written);
  full = WithoutPrefix(full);
  // The root by the text alone, from the drive or share down: a volume
  // mounted in a folder is walked through that folder, never taken as a
  // root of its own.
  std::size_t rest = 0;
  if (full.size() >= 3 && ((full[0] >= L'A' && full[0] <= L'Z') || (full[0] >= L'a' && full[0] <= L'z')) && full[1] == L':' && full[2] == L'\\') {
    rest = 3;
  } else if (full.starts_with(L"\\\\") && !full.starts_with(L"\\\\.\\")) {
    const std::size_t host_end = full.find(L'\\', 2);
    const std::size_t share_end = host_end == std::wstring::npos ? host_end : full.find(L'\\', host_end + 1);
    if (host_end == std::wstring::npos || host_end == 2 || share_end == host_end + 1) {
      return Fail("cannot find the volume of " + path);
    }
    rest = share_end == std::wstring::npos ? full.size() : share_end + 1;
  } else {
    return Fail("cannot find the volume of " + path);
  }
  std::wstring root = full.substr(0, rest);
  if (!root.ends_with(L'\\')) root += L'\\';
  Place place{Narrow(root), {}};
  for (std::size_t at = rest; at < full.size();) {
    const std::size_t separator = full.find(L'\\', at);
    const std::size_t end = separator == std::wstring::npos ? full.size() : separator;
    if (end > at) place.names.push_back(Narrow(full.substr(at, end - at)));
    at = end + 1;
  }
  return place;
}

std::string Below(const std::string& dir, const std::string& name) {
  return dir.ends_with('\\') ? dir + name : dir + "\\" + name;
}

Result<Entry> Open(const std::string& path, std::intptr_t /*parent*/, const std::string& /*name*/, Role role) {
  // Read access puts the handle among those whose sharing counts (one for
  // attributes alone would not); without delete sharing no one can rename,
  // replace or delete the entry while it is held. A directory shares
  // writing, so that files inside it can still be renamed (a rename opens
  // the directory it lands in for writing); what runs shares only reading.
  const bool program = role == Role::kProgram;
  const DWORD access = program ? GENERIC_READ : FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL;
  const DWORD share = program ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE file = CreateFileW(Widen(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (IsMissing(code)) return Entry{.missing = true};
    return Fail(Error::Wrap((program ? "cannot hold " + path + " while it runs" : "cannot read who may write " + path),
                            Error::System(code)));
  }
  Entry entry{.handle = NativeFile(reinterpret_cast<std::intptr_t>(file))};
  const DWORD attributes = AttributesOf(file);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return Fail(Error::Wrap("cannot read who may write " + path, Error::System(GetLastError())));
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // Only a name surrogate (junction, mount point, symbolic link) leads
    // elsewhere; others (a compressed or deduplicated file) are the file.
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) {
      return Fail(Error::Wrap("cannot read who may write " + path, Error::System(GetLastError())));
    }
    entry.link = IsReparseTagNameSurrogate(tag.ReparseTag);
  } else {
    // Wine opens through a link whatever the flags say, though its path
    // still shows it; Windows does so only when the entry was swapped
    // between the two looks. Either way what is held is not the link.
    const DWORD seen = GetFileAttributesW(Widen(path).c_str());
    entry.link = seen != INVALID_FILE_ATTRIBUTES && (seen & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  }
  return entry;
}

Status Judge(const std::string& path, std::intptr_t handle, Role role) {
  const bool ancestor = role == Role::kAncestor;
  return CheckHandle(path, AsHandle(handle), ancestor ? kAncestorRights : kWriteRights, ancestor, Kind::kPlain);
}

Status JudgeLink(const std::string& path, std::intptr_t handle) {
  const DWORD attributes = AttributesOf(AsHandle(handle));
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    // The handle reached where the link leads (Wine), so the link's own
    // owner and access list are out of reach.
    if (WineHostDrive(path)) return {};
    return Fail(path + " is a link whose own owner and access list cannot be read");
  }
  return CheckHandle(path, AsHandle(handle), kLinkRights, /*ancestor=*/false, Kind::kLink);
}

Result<std::optional<Place>> Target(const std::string& path, std::intptr_t /*handle*/) {
  // The link was judged trusted: only the system's accounts can change
  // where it leads between that look and this one.
  HANDLE file = CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (IsMissing(code)) return std::optional<Place>();
    return Fail(Error::Wrap("cannot tell where the link " + path + " leads", Error::System(code)));
  }
  const NativeFile held(reinterpret_cast<std::intptr_t>(file));
  std::wstring final(MAX_PATH, L'\0');
  DWORD length = GetFinalPathNameByHandleW(file, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
  if (length >= final.size()) {
    final.resize(length + 1);
    length = GetFinalPathNameByHandleW(file, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
  }
  if (length == 0 || length >= final.size()) {
    return Fail(Error::Wrap("cannot tell where the link " + path + " leads", Error::System(GetLastError())));
  }
  final.resize(length);
  auto place = Locate(Narrow(WithoutPrefix(final)));
  if (!place) return Fail(place.error());
  return std::optional<Place>(std::move(*place));
}

}  // namespace walk
}  // namespace korvex::install
