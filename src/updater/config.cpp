#include "updater/config.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "base/file_io.h"
#include "base/json_decode.h"
#include "base/path.h"
#include "base/strings.h"
#include "install/install_dir.h"
#include "log/logger.h"
#include "net/url.h"

namespace korvex::updater {

namespace {

// The limits use the units of their settings: 86400 seconds is one day, 65536 MiB is 64 GiB, and
// 10080 minutes is seven days.
constexpr std::int64_t kLongestHealthCheck = 24 * 60 * 60;
constexpr std::int64_t kLargestBinaryMib = 64 * 1024;
constexpr std::int64_t kLongestPassLimit = 7 * 24 * 60;

// An absent or null member leaves out as it was, which keeps the default. Zero is accepted here,
// unlike in ReadBound, and a fraction such as 1.5 is refused.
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

// A whole number from 1 to `most` under the key, when present.
Status ReadBound(const json::Value& object, const char* key, std::int64_t most, std::int64_t& out) {
  const json::Value* member = json::FindMember(object, key);
  if (member == nullptr || member->is_null()) return {};
  // The lower bound also catches integers too large for the signed type: 18446744073709551615
  // converts to -1 and is refused.
  if (!member->is_number_integer() || member->get<std::int64_t>() < 1 || member->get<std::int64_t>() > most) {
    return Fail(std::string(key) + " must be a whole number from 1 to " + std::to_string(most));
  }
  out = member->get<std::int64_t>();
  return {};
}

Status ReadUpdateWindow(const json::Value& object, std::optional<UpdateWindow>& out) {
  const json::Value* member = json::FindMember(object, "update_window");
  if (member == nullptr || member->is_null()) return {};
  auto window = ParseUpdateWindow(*member);
  if (!window) return Fail(window.error());
  out = *window;
  return {};
}

Status ReadRolloutPosition(const json::Value& object, std::optional<double>& out) {
  const json::Value* member = json::FindMember(object, "rollout_position");
  if (member == nullptr || member->is_null()) return {};
  // NaN compares false both ways and is refused with the rest.
  if (!member->is_number() || !(member->get<double>() >= 0.0 && member->get<double>() <= 1.0)) {
    return Fail("rollout_position must be a number from 0 to 1");
  }
  out = member->get<double>();
  return {};
}

Result<UpdaterConfig> ConfigOf(const json::Value& value) {
  UpdaterConfig config;
  auto object = json::ObjectOf(value, "KorvexUpdaterConfig");
  if (!object) return Fail(object.error());
  if (*object != nullptr) {
    if (auto read = json::ReadStringFields(**object, "KorvexUpdaterConfig", config,
                                           {{"api_url", &UpdaterConfig::api_url}});
        !read) {
      return Fail(read.error());
    }
    if (auto read = ReadHealthCheck(**object, config.health_check); !read) return Fail(read.error());
    std::int64_t max_binary_mib = config.max_binary_mib;
    if (auto read = ReadBound(**object, "max_binary_mib", kLargestBinaryMib, max_binary_mib); !read) {
      return Fail(read.error());
    }
    config.max_binary_mib = static_cast<std::uint64_t>(max_binary_mib);
    std::int64_t pass_limit = config.pass_limit.count();
    if (auto read = ReadBound(**object, "pass_limit_minutes", kLongestPassLimit, pass_limit); !read) {
      return Fail(read.error());
    }
    config.pass_limit = std::chrono::minutes(pass_limit);
    if (auto read = ReadUpdateWindow(**object, config.update_window); !read) return Fail(read.error());
    if (auto read = ReadRolloutPosition(**object, config.rollout_position); !read) return Fail(read.error());
  }
  if (config.api_url.empty()) return Fail("missing configuration parameter 'api_url'");
  return config;
}

constexpr std::size_t kLargestConfigFile = 1024 * 1024;

Status CheckApiUrl(std::string_view text) {
  auto url = net::Url::Parse(text);
  if (!url) return Fail(url.error());
  const std::string scheme = AsciiLower(url->scheme);
  // ASCII alone: what the file holds is then valid UTF-8 whatever the bytes
  // of the command line were (international names go in their ASCII forms).
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
  // The ASCII test also refuses blanks and control characters. The message masks the user
  // information, so a password inside the address is not printed.
  if ((scheme != "http" && scheme != "https") || url->host.empty() || !ascii) {
    return Fail("the backend's address must be an http:// or https:// URL with a host, in ASCII: " +
                net::MaskUserinfo(text));
  }
  return {};
}

// The file's members, or an empty object when there is no file yet.
Result<json::Value> CurrentMembers(const std::string& path) {
  auto bytes = ReadWholeFile(path, kLargestConfigFile);
  if (!bytes) {
    // Only a missing file counts as empty. Any other read error ends the update, since going on
    // would replace settings that could not be read.
    if (IsMissingFile(bytes.error())) return json::Value::object();
    return Fail(bytes.error());
  }
  auto value = json::DecodeFirstValue(*bytes);
  if (!value) return Fail(Error::Wrap("cannot set the backend's address in " + path, value.error()));
  if (!value->is_object()) {
    return Fail("cannot set the backend's address in " + path + ": it holds a JSON " +
                std::string(json::KindName(*value)) + ", not an object");
  }
  return value;
}

}  // namespace

// The address is checked before the file is read, and the file is written last, so a bad address
// or an unreadable file changes nothing.
Status StoreApiUrl(const std::string& dir, std::string_view url) {
  if (auto checked = CheckApiUrl(url); !checked) return checked;
  const std::string path = JoinPath({dir, kConfigFileName});
  auto members = CurrentMembers(path);
  if (!members) return Fail(members.error());
  // Keys match in any letter case when read: no other spelling may outvote
  // the one written now.
  for (auto it = members->begin(); it != members->end();) {
    // erase already returns the following element, so the iterator advances by itself only when
    // nothing was removed. A file with both "API_URL" and "api_url" ends up with one entry.
    it = AsciiLower(it.key()) == "api_url" ? members->erase(it) : std::next(it);
  }
  (*members)["api_url"] = std::string(url);
  return install::WriteInstallFile(dir, kConfigFileName, members->dump(2) + "\n");
}

Result<UpdaterConfig> DecodeUpdaterConfig(std::string_view bytes) {
  auto value = json::DecodeFirstValue(bytes);
  if (!value) return Fail(value.error());
  return ConfigOf(*value);
}

// announce affects only the log lines, not the result. In contrast to StoreApiUrl, a missing file
// is an error here.
Result<UpdaterConfig> LoadConfiguration(const std::string& dir, bool announce) {
  const std::string path = JoinPath({dir, kConfigFileName});
  if (announce) LogInfo("Trying to load " + path);

  auto file = File::Open(path, File::Mode::kRead);
  // The text is the whole message: Error::Wrap would add the system's reason.
  if (!file) return Fail("configuration file " + path + " not available");
  auto value = json::DecodeFirstValueOfFile(*file);
  if (!value) return Fail(value.error());
  file->Close();

  auto config = ConfigOf(*value);
  if (!config) return Fail(config.error());
  if (announce) LogInfo("Loaded configuration from " + path);
  return config;
}

}  // namespace korvex::updater
