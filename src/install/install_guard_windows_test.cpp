/*
 * Runs CheckAccessList on owners and access lists made in memory, so no file's real security is
 * read and "C:\x" serves as a name in messages. One test parses SDDL text and checks each row
 * against the rights for an ancestor or for the install directory itself. The other assembles a
 * list by hand, with an entry type the rule refuses to interpret.
 */
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstddef>

#include "install/install_guard.h"
#include "install/install_guard_windows.h"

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

}  // namespace
}  // namespace korvex::install
