#include "agent/release.h"

#include <string>
#include <utility>

#include "base/file_io.h"
#include "base/json_decode.h"
#include "base/path.h"
#include "base/strings.h"
#include "install/install_dir.h"
#include "install/staging_dir.h"
#include "log/logger.h"
#include "net/url.h"

namespace korvex::agent {
namespace {

// "service_name" becomes the binary's file name: one plain name, or empty.
Status CheckPlainFileName(std::string_view name) {
  const bool plain = name != "." && name != ".." && name.find_first_of(std::string_view("/\\:\0", 4)) ==
                                                        std::string_view::npos;
  if (!plain) return Fail("\"service_name\" " + Quote(name) + " is not a plain file name");
  return install::CheckPlainName("\"service_name\"", name);
}

}  // namespace

Result<CustomVersions> DecodeCustomVersions(std::string_view bytes) {
  auto value = json::DecodeFirstValue(bytes);
  if (!value) return Fail(value.error());
  auto object = json::ObjectOf(*value, "CustomVersions");
  if (!object) return Fail(object.error());
  CustomVersions versions;
  if (*object == nullptr) return versions;
  auto service = json::ObjectMember(**object, "korvex_service",
                                    "field CustomVersions.korvex_service, a CustomServiceVersion");
  if (!service) return Fail(service.error());
  if (*service == nullptr) return versions;
  if (auto read = json::ReadStringFields(**service, "CustomVersions.korvex_service", versions.service,
                                         {{"base_download_path", &CustomServiceVersion::base_download_path},
                                          {"version", &CustomServiceVersion::version},
                                          {"cluster", &CustomServiceVersion::cluster},
                                          {"service_name", &CustomServiceVersion::service_name}});
      !read) {
    return Fail(read.error());
  }
  return versions;
}

Result<bool> AgentRelease::ApplyCustomVersions(const std::string& dir, backend::ComponentMetadata& metadata) {
  auto bytes = ReadWholeFile(JoinPath({dir, kCustomVersionsFileName}));
  if (!bytes) {
    if (IsMissingFile(bytes.error())) return false;
    return Fail(bytes.error());
  }

  auto versions = DecodeCustomVersions(*bytes);
  if (!versions) return Fail(versions.error());
  const CustomServiceVersion& custom = versions->service;
  auto url = net::Url::Parse(custom.base_download_path);
  if (!url) return Fail(url.error());
  if (auto name = CheckPlainFileName(custom.service_name); !name) return Fail(name.error());
  url->path = PosixJoin({url->path, custom.cluster, custom.version, custom.service_name});
  const std::string address = url->ToString();

  metadata.download_url = address;
  metadata.download_url_v2 = address;
  metadata.filename = custom.service_name;
  metadata.version = custom.version;
  return true;
}

Result<AgentRelease> AgentRelease::Make(backend::ComponentMetadata metadata, std::string install_dir) {
  auto custom = ApplyCustomVersions(install_dir, metadata);
  if (!custom) LogWarning("Failed loading custom version data: " + custom.error().message());
  auto release = InPlace(std::move(metadata), std::move(install_dir));
  if (release) release->overridden_ = custom.value_or(false);
  return release;
}

Result<AgentRelease> AgentRelease::InPlace(backend::ComponentMetadata metadata, std::string install_dir) {
  // Its length only: the text itself is too long to repeat.
  if (metadata.version.size() > kMaxVersionLength) {
    return Fail("Version is refused: it is " + std::to_string(metadata.version.size()) +
                " characters long, more than " + std::to_string(kMaxVersionLength));
  }
  if (auto names = install::CheckAgentFileNames(metadata.filename, metadata.config_name); !names) {
    return Fail(names.error());
  }
  std::string exec_path = JoinPath({install_dir, metadata.filename});
  return AgentRelease(std::move(metadata), std::move(install_dir), std::move(exec_path), false);
}

std::string AgentRelease::PathOf(std::string_view name) const { return JoinPath({dir_, name}); }

std::string AgentRelease::StagingDir() const { return install::StagingDirOf(dir_); }

}  // namespace korvex::agent
