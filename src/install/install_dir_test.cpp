#include "install/install_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "base/self.h"
#include "base/strings.h"
#include "install/staging_dir.h"
#include "registry/registry.h"
#include "support/registry_sandbox.h"
#include "support/temp_dir.h"

namespace korvex::install {
namespace {

using korvex::testing::TempDir;

class GetInstallPathTest : public ::testing::Test {
 protected:
  korvex::testing::RegistrySandbox registry_;
};

TEST_F(GetInstallPathTest, Failures) {
  auto noKey = GetInstallPath();
  ASSERT_FALSE(noKey.has_value()) << noKey->dir;
  EXPECT_EQ(noKey.error().code(), kErrorFileNotFound);
  EXPECT_EQ(noKey.error().message(), SystemMessage(kErrorFileNotFound));

  // The key holds other values but not this one.
  ASSERT_TRUE(registry_.SetDword(registry::kKorvexKey, "AutoProxyEnabled", 1));
  auto noValue = GetInstallPath();
  ASSERT_FALSE(noValue.has_value()) << noValue->dir;
  EXPECT_EQ(noValue.error().code(), kErrorFileNotFound);

  ASSERT_TRUE(registry_.SetDword(registry::kKorvexKey, "InstallPath", 1));
  auto wrongType = GetInstallPath();
  ASSERT_FALSE(wrongType.has_value()) << wrongType->dir;
  EXPECT_EQ(wrongType.error().message(), "unexpected key value type");
}

TEST_F(GetInstallPathTest, AnEmptyOrRelativeValueIsRefused) {
  // An expandable string is read as stored: unexpanded, it is relative too.
  ASSERT_TRUE(registry_.SetExpandString(registry::kKorvexKey, "InstallPath", "%ProgramFiles(x86)%\\Korvex"));
  auto expandable = GetInstallPath();
  ASSERT_FALSE(expandable.has_value()) << expandable->dir;
  EXPECT_EQ(expandable.error().message(), "InstallPath \"%ProgramFiles(x86)%\\\\Korvex\" is not an absolute path");

  for (const char* stored : {"", "Korvex", "logs/../Korvex", "C:Korvex"}) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(registry_.SeedInstallPath(stored));
    auto got = GetInstallPath();
    ASSERT_FALSE(got.has_value()) << got->dir;
    EXPECT_NE(got.error().message().find("is not an absolute path"), std::string::npos) << got.error().message();
  }
}

TEST(WriteInstallFile, WritesIntoTheInstallDirectoryReplacingTheWholeFile) {
  TempDir dir;
  ASSERT_TRUE(korvex::testing::WriteWholeFile(dir.Join("config.json"), "a much longer old content"));
  ASSERT_TRUE(WriteInstallFile(dir.path(), "config.json", "new").has_value());
  EXPECT_EQ(korvex::testing::ReadWholeFile(dir.Join("config.json")), "new");

  const auto missing = WriteInstallFile(dir.path(), "no-such-dir/config.json", "x");
  ASSERT_FALSE(missing.has_value());
  // Windows says ERROR_PATH_NOT_FOUND; POSIX has one number for both.
  EXPECT_TRUE(missing.error().Is(kErrorPathNotFound) || missing.error().Is(kErrorFileNotFound))
      << missing.error().message();
}

// Names from the backend name the agent's files: they may not reach the
// updater's own, nor what Windows turns into something else.
constexpr char kPlainOnly[] = "may hold only ASCII letters, digits, blanks, \".\", \"_\" and \"-\"";

// Nobody holds the file, or there is none to replace: the update may stop
// the agent.
TEST(CheckReplaceable, AFileNobodyHoldsOrNoFileAtAllPasses) {
  TempDir dir;
  ASSERT_TRUE(korvex::testing::WriteWholeFile(dir.Join("ko-service.exe"), "agent"));
  for (const std::string& path : {dir.Join("ko-service.exe"), dir.Join("absent.exe"), dir.Join("absent/ko.exe")}) {
    SCOPED_TRACE(path);
    const Status checked = CheckReplaceable(path);
    EXPECT_TRUE(checked) << checked.error().message();
  }
}

TEST(CheckAgentFileName, TheUpdatersOwnFilesDevicesAndOddEndingsAreRefused) {
  const std::string self = SplitPath(*ExecutablePath()).second;
  const struct {
    std::string name;
    const char* refusal;  // the end of the error; nullptr: accepted
  } kCases[] = {
      {"ko-service.exe", nullptr},
      {"Ko_Service 2.0-rc1.exe", nullptr},
      {"logs-viewer.exe", nullptr},
      {"console.json", nullptr},
      {"com10.exe", nullptr},
      {"", "is empty"},
      {"KORVEX-SERVICE-UPDATER.JSON", "is one of the updater's own files"},
      {"korvex-service-updater-windows-x64.exe", "is one of the updater's own files"},
      {"korvex-service-updater.state.json", "is one of the updater's own files"},
      {"korvex-service.bak.json", "is one of the updater's own files"},
      {"Version.json", "is one of the updater's own files"},
      {"logs", "is one of the updater's own files"},
      {"Logs\\updater\\log.txt", "is one of the updater's own files"},
      {"./logs/x.txt", "is one of the updater's own files"},
      {self, "is one of the updater's own files"},
      {"nul", "is a device name"},
      {"NUL.txt", "is a device name"},
      {"com1.exe", "is a device name"},
      {"bin/Aux.json", "is a device name"},
      {"lpt9", "is a device name"},
      // Windows drops trailing blanks and dots before it looks for a device,
      // from the name and from its stem.
      {"NUL .json", "is a device name"},
      {"COM1 .exe", "is a device name"},
      {"nul.txt ", "is a device name"},
      {"nul ", "is a device name"},
      {"Aux.", "is a device name"},
      {"con . .txt", "is a device name"},
      {"CONOUT$  .log", "is a device name"},
      {"lpt9 ..exe", "is a device name"},
      {"nul-x.txt", nullptr},
      {"con sole.exe", nullptr},
      {"com1x .exe", nullptr},
      {"ko nul.exe", nullptr},
      {"ko.exe.", "ends in a dot or a space"},
      {"ko.exe ", "ends in a dot or a space"},
      {"bin./ko.exe", "ends in a dot or a space"},
      {"../ko.exe", "would lie outside the install directory"},
      {"korvex-service-updater.lock", "is one of the updater's own files"},
      {"Korvex-Service-Updater.Status.json", "is one of the updater's own files"},
      // One file whichever way Windows reads the name: no 8.3 alias, no
      // folder, no stream, nothing a code page or a trim would change.
      {"bin/ko.exe", kPlainOnly},
      {"bin\\ko.exe", kPlainOnly},
      {"KORVEX~1.JSO", kPlainOnly},
      {"ko~1.exe", kPlainOnly},
      {"ko\tservice.exe", kPlainOnly},
      {"k\xC3\xB6-service.exe", kPlainOnly},
      {"ko*.exe", kPlainOnly},
      {"ko%20.exe", kPlainOnly},
      {" ko.exe", "begins or ends with a blank or a dot"},
      {".ko.exe", "begins or ends with a blank or a dot"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto checked = CheckAgentFileName("Filename", c.name);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_TRUE(checked.error().message().starts_with("Filename ")) << checked.error().message();
      EXPECT_TRUE(checked.error().message().ends_with(c.refusal)) << checked.error().message();
    }
  }
  // Nor is a file written or copied under no name at all.
  TempDir dir;
  EXPECT_FALSE(WriteInstallFile(dir.path(), "", "x").has_value());
  EXPECT_FALSE(CopyIntoInstallDir(dir.path(), dir.Join("x"), "").has_value());
  EXPECT_EQ(ListDirectory(dir.path()).value_or(std::vector<DirEntry>{}).size(), 0u);
}

// The updater's files beside an agent's name (its backups, staged writes,
// the digest, the release statement) and its staging folder: a name that
// reaches one by its ending would overwrite, remove or run what the updater
// wrote for itself.
TEST(CheckAgentFileName, NamesEndingInWhatTheUpdaterAddsForItsOwnFilesAreRefused) {
  const struct {
    std::string name;
    const char* suffix;  // the one refused; nullptr: accepted
  } kCases[] = {
      {"ko-service.exe.bak", ".bak"},
      {"KO.EXE.BAK", ".bak"},
      {"config.json.Bak", ".bak"},
      {"config.json.partial", ".partial"},
      {"ko-service.exe.PARTIAL", ".partial"},
      {"ko-service.exe.sha256", ".sha256"},
      {"Ko-Service.Exe.SHA256", ".sha256"},
      {"agent.bak.json", ".bak.json"},
      {"KORVEX-SERVICE.BAK.JSON.bak", ".bak"},
      {"ko-service.exe.release.json", ".release.json"},
      {"ko-service.exe.Release.JSON", ".release.json"},
      {"ko-service.exe.release.json.sig", ".release.json.sig"},
      {"ko.RELEASE.JSON.SIG", ".release.json.sig"},
      // The suffix alone is a name that ends in it.
      {"bak", nullptr},
      {"x.bak", ".bak"},
      // Inside a name, or without its dot, a suffix is only part of the name.
      {"ko.bak.exe", nullptr},
      {"ko.partial.exe", nullptr},
      {"ko.sha256.exe", nullptr},
      {"ko.release.json.exe", nullptr},
      {"ko.release.json.sig.txt", nullptr},
      {"kobak", nullptr},
      {"ko-sha256", nullptr},
      {"ko.baked", nullptr},
      {"ko.release.jsonl", nullptr},
      {"ko.json", nullptr},
      {"ko.sig", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto checked = CheckAgentFileName("Filename", c.name);
    if (c.suffix == nullptr) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().message(), "Filename " + Quote(c.name) + " ends in " + Quote(c.suffix) +
                                               ", which the updater keeps for its own files");
    }
  }
  // Every suffix in the list is refused, so a new one is too.
  for (std::string_view suffix : kOwnSuffixes) {
    EXPECT_FALSE(CheckAgentFileName("Config_name", "ko" + std::string(suffix))) << suffix;
  }
}

TEST(CheckAgentFileName, TheStagingFolderAndWhatIsInItAreRefused) {
  for (const std::string name : {std::string(kStagingDirName), std::string("KORVEX-SERVICE-UPDATER.STAGING"),
                                 std::string(kStagingDirName) + "/ko-service.exe",
                                 std::string("./Korvex-Service-Updater.Staging\\x")}) {
    SCOPED_TRACE(name);
    const auto checked = CheckAgentFileName("Config_name", name);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), "Config_name " + Quote(name) + " is one of the updater's own files");
  }
  EXPECT_TRUE(CheckAgentFileName("Filename", "korvex-service-updater.staging.exe"));
}

}  // namespace
}  // namespace korvex::install

namespace korvex::install {
namespace {

// The configuration file written over the binary would leave nothing to
// run; an empty configuration name is no name at all, and the plain-name
// rule leaves it to its caller.
TEST(CheckAgentFileNames, TheTwoNamesNameTwoFiles) {
  EXPECT_TRUE(CheckAgentFileNames("ko-service.exe", "ko-service.json"));
  auto same = CheckAgentFileNames("ko-service.exe", "KO-SERVICE.EXE");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(),
            "Config_name \"KO-SERVICE.EXE\" names the same file as Filename \"ko-service.exe\"");
  auto alias = CheckAgentFileNames("ko-service.exe", "KORVEX~1.JSO");
  ASSERT_FALSE(alias);
  EXPECT_TRUE(alias.error().message().starts_with("Config_name \"KORVEX~1.JSO\" may hold only"));
  EXPECT_FALSE(CheckAgentFileNames("", "ko-service.json"));
  EXPECT_TRUE(CheckPlainName("Config_name", ""));
}

}  // namespace
}  // namespace korvex::install
