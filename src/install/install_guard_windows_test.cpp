#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/file_io.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unicode_windows.h"
#include "base/wine_windows.h"
#include "install/install_guard.h"
#include "install/install_guard_windows.h"
#include "support/links.h"
#include "support/open_access.h"
#include "support/temp_dir.h"

namespace korvex::install {
namespace {

// The rule on access lists as Windows keeps them. Wine keeps none (it
// derives one from the Unix mode), so they are built here from SDDL and
// handed to the rule itself.
TEST(InstallGuardWindows, AccessListsAsWindowsKeepsThem) {
  // Authenticated users hold 0x4, adding folders, on the root itself; their wider entry is marked
  // IO and skipped. 0x4 is in kWriteRights but not in kAncestorRights, so this one list passes as
  // an ancestor and fails as the install directory.
  constexpr char kWindowsRoot[] = "O:SYD:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)"
                                  "(A;OICIIO;SDGXGWGR;;;AU)(A;;0x4;;;AU)";
  // The TrustedInstaller SID owns it and counts as a system account; CREATOR OWNER's GA is
  // inherit-only and so ignored.
  constexpr char kProgramFiles[] = "O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
                                   "D:(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
                                   "(A;CIIO;GA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
                                   "(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)"
                                   "(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)";
  struct Case {
    const char* what;
    const char* sddl;
    // Picks kAncestorRights over kWriteRights. GW maps to FILE_GENERIC_WRITE, which can add and
    // write but holds no delete bit: accepted with true, refused with false.
    bool as_ancestor;
    const char* refusal;  // nullptr: guarded
  } cases[] = {
      {"a volume's root, which users may add to", kWindowsRoot, true, nullptr},
      {"the same as the install directory itself", kWindowsRoot, false, "can be written by"},
      {"Program Files", kProgramFiles, true, nullptr},
      {"what the updater makes", "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", false, nullptr},
      {"users may add folders and files", "O:SYD:(A;;FA;;;SY)(A;;0x6;;;BU)", true, nullptr},
      {"users may write, generically", "O:SYD:(A;;FA;;;SY)(A;;GW;;;BU)", true, nullptr},
      {"users may write into the directory itself", "O:SYD:(A;;FA;;;SY)(A;;GW;;;BU)", false, "can be written by"},
      {"users may delete in it", "O:SYD:(A;;FA;;;SY)(A;;0x40;;;BU)", true, "can be written by"},
      {"users may rename it away", "O:SYD:(A;;FA;;;SY)(A;;SD;;;BU)", true, "can be written by"},
      {"users may change its access", "O:SYD:(A;;FA;;;SY)(A;;WD;;;BU)", true, "can be written by"},
      {"users may take it", "O:SYD:(A;;FA;;;SY)(A;;WO;;;BU)", true, "can be written by"},
      {"users have it all, generically", "O:SYD:(A;;FA;;;SY)(A;;GA;;;BU)", true, "can be written by"},
      {"a user owns it", "O:BUD:(A;;FA;;;SY)", true, "can be written by its owner"},
      {"everything is handed down only", "O:SYD:(A;;FA;;;SY)(A;OICIIO;GA;;;BU)", false, nullptr},
      {"a denial grants nothing", "O:SYD:(D;;FA;;;BU)(A;;FA;;;SY)", false, nullptr},
      {"no access list at all", "O:SY", true, "can be written by Everyone (it has no access list)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(c.sddl, SDDL_REVISION_1, &descriptor, nullptr))
        << GetLastError();
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor, &owner, &defaulted));
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    // A string without a D: part leaves present false; the null list passed then means access for
    // everyone, not an empty list.
    auto checked = CheckAccessList("C:\\x", owner, present ? dacl : nullptr, c.as_ancestor ? kAncestorRights : kWriteRights);
    // owner and dacl point into the descriptor, so it is freed after the check, yet before the
    // assertions below that may leave the test.
    LocalFree(descriptor);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      // Matches a substring, as the account name that may follow is looked up on the machine and
      // differs by system language.
      EXPECT_NE(checked.error().message().find(c.refusal), std::string::npos) << checked.error().message();
      EXPECT_TRUE(checked.error().message().starts_with("C:\\x ")) << checked.error().message();
    }
  }
}

// An allowing entry whose grant the check does not read (here an object
// entry, which Wine's SDDL reader does not take) refuses the path.
TEST(InstallGuardWindows, AnAllowingEntryOfAKindNotCheckedIsRefused) {
  PSID system = nullptr;
  PSID users = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidA("SY", &system));
  ASSERT_TRUE(ConvertStringSidToSidA("BU", &users));
  alignas(DWORD) BYTE buffer[512];
  auto* acl = reinterpret_cast<PACL>(buffer);
  ASSERT_TRUE(InitializeAcl(acl, sizeof buffer, ACL_REVISION_DS));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION_DS, FILE_ALL_ACCESS, system));
  // Built by hand, as Wine lacks AddAccessAllowedObjectAce: no object
  // types, so the SID follows the flags.
  alignas(DWORD) BYTE entry[128] = {};
  auto* object = reinterpret_cast<ACCESS_ALLOWED_OBJECT_ACE*>(entry);
  // The SID starts where ObjectType would: 4 bytes each of header, mask and flags put it at 12.
  // The Users SID takes 16 bytes, so the entry is 28 long.
  const DWORD sid_offset = offsetof(ACCESS_ALLOWED_OBJECT_ACE, ObjectType);
  const DWORD size = sid_offset + GetLengthSid(users);
  object->Header = {ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, static_cast<WORD>(size)};
  // Reading is in neither set of rights, so the refusal comes from the entry's type, not its mask.
  object->Mask = FILE_GENERIC_READ;
  object->Flags = 0;
  ASSERT_TRUE(CopySid(GetLengthSid(users), entry + sid_offset, users));
  ASSERT_TRUE(AddAce(acl, ACL_REVISION_DS, MAXDWORD, entry, size)) << GetLastError();
  auto checked = CheckAccessList("C:\\x", system, acl, kAncestorRights);
  LocalFree(users);
  LocalFree(system);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "C:\\x has an access entry of a kind that is not checked (type 5)");
}

// A junction or link on the way, as Windows keeps them: its owner must be a
// system account and no one else may replace it or point it elsewhere.
TEST(InstallGuardWindows, ALinksOwnAccessListAsWindowsKeepsIt) {
  struct Case {
    const char* what;
    const char* sddl;
    const char* refusal;  // nullptr: trusted
  } cases[] = {
      {"a system junction (Documents and Settings)", "O:SYD:(D;;CC;;;WD)(A;;0x1200a9;;;WD)(A;;FA;;;SY)(A;;FA;;;BA)",
       nullptr},
      {"one an administrator made", "O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;GA;;;CO)", nullptr},
      {"a user made it", "O:BUD:(A;;FA;;;SY)(A;;FA;;;BA)", "C:\\x is a link owned by "},
      {"users may rewrite where it leads", "O:SYD:(A;;FA;;;SY)(A;;0x2;;;BU)", "C:\\x is a link that can be changed by "},
      {"users may write its attributes", "O:SYD:(A;;FA;;;SY)(A;;0x100;;;BU)", "C:\\x is a link that can be changed by "},
      {"users may delete it", "O:SYD:(A;;FA;;;SY)(A;;SD;;;BU)", "C:\\x is a link that can be changed by "},
      {"no access list at all", "O:SY", "C:\\x is a link that can be changed by Everyone (it has no access list)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(c.sddl, SDDL_REVISION_1, &descriptor, nullptr))
        << GetLastError();
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor, &owner, &defaulted));
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    auto checked = CheckLinkAccessList("C:\\x", owner, present ? dacl : nullptr);
    LocalFree(descriptor);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_TRUE(checked.error().message().starts_with(c.refusal)) << checked.error().message();
    }
  }
}

// While a guarded path is held, neither the install directory nor a
// directory above it can be renamed away (and another put in its place),
// nor the program replaced; the updater's own renames inside the directory
// still work. Dropped, the hold leaves all as it was.
TEST(InstallGuardWindows, AHeldPathCannotBeSwappedButWhatTheDirectoryHoldsCanBeRenamed) {
  korvex::testing::TempDir temp;
  const std::string parent = temp.Join("parent");
  const std::string dir = JoinPath({parent, "Korvex"});
  const std::string program = JoinPath({dir, "ko-service.exe"});
  ASSERT_TRUE(MakeDirectories(dir));
  ASSERT_TRUE(korvex::testing::WriteWholeFile(program, "MZ"));
  ASSERT_TRUE(korvex::testing::WriteWholeFile(JoinPath({dir, "staged"}), "new"));
  auto move = [](const std::string& from, const std::string& to, DWORD flags = 0) -> DWORD {
    return MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), flags) ? ERROR_SUCCESS : GetLastError();
  };
  {
    auto held = GuardedProgram::Hold(dir, program);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(move(dir, JoinPath({parent, "Elsewhere"})), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(move(parent, temp.Join("elsewhere")), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_NE(move(JoinPath({dir, "staged"}), program, MOVEFILE_REPLACE_EXISTING), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(move(JoinPath({dir, "staged"}), JoinPath({dir, "staged.bak"})), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(move(JoinPath({dir, "staged.bak"}), JoinPath({dir, "staged"})), static_cast<DWORD>(ERROR_SUCCESS));
  }
  EXPECT_EQ(move(dir, JoinPath({parent, "Elsewhere"})), static_cast<DWORD>(ERROR_SUCCESS));
}

// What Wine shows of a link in its drives: the path says it is one, but
// Wine opens through it whatever the flags ask, so neither its owner nor
// its access list can be read. On its own drive C: the guard refuses every
// such link (a user's as much as root's); on Z:, the host's file system,
// it is left to the host's rule and judged by where it leads, as a sticky
// parent there is.
TEST(InstallGuardWindows, UnderWineALinkIsSeenOnlyByItsPath) {
  if (!RunningUnderWine()) GTEST_SKIP() << "Wine's behaviour";
  using korvex::testing::LinkOwner;
  using korvex::testing::ScopedLink;
  korvex::testing::TempDir temp;
  ASSERT_EQ(temp.path().substr(0, 2), "C:");
  const std::string real = temp.Join("real");
  ASSERT_TRUE(MakeDirectories(JoinPath({real, "Korvex"})));
  const std::string link = temp.Join("link");
  const ScopedLink made(real, link, LinkOwner::kSystem);
  ASSERT_TRUE(made.Made());

  const DWORD by_path = GetFileAttributesW(Widen(link).c_str());
  ASSERT_NE(by_path, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(by_path & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  HANDLE opened = CreateFileW(Widen(link).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(opened, INVALID_HANDLE_VALUE) << GetLastError();
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(opened, &info));
  CloseHandle(opened);
  EXPECT_EQ(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u) << "Wine now opens a link as itself";

  const std::string dir = JoinPath({link, "Korvex"});
  auto refused = CheckGuarded(dir, JoinPath({dir, "ko-service.exe"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), link + " is a link whose own owner and access list cannot be read");

  // The same on the host's drive, in a directory of /tmp.
  const std::string host = "Z:\\tmp\\" + SplitPath(temp.path()).second;
  ASSERT_TRUE(MakeDirectories(JoinPath({host, "real", "Korvex"})));
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(std::filesystem::path(Widen(path)), ignored);
    }
  } cleanup{host};
  const std::string host_link = JoinPath({host, "link"});
  const ScopedLink host_made(JoinPath({host, "real"}), host_link, LinkOwner::kSystem);
  ASSERT_TRUE(host_made.Made());
  const std::string host_dir = JoinPath({host_link, "Korvex"});
  auto followed = CheckGuarded(host_dir, JoinPath({host_dir, "ko-service.exe"}));
  EXPECT_TRUE(followed) << followed.error().message();
  const std::string host_real = JoinPath({host, "real", "Korvex"});
  ASSERT_TRUE(korvex::testing::OpenToEveryone(host_real));
  auto led = CheckGuarded(host_dir, JoinPath({host_dir, "ko-service.exe"}));
  ASSERT_FALSE(led);
  EXPECT_EQ(AsciiLower(led.error().message()), AsciiLower(host_real + " can be written by everyone"));
}

}  // namespace
}  // namespace korvex::install
