#include "updater/config.h"

#include "base/file_io.h"
#include "base/json_decode.h"
#include "base/path.h"
#include "log/logger.h"

namespace korvex::updater {

namespace {

Result<KorvexUpdaterConfig> ConfigOf(const json::Value& value) {
  KorvexUpdaterConfig config;
  auto object = json::ObjectOf(value, "KorvexUpdaterConfig");
  if (!object) return Fail(object.error());
  if (*object != nullptr) {
    if (auto read = json::ReadString(**object, "api_url", "KorvexUpdaterConfig.api_url", config.ApiUrl); !read) {
      return Fail(read.error());
    }
  }
  if (config.ApiUrl.empty()) return Fail("missing configuration parameter 'api_url'");
  return config;
}

}  // namespace

Result<KorvexUpdaterConfig> DecodeKorvexUpdaterConfig(std::string_view bytes) {
  auto value = json::DecodeFirstValue(bytes);
  if (!value) return Fail(value.error());
  return ConfigOf(*value);
}

Result<KorvexUpdaterConfig> loadConfiguration(const std::string& dir) {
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
