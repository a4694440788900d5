// The Windows host against the real service control manager (Wine's, in the
// test rig): host_probe is installed from a directory with a blank in its
// path and really runs as a service.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/handles_windows.h"
#include "base/unicode_windows.h"
#include "base/wine_windows.h"
#include "service/service.h"

namespace korvex::service {
namespace {

namespace fs = std::filesystem;

// Both prefixes end in a backslash, so ServiceKey and EventLogKey get a full path by appending the
// service name. Both paths are relative to HKEY_LOCAL_MACHINE.
constexpr std::wstring_view kServicesKey = L"SYSTEM\\CurrentControlSet\\Services\\";
constexpr std::wstring_view kEventLogKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// A guard against hanging forever, not a speed goal.
constexpr auto kPatience = std::chrono::seconds(60);

// Fills the program slot of the host that the fixture builds in the test process. That host only
// sends control requests; the program whose starts and stops the tests observe lives in the probe
// process and is seen through its journal.
class NullProgram final : public Program {
 public:
  Status Start() override { return {}; }
  Status Stop() override { return {}; }
};

fs::path OwnDirectory() {
  std::wstring path(MAX_PATH, L'\0');
  // The call returns the length written, without the terminator, so the resize cuts off the zero
  // padding. On failure it returns 0 and the path becomes empty.
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return fs::path(path).parent_path();
}

// A file that is missing or cannot be opened reads as an empty string, which lets callers poll for
// a file that the probe has yet to create. Binary mode keeps the line ends as written, so
// comparisons with "\n" are exact.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Empty when the value is absent, has a type outside type_flag, or does not fit into 1024
// characters with its terminator. RRF_NOEXPAND returns text such as %SystemRoot% literally instead
// of the directory it stands for.
std::optional<std::wstring> RegistryText(const std::wstring& key, const wchar_t* value, DWORD type_flag) {
  wchar_t buffer[1024] = {};
  DWORD size = sizeof(buffer);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, type_flag | RRF_NOEXPAND, nullptr, buffer, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

// An empty result equals no number, so a missing value or one of another type fails a comparison
// instead of passing as 0.
std::optional<DWORD> RegistryDword(const std::wstring& key, const wchar_t* value) {
  DWORD data = 0;
  DWORD size = sizeof(data);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_REG_DWORD, nullptr, &data, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return data;
}

// False for any failure to open the key, a refused access included, not just for a missing key.
bool KeyExists(const std::wstring& key) {
  UniqueHkey handle;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, handle.put()) == ERROR_SUCCESS;
}

struct ProbeRun {
  DWORD exit_code = 0;
  std::string output;  // standard output and error together
};

// A service opened for the tests' own checks.
class ServiceView {
 public:
  // Asks for query rights only. If the manager cannot be opened, the service is not tried and
  // error_ holds the manager's failure. An open view also holds back the deletion of its service,
  // which is why the tests mostly use it as a temporary.
  explicit ServiceView(const std::wstring& name) {
    manager_.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager_) service_.reset(OpenServiceW(manager_.get(), name.c_str(), SERVICE_QUERY_STATUS |
                                                                                 SERVICE_QUERY_CONFIG));
    error_ = service_ ? ERROR_SUCCESS : GetLastError();
  }
  // False whenever opening failed for whatever reason; error() tells a missing service from, say,
  // a refused access.
  [[nodiscard]] bool exists() const { return service_.valid(); }
  [[nodiscard]] DWORD error() const { return error_; }
  [[nodiscard]] SC_HANDLE get() const { return service_.get(); }

  [[nodiscard]] SERVICE_STATUS Status() const {
    SERVICE_STATUS status{};
    // A failed query is recorded as a test failure and leaves the zeroed status. Its state 0 is
    // none of the SERVICE_* states, so WaitFor keeps polling on it until the deadline.
    EXPECT_TRUE(QueryServiceStatus(service_.get(), &status)) << GetLastError();
    return status;
  }

  // Polls until the state is reached; the last status seen.
  [[nodiscard]] SERVICE_STATUS WaitFor(DWORD state) const {
    // Running out of time is not reported here: the caller has to compare the returned state
    // again. The first query comes before any sleep, so a state already reached costs no delay.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    SERVICE_STATUS status = Status();
    while (status.dwCurrentState != state && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      status = Status();
    }
    return status;
  }

  // The configuration item of the level, or the error number.
  [[nodiscard]] std::vector<BYTE> Config2(DWORD level, DWORD* error) const {
    // 8192 bytes is the most that QueryServiceConfig2W accepts. The structures it writes point
    // into this same buffer, so the returned vector must stay alive while a caller reads through
    // them.
    std::vector<BYTE> buffer(8192);
    DWORD needed = 0;
    *error = QueryServiceConfig2W(service_.get(), level, buffer.data(), static_cast<DWORD>(buffer.size()), &needed)
                 ? ERROR_SUCCESS
                 : GetLastError();
    return buffer;
  }

 private:
  UniqueScHandle manager_;
  UniqueScHandle service_;
  DWORD error_ = ERROR_SUCCESS;
};

// Gives each test a service name of its own and a fresh copy of the probe in a directory named
// after the process id. The test process drives the service through host_, while installing goes
// through the copy. Journal, captured output and marker files all sit beside that copy and
// disappear with the directory.
class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string pid = std::to_string(GetCurrentProcessId());
    // The test name and process id keep parallel runs apart, and a service still waiting for
    // deletion cannot block the next test. In process 4242 a name would be "Korvex Host Probe
    // SecondInstallIsRefused 4242".
    name_ = "Korvex Host Probe " + test + " " + pid;
    wname_ = Widen(name_);
    display_ = name_ + " Display";

    wchar_t temp[MAX_PATH + 1] = {};
    ASSERT_NE(GetTempPathW(MAX_PATH + 1, temp), 0u);
    // The blank makes the registered binary path need its quotes.
    dir_ = fs::path(temp) / ("Korvex Host Probe " + pid);
    std::error_code ec;
    fs::create_directories(dir_, ec);
    ASSERT_FALSE(ec) << ec.message();
    probe_ = dir_ / KORVEX_HOST_PROBE_EXE;
    // Overwriting copes with a directory left behind by an earlier process that had the same id.
    fs::copy_file(OwnDirectory() / KORVEX_HOST_PROBE_EXE, probe_, fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();

    // This host addresses the service by the same name as the probe does, so it can control and
    // query what the probe installed.
    auto host = CreateHost({.name = name_, .display_name = display_}, program_);
    ASSERT_TRUE(host) << host.error().message();
    host_ = std::move(*host);
  }

  void TearDown() override {
    // The temporary view closes its handles before the body runs; held open, it would keep the
    // deletion from completing. Both results below are ignored because a stopped service refuses
    // the stop, and the existence check at the end is what counts.
    if (ServiceView(wname_).exists()) {
      (void)host_->Control("stop");
      (void)host_->Control("uninstall");
      WaitUntilDeleted();
      EXPECT_FALSE(ServiceView(wname_).exists()) << "service left behind: " << name_;
    }
    // Removes the event source even if uninstall did not get that far. A key that is already gone
    // merely returns an error, which is ignored.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, EventLogKey().c_str());
    std::error_code ec;
    // The error_code form does not throw, so files that are still in use cannot turn the clean-up
    // into an exception.
    fs::remove_all(dir_, ec);
  }

  // Deletion completes once the service has stopped and every handle to it
  // is closed.
  void WaitUntilDeleted() const {
    // Gives up silently after kPatience, so callers check for the service afterwards. Every round
    // opens a new view and closes it before sleeping; one view kept across the loop would itself
    // prevent the deletion.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (ServiceView(wname_).exists() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::wstring ServiceKey() const { return std::wstring(kServicesKey) + wname_; }
  std::wstring EventLogKey() const { return std::wstring(kEventLogKey) + wname_; }
  std::string Journal() const { return ReadFile(dir_ / "host_probe.journal"); }
  // Creates an empty file, or empties an existing one. The tests use the mere presence of such
  // markers to make the probe fail or hang.
  void Touch(const char* file) const { std::ofstream(dir_ / file) << ""; }

  // Runs the probe copy with the arguments, for what needs the probe's own
  // executable (install registers the running executable).
  ProbeRun RunProbe(const std::vector<std::string>& args) const {
    // Every part is quoted so that blanks stay inside one argument: the name "Korvex Host Probe X
    // 4242" arrives whole. Nothing is escaped, so arguments must not contain quotes or end in a
    // backslash.
    std::wstring line = L"\"" + probe_.wstring() + L"\"";
    for (const auto& arg : args) line += L" \"" + Widen(arg) + L"\"";

    // The TRUE makes the file handle inheritable. CreateProcessW must also be told to inherit
    // handles, as it is below; without either one the probe would have no usable output handle.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const fs::path out_path = dir_ / "probe.out";
    UniqueHandleW out(CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_NE(out.get(), INVALID_HANDLE_VALUE);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    // Both streams share one handle and therefore one file position, so output and error text land
    // in the order written and do not overwrite each other.
    startup.hStdOutput = out.get();
    startup.hStdError = out.get();
    PROCESS_INFORMATION info{};
    ProbeRun run;
    // CreateProcessW may modify the command line, hence the writable data() of a local string. If
    // it fails, the exit code becomes 0xFFFFFFFF, which callers cannot mistake for the 0 or 1 they
    // expect.
    if (!CreateProcessW(probe_.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
      ADD_FAILURE() << "CreateProcessW: " << GetLastError();
      run.exit_code = 0xFFFFFFFF;
      return run;
    }
    UniqueHandleW process(info.hProcess);
    UniqueHandleW thread(info.hThread);
    WaitForSingleObject(process.get(), INFINITE);
    GetExitCodeProcess(process.get(), &run.exit_code);
    // The probe has exited by now, so once this process lets go of its own handle the file is
    // complete and can be read back.
    out.reset();
    run.output = ReadFile(out_path);
    return run;
  }

  // A failing ASSERT leaves only this helper; the calling test continues with the failure
  // recorded. The same holds for StartProbe.
  void InstallProbe() {
    const ProbeRun run = RunProbe({name_, "control", "install"});
    ASSERT_EQ(run.exit_code, 0u) << run.output;
    ASSERT_TRUE(ServiceView(wname_).exists());
  }

  // Starts the installed probe and waits until it reports running.
  void StartProbe() {
    // An accepted start request does not by itself prove that the service is running, so the state
    // is polled afterwards.
    auto started = host_->Control("start");
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(ServiceView(wname_).WaitFor(SERVICE_RUNNING).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  }

  // Declared before host_ so that it is destroyed after it: the host was created with this program
  // and must not outlive it.
  NullProgram program_;
  std::unique_ptr<Host> host_;
  std::string name_;
  std::wstring wname_;
  std::string display_;
  fs::path dir_;
  fs::path probe_;
};

TEST_F(ServiceHostTest, InstallRegistersEveryItemOfTheInstallTable) {
  InstallProbe();
  const std::wstring key = ServiceKey();
  EXPECT_EQ(RegistryText(key, L"ImagePath", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ), L"\"" + probe_.wstring() + L"\"");
  EXPECT_EQ(RegistryDword(key, L"Start"), 2u);  // automatic
  EXPECT_EQ(RegistryDword(key, L"Type"), 0x10u);  // own process
  EXPECT_EQ(RegistryDword(key, L"ErrorControl"), 0u);  // ignore
  EXPECT_EQ(RegistryText(key, L"ObjectName", RRF_RT_REG_SZ), L"LocalSystem");
  EXPECT_EQ(RegistryText(key, L"DisplayName", RRF_RT_REG_SZ), Widen(display_));
  EXPECT_EQ(RegistryText(key, L"Description", RRF_RT_REG_SZ), L"Host probe for " + wname_);

  const std::wstring source = EventLogKey();
  EXPECT_EQ(RegistryDword(source, L"CustomSource"), 1u);
  // The executable carries the message table; its path is literal (REG_SZ).
  EXPECT_EQ(RegistryText(source, L"EventMessageFile", RRF_RT_REG_SZ), probe_.wstring());
  EXPECT_EQ(RegistryDword(source, L"TypesSupported"), 7u);

  ServiceView view(wname_);
  DWORD error = 0;
  auto failure = view.Config2(SERVICE_CONFIG_FAILURE_ACTIONS, &error);
  if (RunningUnderWine()) {
    // Wine (8.0) accepts failure actions on install but keeps none and
    // cannot be asked for them.
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_LEVEL));
  } else {
    ASSERT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
    const auto* actions = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(failure.data());
    EXPECT_EQ(actions->dwResetPeriod, 0u);
    ASSERT_EQ(actions->cActions, 1u);
    EXPECT_EQ(actions->lpsaActions[0].Type, SC_ACTION_RESTART);
    EXPECT_EQ(actions->lpsaActions[0].Delay, 14'400'000u);
  }

  auto delayed = view.Config2(SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &error);
  if (RunningUnderWine()) {
    // Wine (8.0) lacks this information level altogether; install accepted
    // that with a warning.
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_LEVEL));
  } else {
    ASSERT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(reinterpret_cast<const SERVICE_DELAYED_AUTO_START_INFO*>(delayed.data())->fDelayedAutostart);
  }
}

// An upgrade removes the service but keeps the event source of the version
// before, which named another message file: the install takes it over.
TEST_F(ServiceHostTest, InstallPointsAnEarlierEventSourceAtThisExecutable) {
  HKEY raw = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, EventLogKey().c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &raw,
                            nullptr),
            ERROR_SUCCESS);
  UniqueHkey key(raw);
  const std::wstring earlier = L"%SystemRoot%\\System32\\EventCreate.exe";
  ASSERT_EQ(RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(earlier.c_str()),
                           static_cast<DWORD>((earlier.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  const DWORD types = 1;
  ASSERT_EQ(RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                           sizeof types),
            ERROR_SUCCESS);
  key.reset();

  InstallProbe();
  EXPECT_EQ(RegistryText(EventLogKey(), L"EventMessageFile", RRF_RT_REG_SZ), probe_.wstring());
  EXPECT_EQ(RegistryDword(EventLogKey(), L"TypesSupported"), 7u);
  EXPECT_EQ(RegistryDword(EventLogKey(), L"CustomSource"), 1u);
}

TEST_F(ServiceHostTest, SecondInstallIsRefused) {
  InstallProbe();
  // This request comes from the test process. Had it gone through, the test's own executable would
  // have been registered in place of the probe.
  auto again = host_->Control("install");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Failed to install " + display_ + ": service " + name_ + " already exists");

  // The same refusal seen from the command line: exit code 1, with the reason somewhere in the
  // captured output.
  const ProbeRun run = RunProbe({name_, "control", "install"});
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_NE(run.output.find("already exists"), std::string::npos) << run.output;
}

TEST_F(ServiceHostTest, LifecycleRunsTheProgramAsAService) {
  InstallProbe();
  EXPECT_EQ(host_->QueryState(), State::kStopped);

  StartProbe();
  EXPECT_EQ(host_->QueryState(), State::kRunning);
  // The journal is not reset between runs of the service, so each later expectation in this test
  // repeats the earlier lines and adds the new ones.
  EXPECT_EQ(Journal(), "start\n");
  // Started by the service control manager without arguments: the probe
  // found its name beside it and did not take itself for interactive.
  EXPECT_EQ(ReadFile(dir_ / "host_probe.name"), name_ + "\n");
  const ProbeRun status = RunProbe({name_, "status"});
  EXPECT_EQ(status.exit_code, 0u);
  EXPECT_EQ(status.output, "1\n");

  auto stopped = host_->Control("stop");
  ASSERT_TRUE(stopped) << stopped.error().message();
  // Queried without waiting: a successful stop must not return before the service has stopped.
  EXPECT_EQ(host_->QueryState(), State::kStopped);
  EXPECT_EQ(Journal(), "start\nstop\n");
  const SERVICE_STATUS after_stop = ServiceView(wname_).Status();
  EXPECT_EQ(after_stop.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));

  // Restart needs a running service: its stop half fails on a stopped one.
  auto restart_stopped = host_->Control("restart");
  ASSERT_FALSE(restart_stopped);
  EXPECT_TRUE(restart_stopped.error().Is(ERROR_SERVICE_NOT_ACTIVE)) << restart_stopped.error().message();
  EXPECT_TRUE(restart_stopped.error().message().starts_with("Failed to restart " + display_ + ": "));

  StartProbe();
  auto restarted = host_->Control("restart");
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_EQ(ServiceView(wname_).WaitFor(SERVICE_RUNNING).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  // The first start and stop, the second start, then the stop and start of the restart make five
  // lines.
  EXPECT_EQ(Journal(), "start\nstop\nstart\nstop\nstart\n");
  ASSERT_TRUE(host_->Control("stop"));

  auto uninstalled = host_->Control("uninstall");
  ASSERT_TRUE(uninstalled) << uninstalled.error().message();
  WaitUntilDeleted();
  // WaitUntilDeleted also ends when opening fails for some other reason or time runs out, so the
  // exact error is checked here.
  EXPECT_EQ(ServiceView(wname_).error(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_FALSE(KeyExists(EventLogKey()));

  auto again = host_->Control("uninstall");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Failed to uninstall " + display_ + ": service " + name_ + " is not installed");
}

TEST_F(ServiceHostTest, ProgramFailuresEndTheServiceWithSpecificExitCodes) {
  struct Case {
    const char* marker;
    DWORD specific_code;
    const char* journal;
  };
  // A failed start must leave code 1 and no stop line is required; a failed stop must leave code 2
  // after both lines. Each round installs and removes the service anew under the same name.
  for (const Case& c : {Case{"host_probe.fail_start", 1, "start\n"}, Case{"host_probe.fail_stop", 2, "start\nstop\n"}}) {
    SCOPED_TRACE(c.marker);
    InstallProbe();
    Touch(c.marker);
    // StartServiceW may already see the failed start and say so; the
    // status that the service left behind is what counts here.
    (void)host_->Control("start");
    // Only the second case ever reaches the running state. Its stop request still succeeds,
    // because the service does stop; the program's failure shows only in the exit codes.
    if (c.specific_code == 2) {
      EXPECT_EQ(ServiceView(wname_).WaitFor(SERVICE_RUNNING).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
      auto stopped = host_->Control("stop");
      EXPECT_TRUE(stopped) << stopped.error().message();
    }
    const SERVICE_STATUS status = ServiceView(wname_).WaitFor(SERVICE_STOPPED);
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    // This value tells a reader of the status that the real code is in dwServiceSpecificExitCode.
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, c.specific_code);
    EXPECT_TRUE(Journal().starts_with(c.journal)) << Journal();

    ASSERT_TRUE(host_->Control("uninstall"));
    // A marker left in place would also affect the next round, and an old journal would shift its
    // expected lines. The wait that follows is needed because the name cannot be installed again
    // while its deletion is pending.
    fs::remove(dir_ / c.marker);
    fs::remove(dir_ / "host_probe.journal");
    WaitUntilDeleted();
  }
}

// Sets the system's kill time-out, which bounds the wait for a stop, and
// puts the old value back.
class KillTimeoutSetting {
 public:
  // The old value is read in the initializer list, before Set overwrites it. It stays empty if the
  // value was absent or not a string, and the destructor then deletes the value instead of
  // restoring it.
  explicit KillTimeoutSetting(const wchar_t* value) : old_(RegistryText(kKey, kValue, RRF_RT_REG_SZ)) {
    Set(value);
  }
  ~KillTimeoutSetting() {
    if (old_) {
      Set(old_->c_str());
    } else {
      RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kKey, kValue);
    }
  }
  // A copy would write the old value back a second time, possibly in the middle of another test.
  KillTimeoutSetting(const KillTimeoutSetting&) = delete;
  KillTimeoutSetting& operator=(const KillTimeoutSetting&) = delete;

 private:
  static constexpr const wchar_t* kKey = L"SYSTEM\\CurrentControlSet\\Control";
  static constexpr const wchar_t* kValue = L"WaitToKillServiceTimeout";
  static void Set(const wchar_t* text) {
    // The registry wants the size in bytes with the terminator included: "1500" is (4 + 1) * 2 =
    // 10 bytes.
    const DWORD size = static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t));
    EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, kValue, REG_SZ, text, size), ERROR_SUCCESS);
  }
  std::optional<std::wstring> old_;
};

TEST_F(ServiceHostTest, AStopThatOutlastsTheKillTimeoutFailsAndUninstallKeepsTheService) {
  // The value is in milliseconds, so 1500 appears as 1.5s in the messages below. The old setting
  // returns when the test body ends, before TearDown sends its own stop.
  const KillTimeoutSetting patience(L"1500");
  InstallProbe();
  StartProbe();
  Touch("host_probe.hang_stop");
  auto stopped = host_->Control("stop");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "Failed to stop " + display_ + ": the service did not stop within 1.5s");
  // Deleting it would leave its process running unseen.
  auto uninstalled = host_->Control("uninstall");
  ASSERT_FALSE(uninstalled);
  EXPECT_EQ(uninstalled.error().message(),
            "Failed to uninstall " + display_ + ": the service did not stop within 1.5s");
  EXPECT_TRUE(ServiceView(wname_).exists());

  // No new stop is requested: the earlier one is still under way in the probe and completes once
  // the marker is gone.
  fs::remove(dir_ / "host_probe.hang_stop");
  EXPECT_EQ(ServiceView(wname_).WaitFor(SERVICE_STOPPED).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
}

// A stop that takes a while (a worker's grace) stays stop-pending with a
// checkpoint that advances, so that the manager sees it under way, and a
// wait hint that covers the longest grace.
TEST_F(ServiceHostTest, ALongStopKeepsAdvancingItsCheckpoint) {
  const KillTimeoutSetting patience(L"20000");
  InstallProbe();
  StartProbe();
  Touch("host_probe.hang_stop");
  UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ASSERT_TRUE(manager) << GetLastError();
  UniqueScHandle service(OpenServiceW(manager.get(), wname_.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
  ASSERT_TRUE(service) << GetLastError();
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) << GetLastError();

  const ServiceView view(wname_);
  const SERVICE_STATUS first = view.WaitFor(SERVICE_STOP_PENDING);
  ASSERT_EQ(first.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  SERVICE_STATUS later = first;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (later.dwCheckPoint < first.dwCheckPoint + 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    later = view.Status();
  }
  EXPECT_EQ(later.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_GE(later.dwCheckPoint, first.dwCheckPoint + 2) << "the checkpoint stood still";
  EXPECT_GE(later.dwWaitHint, 15000u);

  fs::remove(dir_ / "host_probe.hang_stop");
  const SERVICE_STATUS stopped = view.WaitFor(SERVICE_STOPPED);
  EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(Journal(), "start\nstop\n");
}

TEST_F(ServiceHostTest, UninstallStopsARunningServiceFirst) {
  InstallProbe();
  StartProbe();
  DWORD process_id = 0;
  {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceStatusEx(ServiceView(wname_).get(), SC_STATUS_PROCESS_INFO,
                                     reinterpret_cast<BYTE*>(&status), sizeof status, &needed))
        << GetLastError();
    process_id = status.dwProcessId;
  }
  // Opened before the uninstall, since a handle keeps the process object available after the
  // process ends and its id from being reused. SYNCHRONIZE is all that waiting needs.
  UniqueHandleW process(OpenProcess(SYNCHRONIZE, FALSE, process_id));
  ASSERT_TRUE(process) << GetLastError();

  auto uninstalled = host_->Control("uninstall");
  ASSERT_TRUE(uninstalled) << uninstalled.error().message();
  // Nothing of it runs once uninstall returns: no wait here.
  EXPECT_EQ(WaitForSingleObject(process.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(Journal(), "start\nstop\n");
  WaitUntilDeleted();
  EXPECT_EQ(ServiceView(wname_).error(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(ServiceHostTest, ActionsOnAServiceThatIsNotInstalled) {
  auto state = host_->QueryState();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message(), "the service is not installed");

  for (const char* action : {"start", "stop", "restart"}) {
    SCOPED_TRACE(action);
    auto done = host_->Control(action);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().Is(ERROR_SERVICE_DOES_NOT_EXIST)) << done.error().message();
    EXPECT_EQ(done.error().message(), "Failed to " + std::string(action) + " " + display_ + ": " +
                                          SystemMessage(ERROR_SERVICE_DOES_NOT_EXIST));
  }
  // Uninstall words the missing service itself, whereas the three actions above pass on the
  // system's message for the error code.
  auto uninstall = host_->Control("uninstall");
  ASSERT_FALSE(uninstall);
  EXPECT_EQ(uninstall.error().message(),
            "Failed to uninstall " + display_ + ": service " + name_ + " is not installed");
}

TEST_F(ServiceHostTest, UnknownActionsChangeNothing) {
  // Action names are matched exactly, letter case included, so "Stop" and "INSTALL" are as unknown
  // as "bogus".
  for (const char* action : {"bogus", "Stop", "INSTALL", ""}) {
    SCOPED_TRACE(action);
    auto done = host_->Control(action);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(),
              "Failed to " + std::string(action) + " " + display_ + ": Unknown action " + std::string(action));
  }
  EXPECT_FALSE(ServiceView(wname_).exists());
}

TEST_F(ServiceHostTest, InteractiveRunStopsOnCtrlC) {
  // Not started by services.exe: the probe runs in a console of its own.
  std::wstring line = L"\"" + probe_.wstring() + L"\" \"" + wname_ + L"\" run";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(probe_.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                             nullptr, &startup, &info))
      << GetLastError();
  UniqueHandleW process(info.hProcess);
  UniqueHandleW thread(info.hThread);

  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Ctrl+C is sent only after the program has logged its start. Until the journal exists it reads
  // as empty, so the loop simply goes on.
  while (Journal() != "start\n" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(Journal(), "start\n");

  // Ctrl+C reaches every process of a console: join the probe's, and keep
  // ignoring it here for good, since its delivery to this process may come
  // after the detach. (Wine cannot send Ctrl+Break to a process group.)
  FreeConsole();
  // A process can be attached to one console at a time, so this call would fail had the test not
  // left its own console first.
  ASSERT_TRUE(AttachConsole(info.dwProcessId)) << GetLastError();
  SetConsoleCtrlHandler(nullptr, TRUE);
  // Group 0 addresses all processes that share the caller's console, which after the attach means
  // the probe's.
  EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
  FreeConsole();

  // Dividing 60 seconds by one millisecond gives the plain count 60000 that the wait expects. A
  // probe that outlasts it is terminated, as it would otherwise keep running and hold on to files
  // that TearDown has to remove.
  if (WaitForSingleObject(process.get(), static_cast<DWORD>(kPatience / std::chrono::milliseconds(1))) !=
      WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 99);
    FAIL() << "the probe did not stop on Ctrl+C";
  }
  DWORD exit_code = 0;
  GetExitCodeProcess(process.get(), &exit_code);
  EXPECT_EQ(exit_code, 0u);
  EXPECT_EQ(Journal(), "start\nstop\n");
}

// Installs and starts nothing, so it needs no fixture.
TEST(ServiceInteractiveTest, ATestProcessIsInteractive) {
  // Started by the test runner, not by services.exe.
  EXPECT_TRUE(Interactive());
}

}  // namespace
}  // namespace korvex::service
