// The updater's installer package under Wine's msiexec, run silently as a
// fleet's deployment tools run it: a first install needs the backend's
// address and then gives a running service whose first pass installs the
// agent; a newer package replaces the program and keeps the configuration and
// the agent; an older one is refused; removal leaves no service, no
// InstallPath and no updater process.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/handles_windows.h"
#include "base/path.h"
#include "base/process.h"
#include "base/unicode_windows.h"
#include "net/proxy/proxy_setting.h"
#include "registry/registry.h"
#include "support/agent_backend.h"
#include "support/binary_path.h"
#include "support/digest.h"
#include "support/fake_agent.h"
#include "support/http_test_server.h"
#include "support/log_line.h"
#include "support/registry_sandbox.h"
#include "support/temp_dir.h"
#include "support/updater_service_windows.h"
#include "support/wait_for.h"
#include "updater/config.h"

namespace korvex::testing {
namespace {

constexpr wchar_t kUpgradeCode[] = L"{6F7C2D1E-3B4A-4C5D-9E8F-0A1B2C3D4E5F}";
constexpr char kExeName[] = "korvex-service-updater-windows-x64.exe";
constexpr int kInstallFailed = 1603;  // ERROR_INSTALL_FAILURE

// Beside the test programs: the package of this build, and the test packages
// of the same program one build number up and of an old version.
std::string PackagePath(std::string_view relative) {
  const std::string tests = BinaryPath("fake_agent");
  return JoinPath({tests.substr(0, tests.find_last_of("\\/")), relative});
}

// msiexec's exit status, silent and with a verbose log; -1 when it did not run.
int Msiexec(std::vector<std::string> args, const std::string& log) {
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  args.insert(args.end(), {"/qn", "/l*v", log});
  Command command(CommandSetup{.program = Narrow(std::wstring(system, length)) + "\\msiexec.exe", .args = args});
  const auto status = RunCommandFor(command, std::chrono::minutes(3));
  return status ? *status : -1;
}

// Every installed version of the package, by its product code.
std::vector<std::wstring> InstalledProducts() {
  std::vector<std::wstring> products;
  wchar_t code[39];
  for (DWORD i = 0; MsiEnumRelatedProductsW(kUpgradeCode, 0, i, code) == ERROR_SUCCESS; ++i) {
    products.emplace_back(code);
  }
  return products;
}

// What a test or an earlier run left: the package, its service, its process.
void RemoveEverything(const std::string& log) {
  for (const std::wstring& product : InstalledProducts()) (void)Msiexec({"/x", Narrow(product)}, log);
  RemoveUpdaterServiceForGood();
}

// The state of the updater's service; 0 when it is not installed.
DWORD ServiceState() {
  UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  UniqueScHandle service(OpenServiceW(manager.get(), L"Korvex Service Updater", SERVICE_QUERY_STATUS));
  SERVICE_STATUS status{};
  if (!service || !QueryServiceStatus(service.get(), &status)) return 0;
  return status.dwCurrentState;
}

bool UpdaterProcessRuns() {
  UniqueHandleW snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{.dwSize = sizeof(PROCESSENTRY32W)};
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (_wcsicmp(entry.szExeFile, Widen(kExeName).c_str()) == 0) return true;
  }
  return false;
}

// The file's SHA-256, or "(missing)": binaries compare without printing them.
std::string DigestOf(const std::string& path) {
  const auto bytes = ReadWholeFile(path);
  return bytes ? Sha256Hex(*bytes) : "(missing)";
}

std::string ApiUrlIn(const std::string& dir) {
  const auto bytes = ReadWholeFile(JoinPath({dir, "korvex-service-updater.json"}));
  if (!bytes) return "(no file)";
  const auto config = updater::DecodeUpdaterConfig(*bytes);
  return config ? config->api_url : config.error().message();
}

#ifndef KORVEX_NEXT_VERSION
#define KORVEX_NEXT_VERSION ""  // no packages: this build's Version is not x.y.z
#endif

class MsiPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string_view(KORVEX_NEXT_VERSION).empty()) GTEST_SKIP() << "this build makes no installer package";
    RemoveEverything(scratch_.Join("cleanup.log"));
  }
  void TearDown() override { RemoveEverything(scratch_.Join("cleanup.log")); }

  // msiexec with the arguments; on a status other than `want`, the verbose
  // log's end tells why.
  ::testing::AssertionResult Run(const std::vector<std::string>& args, int want) {
    const std::string log = scratch_.Join("msiexec-" + std::to_string(++runs_) + ".log");
    const int status = Msiexec(args, log);
    if (status == want) return ::testing::AssertionSuccess();
    std::string text = ReadWholeFile(log).value_or("(no log)");
    if (text.size() > 6000) text = text.substr(text.size() - 6000);
    return ::testing::AssertionFailure() << "msiexec exited " << status << ", not " << want << "\n" << text;
  }

  std::vector<std::string> LogMessages() const {
    const auto log = ReadWholeFile(JoinPath({install_, "logs", "updater", "log.txt"}));
    return log ? Messages(*log, /*console=*/false) : std::vector<std::string>{};
  }

  RegistrySandbox registry_;
  TempDir scratch_;
  TempDir root_;
  // Made by the package.
  const std::string install_ = root_.Join("Korvex");
  int runs_ = 0;
};

TEST_F(MsiPackage, AFirstInstallWithoutTheBackendsAddressIsRefused) {
  EXPECT_TRUE(Run({"/i", PackagePath("korvex-service-updater-windows-x64.msi"), "INSTALLDIR=" + install_},
                  kInstallFailed));
  EXPECT_TRUE(InstalledProducts().empty());
  EXPECT_FALSE(registry::GetKorvexString("InstallPath", registry::kKeyWow64_32Key).has_value());
  EXPECT_FALSE(ReadWholeFile(JoinPath({install_, kExeName})).has_value());
  EXPECT_EQ(ServiceState(), 0u);
}

// The values go into the executable's command line inside double quotes:
// a quote in one would end the argument early, a trailing backslash would
// escape the closing quote. The package refuses both before anything is done.
TEST_F(MsiPackage, ValuesThatWouldBreakTheQuotedArgumentAreRefused) {
  // A double quote cannot reach Wine's msiexec through its command line (it
  // fails before its log begins); the installer engine takes the package's
  // own quoting, "" for one quote, in MsiInstallProductW's.
  {
    const std::string log = scratch_.Join("engine.log");
    MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
    ASSERT_EQ(MsiEnableLogW(INSTALLLOGMODE_VERBOSE, Widen(log).c_str(), 0), static_cast<UINT>(ERROR_SUCCESS));
    const UINT status = MsiInstallProductW(
        Widen(PackagePath("korvex-service-updater-windows-x64.msi")).c_str(),
        Widen("INSTALLDIR=\"" + install_ + "\" API_URL=\"https://backend.example/\"\"x\"").c_str());
    (void)MsiEnableLogW(0, nullptr, 0);
    const std::string text = ReadWholeFile(log).value_or("");
    EXPECT_EQ(status, static_cast<UINT>(kInstallFailed)) << text;
    EXPECT_NE(text.find("Property(S): API_URL = https://backend.example/\"x\n"), std::string::npos) << text;
    EXPECT_NE(text.find("LaunchConditions. Return value 0."), std::string::npos) << text;
    EXPECT_TRUE(InstalledProducts().empty());
    EXPECT_FALSE(ReadWholeFile(JoinPath({install_, kExeName})).has_value());
  }
  for (const std::string& property :
       {std::string("API_URL=https://backend.example\\"), std::string("PROXY_URI=http://proxy.example:3128\\")}) {
    SCOPED_TRACE(property);
    const std::string args_api = property.starts_with("API_URL") ? "" : "API_URL=https://backend.example/";
    std::vector<std::string> args = {"/i", PackagePath("korvex-service-updater-windows-x64.msi"),
                                     "INSTALLDIR=" + install_, property};
    if (!args_api.empty()) args.push_back(args_api);
    EXPECT_TRUE(Run(args, kInstallFailed));
    const std::string log = ReadWholeFile(scratch_.Join("msiexec-" + std::to_string(runs_) + ".log")).value_or("");
    // Refused by the launch conditions, of which only this one can fail
    // here (API_URL is given); Wine's log names none, nor its message.
    EXPECT_NE(log.find("LaunchConditions. Return value 0."), std::string::npos) << log;
    if (property.starts_with("API_URL")) {
      // msiexec took the value as given: the quote or backslash reached the
      // condition.
      EXPECT_NE(log.find("Property(S): API_URL = " + property.substr(8) + "\n"), std::string::npos) << log;
    }
    EXPECT_TRUE(InstalledProducts().empty());
    EXPECT_FALSE(ReadWholeFile(JoinPath({install_, kExeName})).has_value());
    EXPECT_EQ(ServiceState(), 0u);
  }
}

// INSTALLDIR gets the updater's own protected access list through the
// package's MsiLockPermissionsEx table (Wine's installer does not apply it,
// so the table itself is read).
TEST_F(MsiPackage, ThePackageLocksTheInstallDirectory) {
  MSIHANDLE database = 0;
  ASSERT_EQ(MsiOpenDatabaseW(Widen(PackagePath("korvex-service-updater-windows-x64.msi")).c_str(),
                             MSIDBOPEN_READONLY, &database),
            static_cast<UINT>(ERROR_SUCCESS));
  MSIHANDLE view = 0;
  ASSERT_EQ(MsiDatabaseOpenViewW(database,
                                 L"SELECT `SDDL` FROM `MsiLockPermissionsEx` WHERE `LockObject` = 'INSTALLDIR' "
                                 L"AND `Table` = 'CreateFolder'",
                                 &view),
            static_cast<UINT>(ERROR_SUCCESS));
  ASSERT_EQ(MsiViewExecute(view, 0), static_cast<UINT>(ERROR_SUCCESS));
  MSIHANDLE record = 0;
  ASSERT_EQ(MsiViewFetch(view, &record), static_cast<UINT>(ERROR_SUCCESS));
  wchar_t sddl[512];
  DWORD length = 512;
  ASSERT_EQ(MsiRecordGetStringW(record, 1, sddl, &length), static_cast<UINT>(ERROR_SUCCESS));
  EXPECT_EQ(Narrow(sddl), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
  MSIHANDLE more = 0;
  EXPECT_EQ(MsiViewFetch(view, &more), static_cast<UINT>(ERROR_NO_MORE_ITEMS)) << "one row";
  MSIHANDLE folder = 0;
  MSIHANDLE folders = 0;
  ASSERT_EQ(MsiDatabaseOpenViewW(database, L"SELECT `Component_` FROM `CreateFolder` WHERE `Directory_` = 'INSTALLDIR'",
                                 &folders),
            static_cast<UINT>(ERROR_SUCCESS));
  ASSERT_EQ(MsiViewExecute(folders, 0), static_cast<UINT>(ERROR_SUCCESS));
  EXPECT_EQ(MsiViewFetch(folders, &folder), static_cast<UINT>(ERROR_SUCCESS)) << "the lock needs its folder row";
  for (MSIHANDLE handle : {folder, folders, record, view, database}) MsiCloseHandle(handle);
}

TEST_F(MsiPackage, StoresTheProxyEncryptedAndTheAddressInTheConfiguration) {
  const std::string proxy = "http://fleet:s3cret-Pa55@proxy.example:3128";
  ASSERT_TRUE(Run({"/i", PackagePath("korvex-service-updater-windows-x64.msi"), "INSTALLDIR=" + install_,
                   "API_URL=https://backend.example/", "PROXY_URI=" + proxy},
                  0));
  EXPECT_EQ(ApiUrlIn(install_), "https://backend.example/");
  EXPECT_EQ(proxy::StoredProxyUrl(), proxy);
  const auto stored = registry::GetString("SOFTWARE\\Korvex\\Proxy", "URL", registry::kKeyWow64_32Key);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->find("s3cret"), std::string::npos);
  // Wine's msiexec writes every property into its verbose log, hidden ones
  // too; Windows writes hidden ones as asterisks, so the log is not checked.
}

TEST_F(MsiPackage, InstallUpgradeRefusedDowngradeAndRemoval) {
  HttpTestServer backend;
  const std::string served = OfferAgent(backend, "2.0.0");
  const auto agent_downloads = [&] {
    const auto requests = backend.requests();
    return std::count_if(requests.begin(), requests.end(), [](const HttpRequest& r) { return r.path == kAgentRoute; });
  };
  FakeAgent agent = FakeAgent::InstalledAt(install_, "ko-service.exe");

  // A silent first install: the service runs and its first pass installs the agent.
  ASSERT_TRUE(Run({"/i", PackagePath("korvex-service-updater-windows-x64.msi"), "INSTALLDIR=" + install_,
                   "API_URL=" + backend.url("/")},
                  0));
  EXPECT_EQ(registry::GetKorvexString("InstallPath", registry::kKeyWow64_32Key).value_or("(none)"), install_ + "\\");
  EXPECT_EQ(ApiUrlIn(install_), backend.url("/"));
  EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(WaitFor([&] { return agent.State("running") == "1"; })) << ::testing::PrintToString(LogMessages());
  EXPECT_EQ(DigestOf(agent.path()), Sha256Hex(served));
  EXPECT_EQ(agent_downloads(), 1);
  const std::string configuration = ReadWholeFile(JoinPath({install_, "korvex-service-updater.json"})).value_or("");

  // A newer package, given nothing: it stays in the recorded directory, keeps
  // the configuration and the agent, and runs the new program.
  ASSERT_TRUE(Run({"/i", PackagePath("test-packages/next.msi")}, 0));
  EXPECT_EQ(DigestOf(JoinPath({install_, kExeName})), DigestOf(BinaryPath("korvex-service-updater-next")));
  EXPECT_EQ(ReadWholeFile(JoinPath({install_, "korvex-service-updater.json"})).value_or(""), configuration);
  EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
  const std::string next_started = "INFO Updater Version: " KORVEX_NEXT_VERSION;
  ASSERT_TRUE(WaitFor([&] {
    const auto messages = LogMessages();
    return std::count(messages.begin(), messages.end(), next_started) >= 1 && agent.State("running") == "1" &&
           agent.State("installed") == "1";
  })) << ::testing::PrintToString(LogMessages());
  EXPECT_EQ(DigestOf(agent.path()), Sha256Hex(served));
  EXPECT_EQ(agent_downloads(), 1);

  // An older package is refused and changes nothing.
  EXPECT_TRUE(Run({"/i", PackagePath("test-packages/older.msi")}, kInstallFailed));
  EXPECT_EQ(DigestOf(JoinPath({install_, kExeName})), DigestOf(BinaryPath("korvex-service-updater-next")));
  EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));

  // Removal: the agent is stopped and unregistered, the updater's service
  // and process and InstallPath are gone; the configuration, the logs and
  // the agent's files stay for a later install.
  agent.ClearJournal();
  ASSERT_TRUE(Run({"/x", PackagePath("test-packages/next.msi")}, 0));
  EXPECT_EQ(ServiceState(), 0u);
  EXPECT_FALSE(UpdaterProcessRuns());
  EXPECT_FALSE(registry::GetKorvexString("InstallPath", registry::kKeyWow64_32Key).has_value());
  EXPECT_FALSE(ReadWholeFile(JoinPath({install_, kExeName})).has_value());
  EXPECT_EQ(agent.Journal(), (std::vector<std::string>{"-service stop", "-service uninstall"}));
  EXPECT_EQ(agent.State("installed"), "0");
  EXPECT_EQ(ReadWholeFile(JoinPath({install_, "korvex-service-updater.json"})).value_or(""), configuration);
  EXPECT_EQ(DigestOf(agent.path()), Sha256Hex(served));
  EXPECT_TRUE(InstalledProducts().empty());
}

}  // namespace
}  // namespace korvex::testing
