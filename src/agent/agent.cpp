/*
 * Drives the agent's service program by running it with command-line switches, and settles
 * beforehand which binary that is. SetMetadata takes the backend's record, lets a local override
 * file replace its addresses, file name and version, and derives exec_path_, which Control and
 * IsRunning then run, so it has to come first. Register and Unregister are built on Control.
 * Control and KillLastCommand share stopping_ and last_command_ under command_mutex_, so another
 * thread can end a command while Control waits for it.
 */
#include "agent/agent.h"

#include <string>
#include <utility>

#include "base/file_io.h"
#include "base/json_decode.h"
#include "base/path.h"
#include "base/strings.h"
#include "install/install_dir.h"
#include "install/install_guard.h"
#include "log/logger.h"
#include "net/url.h"

namespace korvex::agent {
namespace {

// "service_name" becomes the binary's file name: one plain name, or empty.
Status CheckPlainFileName(std::string_view name) {
  // The length 4 is given because the set ends in a NUL byte, which a plain C string would drop;
  // "a/b", "c:x" and ".." all fail here.
  const bool plain = name != "." && name != ".." && name.find_first_of(std::string_view("/\\:\0", 4)) ==
                                                        std::string_view::npos;
  if (!plain) return Fail("\"service_name\" " + Quote(name) + " is not a plain file name");
  return install::CheckPlainName("\"service_name\"", name);
}

Status ReadServiceVersion(const json::Value& object, CustomServiceVersion& out) {
  struct Binding {
    const char* key;
    std::string CustomServiceVersion::*field;
  };
  static constexpr Binding kFields[] = {
      {"base_download_path", &CustomServiceVersion::base_download_path},
      {"version", &CustomServiceVersion::version},
      {"cluster", &CustomServiceVersion::cluster},
      {"service_name", &CustomServiceVersion::service_name},
  };
  for (const auto& [key, field] : kFields) {
    if (auto read = json::ReadString(object, key, std::string("CustomVersions.korvex_service.") + key, out.*field);
        !read) {
      return read;
    }
  }
  return {};
}

}  // namespace

Result<CustomVersions> DecodeCustomVersions(std::string_view bytes) {
  auto value = json::DecodeFirstValue(bytes);
  if (!value) return Fail(value.error());
  auto object = json::ObjectOf(*value, "CustomVersions");
  if (!object) return Fail(object.error());
  CustomVersions versions;
  // A null document is no error and yields the defaults, as does a null or absent korvex_service
  // below.
  if (*object == nullptr) return versions;
  const json::Value* service = json::FindMember(**object, "korvex_service");
  if (service == nullptr || service->is_null()) return versions;
  if (!service->is_object()) {
    return Fail("JSON " + std::string(json::KindName(*service)) +
                " cannot be read as field CustomVersions.korvex_service, a CustomServiceVersion");
  }
  if (auto read = ReadServiceVersion(*service, versions.service); !read) return Fail(read.error());
  return versions;
}

// The metadata is written only after every check has passed, so on failure the caller still holds
// the backend's values, not a mixture.
Status Agent::ApplyCustomVersions(const std::string& dir, backend::ComponentMetadata& metadata) {
  auto bytes = ReadWholeFile(JoinPath({dir, kCustomVersionsFileName}));
  if (!bytes) {
    if (IsMissingFile(bytes.error())) return {};
    return Fail(bytes.error());
  }

  auto versions = DecodeCustomVersions(*bytes);
  if (!versions) return Fail(versions.error());
  const CustomServiceVersion& custom = versions->service;
  auto url = net::Url::Parse(custom.base_download_path);
  if (!url) return Fail(url.error());
  if (auto name = CheckPlainFileName(custom.service_name); !name) return name;
  // With base path "/d", cluster "c", version "1.2" and service name "svc" the path becomes
  // "/d/c/1.2/svc"; the other parts of the base address stay as parsed.
  url->path = PosixJoin({url->path, custom.cluster, custom.version, custom.service_name});
  const std::string address = url->ToString();

  metadata.download_url = address;
  metadata.download_url_v2 = address;
  metadata.filename = custom.service_name;
  metadata.version = custom.version;
  return {};
}

// A bad override is only logged and the backend's record is used; a bad file name is returned as
// an error before any member changes.
Status Agent::SetMetadata(backend::ComponentMetadata metadata, std::string install_dir) {
  if (auto custom = ApplyCustomVersions(install_dir, metadata); !custom) {
    LogWarning("Failed loading custom version data: " + custom.error().message());
  }
  if (auto names = install::CheckAgentFileNames(metadata.filename, metadata.config_name); !names) return names;
  // Built before the moves below, after which install_dir and metadata must not be read.
  exec_path_ = JoinPath({install_dir, metadata.filename});
  dir_ = std::move(install_dir);
  metadata_ = std::move(metadata);
  return {};
}

Status Agent::Control(std::string_view action) {
  auto command = std::make_shared<Command>(CommandSetup{
      .program = exec_path_,
      .args = {"-service", std::string(action)},
      .working_dir = dir_,
      .collect_stdout = false,
  });
  const std::string what = "korvex service command \"-service " + std::string(action) + "\"";
  // Checked, and held so, until the command has ended.
  auto held = install::GuardedProgram::Hold(dir_, exec_path_);
  if (!held) return Fail(Error::Wrap(what + " not run", held.error()));
  {
    // Started under the lock, so that Stop either refuses it or kills it.
    std::lock_guard lock(command_mutex_);
    if (stopping_) return Fail(what + " not run: the updater is stopping");
    // The lock covers the start but not the wait below, since KillLastCommand needs it to reach a
    // command that is still running.
    last_command_ = command;
    if (auto started = command->Start(); !started) {
      return Fail(Error::Wrap(what, started.error()));
    }
  }
  auto status = WaitCommandFor(*command, control_limit_, what);
  if (!status) {
    if (status.error().Is(kErrorTimeout)) return Fail(status.error());  // it names the command
    return Fail(Error::Wrap(what + " failed", status.error()));
  }
  if (*status != 0) return Fail(what + " exited with status " + std::to_string(*status));
  return {};
}

Status Agent::Unregister() {
  (void)Stop();  // it may not run or not be registered
  return Control("uninstall");
}

// Only the install's result is returned, so a failed uninstall, as when nothing was registered,
// does not block it.
Status Agent::Register() {
  (void)Unregister();  // an old registration is always cleared first
  return Control("install");
}

// The query is not stored in last_command_, so KillLastCommand does not reach it;
// kStatusQueryLimit is its own time limit.
Result<bool> Agent::IsRunning() {
  Command query(CommandSetup{.program = exec_path_, .args = {"-status"}, .collect_stdout = true});
  auto held = install::GuardedProgram::Hold(dir_, exec_path_);
  Result<int> status = held ? RunCommandFor(query, kStatusQueryLimit) : Result<int>(Fail(held.error()));
  // Turns a non-zero exit into an error, so a failed hold, a failed run and a bad exit status
  // leave by the same wrapped return; false therefore means that the query itself succeeded.
  if (status && *status != 0) status = Fail("exit status " + std::to_string(*status));
  if (!status) return Fail(Error::Wrap("error reading korvex-service status", status.error()));
  // Whatever else it prints (0, 2 for stopped, nothing) is not running.
  return CleanAgentOutput(query.output()) == "1";
}

bool Agent::Stopping() {
  std::lock_guard lock(command_mutex_);
  return stopping_;
}

void Agent::KillLastCommand() {
  std::lock_guard lock(command_mutex_);
  // Set even when no command was started, so that a Control call taking the lock later is refused.
  stopping_ = true;
  if (last_command_ && last_command_->started()) {
    (void)last_command_->Kill();  // usually ended long ago; nothing to do then
  }
}

}  // namespace korvex::agent
