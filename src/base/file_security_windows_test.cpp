// The files the updater writes are its own and the system's: the lists as
// built, and what the made files show through GetSecurityInfo. Wine derives
// a file's list from its Unix mode (the owner, SYSTEM, and Everyone for the
// mode's other bits), and sets the mode from the list a file is made with:
// a file made private shows no entry for Everyone there either.
#include "base/file_security_windows.h"

#include <filesystem>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "base/path.h"
#include "base/staged_file.h"
#include "base/utf8_path.h"
#include "base/wine_windows.h"
#include "support/file_access_windows.h"
#include "support/open_access.h"
#include "support/temp_dir.h"

namespace korvex {
namespace {

using testing::OthersAllowed;
using testing::TempDir;

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  return CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer);
}

TEST(FileSecurityWindows, TheListsNameOnlyTheSystemsAccountsAndEveryonesReading) {
  struct Entry {
    WELL_KNOWN_SID_TYPE account;
    ACCESS_MASK mask;
  };
  const struct Case {
    FileAccess access;
    std::vector<Entry> entries;
  } cases[] = {
      {FileAccess::kPrivate, {{WinLocalSystemSid, FILE_ALL_ACCESS}, {WinBuiltinAdministratorsSid, FILE_ALL_ACCESS}}},
      {FileAccess::kReadableByAll,
       {{WinLocalSystemSid, FILE_ALL_ACCESS},
        {WinBuiltinAdministratorsSid, FILE_ALL_ACCESS},
        {WinWorldSid, FILE_GENERIC_READ}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.access));
    Result<PSECURITY_DESCRIPTOR> descriptor = FileSecurity(c.access);
    ASSERT_TRUE(descriptor) << descriptor.error().message();
    Result<PSECURITY_DESCRIPTOR> again = FileSecurity(c.access);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *descriptor) << "built once";

    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(*descriptor, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing handed down by the directory";
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(*descriptor, &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl != nullptr) << "no list would let everyone in";
    ASSERT_EQ(dacl->AceCount, c.entries.size());
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      SCOPED_TRACE(i);
      void* ace = nullptr;
      ASSERT_TRUE(GetAce(dacl, i, &ace));
      const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
      EXPECT_EQ(allowed->Header.AceFlags, 0) << "a file hands nothing down";
      EXPECT_EQ(allowed->Mask, c.entries[i].mask);
      EXPECT_TRUE(IsWellKnown(const_cast<DWORD*>(&allowed->SidStart), c.entries[i].account));
    }
  }
}

// Every way a file of the updater's comes to be: the state file, the backup
// record, backups and configuration files (a staged write beside the
// target), the agent's binary (staged in the staging folder, renamed into
// place), the logs and their compressed copies (appended, made).
TEST(FileSecurityWindows, FilesTheUpdaterMakesAreReadByNobodyElse) {
  TempDir temp;
  const std::string staging_dir = temp.Join("staging");
  std::filesystem::create_directories(PathFromUtf8(staging_dir));
  const struct Case {
    const char* what;
    std::string path;
    Status (*make)(const std::string& path, const std::string& staging_dir);
  } cases[] = {
      {"made for appending", temp.Join("log.txt"),
       [](const std::string& path, const std::string&) -> Status {
         auto file = File::Open(path, File::Mode::kAppend);
         if (!file) return Fail(file.error());
         return file->Write("entry\n");
       }},
      {"made afresh", temp.Join("log.txt.gz"),
       [](const std::string& path, const std::string&) -> Status {
         auto file = File::Open(path, File::Mode::kCreate);
         if (!file) return Fail(file.error());
         return file->Write("packed");
       }},
      {"staged beside its target", temp.Join("korvex-service-updater.state.json"),
       [](const std::string& path, const std::string&) -> Status {
         auto file = StagedFile::Create(path);
         if (!file) return Fail(file.error());
         if (Status written = file->Write("{}"); !written) return written;
         return file->Commit();
       }},
      {"staged in the staging folder", temp.Join("ko-service.exe"),
       [](const std::string& path, const std::string& staging) -> Status {
         auto file = StagedFile::Create(path, staging);
         if (!file) return Fail(file.error());
         if (Status written = file->Write("MZ"); !written) return written;
         return file->Commit();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.make(c.path, staging_dir));
    Result<std::vector<testing::AllowedAccess>> others = OthersAllowed(c.path);
    ASSERT_TRUE(others) << others.error().message();
    for (const testing::AllowedAccess& entry : *others) ADD_FAILURE() << entry.sid << " may " << std::hex << entry.mask;
    // Wine keeps no list of its own, so none is protected there.
    if (!RunningUnderWine()) EXPECT_EQ(testing::AccessListProtected(c.path), true);
  }
}

// A file an earlier version made, with the access its directory handed
// down, is the updater's alone once written again.
TEST(FileSecurityWindows, AFileMadeBeforeIsTakenBackWhenWrittenAgain) {
  if (RunningUnderWine()) GTEST_SKIP() << "Wine takes no access away from a file that has it";
  TempDir temp;
  for (const File::Mode mode : {File::Mode::kAppend, File::Mode::kCreate}) {
    const std::string path = temp.Join(mode == File::Mode::kAppend ? "log.txt" : "state.json");
    ASSERT_TRUE(testing::WriteWholeFile(path, "old"));
    ASSERT_TRUE(testing::OpenToEveryone(path));
    auto file = File::Open(path, mode);
    ASSERT_TRUE(file) << file.error().message();
    Result<std::vector<testing::AllowedAccess>> others = OthersAllowed(path);
    ASSERT_TRUE(others) << others.error().message();
    EXPECT_TRUE(others->empty()) << others->front().sid;
  }
}

}  // namespace
}  // namespace korvex
