#include "net/proxy/discovery.h"

#include <utility>
#include <vector>

#include "base/environment.h"
#include "base/file_io.h"
#include "base/json_decode.h"
#include "base/path.h"
#include "base/strings.h"
#include "log/diagnostics.h"
#include "net/proxy/contract_texts.h"
#include "net/proxy/url_parts.h"
#include "net/proxy_bypass.h"

namespace korvex::proxy {
namespace {

constexpr std::int64_t kMaxConfigFileSize = 1 << 20;

// --- configuration file ---

// Not base's ReadWholeFile: the size was checked before reading, and a file
// that grows meanwhile is read up to just past the limit, not refused.
Result<std::string> ReadCheckedFile(const std::string& path) {
  auto file = File::Open(path, File::Mode::kRead);
  if (!file) return Fail(file.error());
  std::string content;
  char buffer[16384];
  for (;;) {
    auto n = file->Read(buffer, sizeof buffer);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    content.append(buffer, *n);
    if (content.size() > static_cast<std::size_t>(kMaxConfigFileSize)) break;
  }
  return content;
}

}  // namespace

Error NotFoundError() { return Error(std::string(contract::kNotFound)).In(ErrorCategory::kNotFound); }

// A system error that says "not found" (a missing file, a missing service) is
// a source that failed, not one with nothing to say: it carries a number.
bool IsNotFound(const Error& err) { return err.inner() == nullptr && err.code() == 0 && err.IsNotFound(); }

bool IsBypassed(const net::Url& target, std::string_view list, std::string_view separator) {
  auto split = SplitHostPort(target);
  if (!split) return net::BypassListCovers(list, separator, "", "");
  std::string port = split->port != 0 ? std::to_string(split->port) : std::string();
  if (port.empty() && target.scheme == "https") port = "443";
  if (port.empty() && target.scheme == "http") port = "80";
  return net::BypassListCovers(list, separator, split->host, port);
}

FileEnvSource::FileEnvSource()
    : FileEnvSource({}, [](std::string_view name) { return GetEnv(name).value_or(std::string()); }) {}

FileEnvSource::FileEnvSource(std::string config_file, EnvReader get_env)
    : config_file_(std::move(config_file)), get_env_(std::move(get_env)) {}

std::optional<Proxy> FileEnvSource::Get(std::string_view protocol, const net::Url& target) const {
  if (auto found = ConfigFileProxy(protocol)) return found;
  return EnvironmentProxy(protocol, target);
}

std::optional<Proxy> FileEnvSource::ConfigFileProxy(std::string_view protocol) const {
  auto entries = ReadConfigFile();
  if (!entries) {
    log::WriteDiagnostic(FillIn(contract::kConfigFileUnreadable, {entries.error().message()}));
    return std::nullopt;
  }
  const auto entry = entries->find(std::string(protocol));
  if (entry == entries->end()) return std::nullopt;
  if (auto url = ParseUrl(entry->second, ""); url) {
    if (auto made = Proxy::Make(*url, contract::kSourceConfigurationFile); made) return std::move(*made);
  }
  log::WriteDiagnostic(FillIn(contract::kConfigFileEntrySkipped, {protocol, MaskCredentials(entry->second)}));
  return std::nullopt;
}

Result<std::map<std::string, std::string>> FileEnvSource::ReadConfigFile() const {
  std::map<std::string, std::string> entries;
  if (config_file_.empty()) return entries;
  // The platform's own cleaning: Windows paths on Windows; on POSIX the
  // Windows form (backslashes) would name another file.
  const std::string path = JoinPath({config_file_});
  auto status = StatPath(path);
  if (!status) return Fail(status.error());
  if (!status->exists) return Fail(FillIn(contract::kConfigFileNotPresent, {path}));
  if (status->directory) return Fail(FillIn(contract::kConfigFileIsDirectory, {path}));
  if (status->size <= 0) return Fail(FillIn(contract::kConfigFileEmpty, {path}));
  if (status->size > kMaxConfigFileSize) return Fail(FillIn(contract::kConfigFileTooLarge, {path}));
  auto content = ReadCheckedFile(path);
  if (!content) return Fail(FillIn(contract::kConfigFileReadFailed, {path, content.error().message()}));
  auto decode_failure = [&path](std::string_view cause) {
    return Fail(FillIn(contract::kConfigFileDecodeFailed, {path, cause}));
  };
  auto value = json::DecodeFirstValue(*content);
  if (!value) return decode_failure(value.error().message());
  if (value->is_null()) return entries;
  if (!value->is_object()) {
    return decode_failure(json::CannotReadAs(*value, "a map of strings"));
  }
  for (const auto& [name, member] : value->items()) {
    std::string text;
    if (member.is_string()) {
      text = member.get<std::string>();
    } else if (!member.is_null()) {
      return decode_failure(json::CannotReadAs(member, "a map value, a string"));
    }
    entries[AsciiLower(name)] = std::move(text);
  }
  return entries;
}

std::optional<Proxy> FileEnvSource::EnvironmentProxy(std::string_view protocol, const net::Url& target) const {
  const std::string base = std::string(protocol).starts_with("socks") ? "all" : std::string(protocol);
  const std::string names[] = {AsciiUpper(base + "_proxy"), AsciiLower(base + "_proxy")};
  const std::pair<std::string, std::string> bypass_lists[] = {{"NO_PROXY", get_env_("NO_PROXY")},
                                                              {"no_proxy", get_env_("no_proxy")}};
  for (const std::string& name : names) {
    auto found = ParseEnvProxy(name);
    if (!found) {
      if (!IsNotFound(found.error())) {
        // The parser's errors show no user information.
        const std::string cause = found.error().message();
        log::WriteDiagnostic(FillIn(contract::kEnvValueUnparsable, {name, cause}));
      }
      continue;
    }
    bool bypassed = false;
    for (const auto& [list_name, list] : bypass_lists) {
      if (list.empty()) continue;
      bypassed = IsBypassed(target, list, ",");
      log::WriteDiagnostic(
          FillIn(contract::kEnvBypassChecked, {list_name, list, target.ToString(), bypassed ? "true" : "false"}));
      if (bypassed) break;
    }
    if (!bypassed) return std::move(*found);
  }
  return std::nullopt;
}

Result<Proxy> FileEnvSource::ParseEnvProxy(std::string_view name) const {
  auto url = ParseEnvUrl(name);
  if (!url) return Fail(url.error());
  return Proxy::Make(*url, FillIn(contract::kSourceEnvironment, {name}));
}

Result<net::Url> FileEnvSource::ParseEnvUrl(std::string_view name) const {
  const std::string value(TrimSpace(get_env_(name)));
  if (value.empty()) return Fail(NotFoundError());
  return ParseUrl(value, "");
}

std::optional<Proxy> FileEnvProvider::GetProxy(std::string_view protocol, std::string_view target_url) const {
  return source_.Get(protocol, ParseTargetUrl(target_url, protocol));
}

}  // namespace korvex::proxy
