#include "updater/config.h"

#include <cstdint>
#include <string>

#include "base/file_io.h"
#include "base/json_decode.h"
#include "base/path.h"
#include "log/logger.h"

namespace korvex::updater {

namespace {

constexpr std::int64_t kLongestHealthCheck = 24 * 60 * 60;

Status ReadHealthCheck(const json::Value& object, std::chrono::seconds& out) {
  const json::Value* member = json::FindMember(object, "health_check_seconds");
  if (member == nullptr || member->is_null()) return {};
  if (!member->is_number_integer() || member->get<std::int64_t>() < 0 ||
      member->get<std::int64_t>() > kLongestHealthCheck) {
    return Fail("health_check_seconds must be a whole number of seconds from 0 to " +
                std::to_string(kLongestHealthCheck));
  }
  out = std::chrono::seconds(member->get<std::int64_t>());
  return {};
}

Result<UpdaterConfig> ConfigOf(const json::Value& value) {
  UpdaterConfig config;
  auto object = json::ObjectOf(value, "KorvexUpdaterConfig");
  if (!object) return Fail(object.error());
  if (*object != nullptr) {
    if (auto read = json::ReadString(**object, "api_url", "KorvexUpdaterConfig.api_url", config.api_url); !read) {
      return Fail(read.error());
    }
    if (auto read = ReadHealthCheck(**object, config.health_check); !read) return Fail(read.error());
  }
  if (config.api_url.empty()) return Fail("missing configuration parameter 'api_url'");
  return config;
}

}  // namespace

Result<UpdaterConfig> DecodeUpdaterConfig(std::string_view bytes) {
  auto value = json::DecodeFirstValue(bytes);
  if (!value) return Fail(value.error());
  return ConfigOf(*value);
}

Result<UpdaterConfig> LoadConfiguration(const std::string& dir) {
  const std::string path = JoinPath({dir, kConfigFileName});
  LogInfo("Trying to load " + path);

  auto file = File::Open(path, File::Mode::kRead);
  if (!file) return Fail("configuration file " + path + " not available");
  auto value = json::DecodeFirstValueOfFile(*file);
  if (!value) return Fail(value.error());
  file->Close();

  auto config = ConfigOf(*value);
  if (!config) return Fail(config.error());
  LogInfo("Loaded configuration from " + path);
  return config;
}

}  // namespace korvex::updater
