#include "updater/config.h"

#include "base/file_io.h"
#include "base/json_decode.h"
#include "base/path.h"
#include "log/logger.h"

namespace korvex::updater {

namespace {

Result<UpdaterConfig> ConfigOf(const json::Value& value) {
  UpdaterConfig config;
  auto object = json::ObjectOf(value, "KorvexUpdaterConfig");
  if (!object) return Fail(object.error());
  if (*object != nullptr) {
    if (auto read = json::ReadString(**object, "api_url", "KorvexUpdaterConfig.api_url", config.api_url); !read) {
      return Fail(read.error());
    }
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
