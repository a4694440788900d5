#include "agent/agent.h"

#include <string>
#include <utility>

#include "base/file_io.h"
#include "base/json_decode.h"
#include "base/path.h"
#include "base/text.h"
#include "install/install_dir.h"
#include "log/logger.h"
#include "net/url.h"

namespace korvex::updater {
namespace {

// "service_name" becomes the binary's file name: one plain name, or empty.
Status CheckPlainFileName(std::string_view name) {
  const bool plain = name != "." && name != ".." && name.find_first_of(std::string_view("/\\:\0", 4)) ==
                                                        std::string_view::npos;
  if (!plain) return Fail("\"service_name\" " + Quote(name) + " is not a plain file name");
  return {};
}

Status ReadServiceVersion(const json::Value& object, CustomServiceVersion& out) {
  struct Binding {
    const char* key;
    std::string CustomServiceVersion::*field;
  };
  static constexpr Binding kFields[] = {
      {"base_download_path", &CustomServiceVersion::BaseDownloadPath},
      {"version", &CustomServiceVersion::Version},
      {"cluster", &CustomServiceVersion::Cluster},
      {"service_name", &CustomServiceVersion::ServiceName},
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
  if (*object == nullptr) return versions;
  const json::Value* service = json::FindMember(**object, "korvex_service");
  if (service == nullptr || service->is_null()) return versions;
  if (!service->is_object()) {
    return Fail("JSON " + std::string(json::KindName(*service)) +
                " cannot be read as field CustomVersions.korvex_service, a CustomServiceVersion");
  }
  if (auto read = ReadServiceVersion(*service, versions.Service); !read) return Fail(read.error());
  return versions;
}

Status KorvexService::loadCustomMetaData(api::ComponentMetaData& metadata) const {
  auto bytes = ReadWholeFile(JoinPath({Dir, kCustomVersionsFileName}));
  if (!bytes) {
    // A missing directory counts as a missing file, as it does for "does not exist".
    if (bytes.error().Is(kErrorFileNotFound) || bytes.error().Is(kErrorPathNotFound)) return {};
    return Fail(bytes.error());
  }

  auto versions = DecodeCustomVersions(*bytes);
  if (!versions) return Fail(versions.error());
  const CustomServiceVersion& custom = versions->Service;
  auto url = Url::Parse(custom.BaseDownloadPath);
  if (!url) return Fail(url.error());
  if (auto name = CheckPlainFileName(custom.ServiceName); !name) return name;
  url->path = PosixJoin({url->path, custom.Cluster, custom.Version, custom.ServiceName});
  const std::string address = url->ToString();

  metadata.Download_url = address;
  metadata.Download_url_v2 = address;
  metadata.Filename = custom.ServiceName;
  metadata.Version = custom.Version;
  return {};
}

Status KorvexService::SetMetaData(api::ComponentMetaData metadata) {
  auto location = utils::GetInstallPath();
  if (!location) return Fail(location.error());
  std::string previous_dir = std::exchange(Dir, location->dir);
  if (auto custom = loadCustomMetaData(metadata); !custom) {
    LogWarning("Failed loading custom version data: " + custom.error().message());
  }
  auto inside = utils::CheckInsideInstallDir("Filename", metadata.Filename);
  if (inside) inside = utils::CheckInsideInstallDir("Config_name", metadata.Config_name);
  if (!inside) {
    Dir = std::move(previous_dir);
    return inside;
  }
  ExecPath = JoinPath({Dir, metadata.Filename});
  MetaData = std::move(metadata);
  return {};
}

Status KorvexService::controlKorvexService(std::string_view action) {
  auto command = std::make_shared<Command>(CommandSetup{
      .program = ExecPath,
      .args = {"-service", std::string(action)},
      .working_dir = Dir,
      .collect_stdout = false,
  });
  const std::string what = "korvex service command \"-service " + std::string(action) + "\"";
  {
    // Started under the lock, so that Stop either refuses it or kills it.
    std::lock_guard lock(cmd_mutex_);
    if (stopping_) return Fail(what + " not run: the updater is stopping");
    cmd = command;
    if (auto started = command->Start(); !started) {
      return Fail(Error::Wrap(what, started.error()));
    }
  }
  auto status = command->Wait();
  if (!status) return Fail(Error::Wrap(what + " failed", status.error()));
  if (*status != 0) return Fail(what + " exited with status " + std::to_string(*status));
  return {};
}

Status KorvexService::uninstallKorvexService() {
  (void)stopKorvexService();  // it may not run or not be registered
  return controlKorvexService("uninstall");
}

Status KorvexService::installKorvexService() {
  (void)uninstallKorvexService();  // an old registration is always cleared first
  return controlKorvexService("install");
}

bool KorvexService::isRunning() {
  Command query(CommandSetup{.program = ExecPath, .args = {"-status"}, .collect_stdout = true});
  auto status = RunCommandFor(query, kStatusQueryLimit);
  if (status && *status != 0) status = Fail("exit status " + std::to_string(*status));
  if (!status) {
    LogError("error reading korvex-service status: " + status.error().message());
    return false;
  }
  std::string answer;
  for (const char c : query.output()) {
    if (c != '\n' && c != ' ' && c != '\t') answer += c;
  }
  return answer == "1";
}

bool KorvexService::stopping() {
  std::lock_guard lock(cmd_mutex_);
  return stopping_;
}

void KorvexService::killLastCommand() {
  std::lock_guard lock(cmd_mutex_);
  stopping_ = true;
  if (cmd && cmd->started()) {
    (void)cmd->Kill();  // usually ended long ago; nothing to do then
  }
}

}  // namespace korvex::updater
