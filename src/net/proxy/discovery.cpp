#include "net/proxy/discovery.h"
#include "base/strings.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "base/environment.h"
#include "base/file_io.h"
#include "base/json_decode.h"
#include "base/path.h"
#include "base/self.h"
#include "log/local_time.h"
#include "net/proxy/url_parts.h"
#include "net/proxy_bypass.h"

namespace korvex::api::proxy {
namespace {

// A value of the application-defined range of Windows error numbers (bit
// 29), so that no system error can pass for it.
constexpr std::uint32_t kNotFoundCode = 0x20000001;
constexpr std::int64_t kMaxConfigFileSize = 1 << 20;

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// --- diagnostic stream ---

std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// --- configuration file ---

Result<std::string> ReadWholeFile(const std::string& path) {
  auto file = File::Open(path, File::Mode::kRead);
  if (!file) return Fail(file.error());
  std::string content;
  char buffer[16384];
  for (;;) {
    auto n = file->Read(buffer, sizeof buffer);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    content.append(buffer, *n);
    // The size was checked before; a file that grows meanwhile stops here.
    if (content.size() > static_cast<std::size_t>(kMaxConfigFileSize)) break;
  }
  return content;
}

}  // namespace

Error notFoundError() { return Error::System(kNotFoundCode, "No proxy found"); }

bool isNotFound(const Error& err) { return err.inner() == nullptr && err.code() == kNotFoundCode; }

void writeDiagnostic(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(SinkMutex());
  if (Sink()) {
    Sink()(line);
    return;
  }
  const log::LocalTime t = log::ToLocal(std::chrono::system_clock::now());
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  (void)WriteStderr(prefix + line);
}

void setDiagnosticSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

void provider::init() {
  getEnv = [](std::string_view name) { return GetEnv(name).value_or(std::string()); };
  resolveTimeout = 5000;
  connectTimeout = 5000;
  sendTimeout = 20000;
  receiveTimeout = 20000;
}

ProxyPtr provider::get(std::string_view protocol, const Url& target) const {
  if (ProxyPtr found = readConfigFileProxy(protocol)) return found;
  return readSystemEnvProxy(protocol, target);
}

ProxyPtr provider::readConfigFileProxy(std::string_view protocol) const {
  auto entries = unmarshalProxyConfigFile();
  if (!entries) {
    writeDiagnostic("[proxy.Provider.readConfigFileProxy]: " + entries.error().message() + "\n");
    return nullptr;
  }
  const auto entry = entries->find(std::string(protocol));
  if (entry == entries->end()) return nullptr;
  if (auto url = ParseURL(entry->second, ""); url) {
    if (auto made = NewProxy(&*url, "ConfigurationFile"); made) return *made;
  }
  writeDiagnostic("[proxy.Provider.readConfigFileProxy]: invalid config file proxy, skipping \"" +
                  std::string(protocol) + "\": \"" + MaskCredentials(entry->second) + "\"\n");
  return nullptr;
}

Result<std::map<std::string, std::string>> provider::unmarshalProxyConfigFile() const {
  std::map<std::string, std::string> entries;
  if (configFile.empty()) return entries;
  // The platform's own cleaning: Windows paths on Windows; on POSIX the
  // Windows form (backslashes) would name another file.
  const std::string path = JoinPath({configFile});
  auto status = StatPath(path);
  if (!status) return Fail(status.error());
  if (!status->exists) return Fail("proxy configuration file not present: " + path);
  if (status->directory) return Fail("proxy configuration file is a directory: " + path);
  if (status->size <= 0) return Fail("proxy configuration file empty: " + path);
  if (status->size > kMaxConfigFileSize) return Fail("proxy configuration file too large: " + path);
  auto content = ReadWholeFile(path);
  if (!content) return Fail("failed to read proxy configuration file: " + path + ": " + content.error().message());
  auto unmarshalFailure = [&path](std::string_view cause) {
    return Fail("failed to unmarshal proxy configuration file: " + path + ": " + std::string(cause));
  };
  auto value = json::DecodeFirstValue(*content);
  if (!value) return unmarshalFailure(value.error().message());
  if (value->is_null()) return entries;
  if (!value->is_object()) {
    return unmarshalFailure("JSON " + std::string(json::KindName(*value)) +
                            " cannot be read as a map of strings");
  }
  for (const auto& [name, member] : value->items()) {
    std::string text;
    if (member.is_string()) {
      text = member.get<std::string>();
    } else if (!member.is_null()) {
      return unmarshalFailure("JSON " + std::string(json::KindName(member)) +
                              " cannot be read as a map value, a string");
    }
    entries[AsciiLower(name)] = std::move(text);
  }
  return entries;
}

ProxyPtr provider::readSystemEnvProxy(std::string_view protocol, const Url& target) const {
  const std::string base = std::string(protocol).starts_with("socks") ? "all" : std::string(protocol);
  const std::string names[] = {Upper(base + "_proxy"), AsciiLower(base + "_proxy")};
  const std::pair<std::string, std::string> bypassLists[] = {{"NO_PROXY", getEnv("NO_PROXY")},
                                                             {"no_proxy", getEnv("no_proxy")}};
  for (const std::string& name : names) {
    auto found = parseEnvProxy(name);
    if (!found) {
      if (!isNotFound(found.error())) {
        // The parser's errors show no user information.
        const std::string cause = found.error().message();
        writeDiagnostic("[proxy.Provider.readSystemEnvProxy]: failed to parse \"" + name + "\" value: " + cause +
                        "\n");
      }
      continue;
    }
    bool bypassed = false;
    for (const auto& [listName, list] : bypassLists) {
      if (list.empty()) continue;
      bypassed = isProxyBypass(target, list, ",");
      writeDiagnostic("[proxy.Provider.readSystemEnvProxy]: \"" + listName + "\"=\"" + list +
                      "\", targetUrl=" + target.ToString() + ", bypass=" + (bypassed ? "true" : "false"));
      if (bypassed) break;
    }
    if (!bypassed) return *found;
  }
  return nullptr;
}

Result<ProxyPtr> provider::parseEnvProxy(std::string_view name) const {
  auto url = parseEnvURL(name);
  if (!url) return Fail(url.error());
  return NewProxy(&*url, "Environment[" + std::string(name) + "]");
}

Result<Url> provider::parseEnvURL(std::string_view name) const {
  const std::string value(TrimSpace(getEnv(name)));
  if (value.empty()) return Fail(notFoundError());
  return ParseURL(value, "");
}

bool provider::isProxyBypass(const Url& target, std::string_view list, std::string_view separator) const {
  auto split = SplitHostPort(&target);
  if (!split) return BypassListCovers(list, separator, "", "");
  std::string port = split->port != 0 ? std::to_string(split->port) : std::string();
  if (port.empty() && target.scheme == "https") port = "443";
  if (port.empty() && target.scheme == "http") port = "80";
  return BypassListCovers(list, separator, split->host, port);
}

ProxyPtr fileEnvProvider::GetProxy(std::string_view protocol, std::string_view targetUrl) const {
  return base_.get(protocol, ParseTargetURL(targetUrl, protocol));
}

}  // namespace korvex::api::proxy
