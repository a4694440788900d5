#include "registry/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/fd_posix.h"
#include "base/strings.h"

namespace korvex::registry {
namespace {

constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr const char* kDefaultRoot = "/etc/korvex/registry";

std::string RootDir() {
  const char* root = std::getenv("KORVEX_REGISTRY_ROOT");
  return root != nullptr && *root != '\0' ? root : kDefaultRoot;
}

// A name that maps onto exactly one file name inside its directory.
bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The key's directory elements: the path split at "\", empty elements
// (doubled or trailing separators) skipped.
Result<std::vector<std::string>> KeyElements(std::string_view keyPath) {
  std::vector<std::string> elements;
  while (!keyPath.empty()) {
    const std::size_t cut = keyPath.find('\\');
    const std::string_view element = keyPath.substr(0, cut);
    if (!element.empty()) {
      if (!IsPlainName(element)) return Fail(Error::System(kErrorInvalidParameter));
      elements.emplace_back(element);
    }
    if (cut == std::string_view::npos) break;
    keyPath.remove_prefix(cut + 1);
  }
  return elements;
}

Error FromErrno(int error, std::string_view what) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:  // an element of the key path is a value
      return Error::System(kErrorFileNotFound);
    case EACCES:
    case EPERM:
      return Error::System(kErrorAccessDenied);
    default:
      return Error(std::string(what) + ": " + std::strerror(error));
  }
}

std::string KeyDir(const std::vector<std::string>& elements) {
  std::string dir = RootDir();
  for (const std::string& element : elements) dir += "/" + element;
  return dir;
}

Result<UniqueFd> OpenKey(std::string_view keyPath) {
  auto elements = KeyElements(keyPath);
  if (!elements) return Fail(elements.error());
  UniqueFd key(::open(KeyDir(*elements).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!key) return Fail(FromErrno(errno, "open registry key"));
  return key;
}

// A stored value: its type line and its data.
struct Value {
  std::string type;
  std::string data;
};

Result<Value> ReadValue(std::string_view keyPath, std::string_view valueName) {
  if (!IsPlainName(valueName)) return Fail(Error::System(kErrorInvalidParameter));
  auto key = OpenKey(keyPath);
  if (!key) return Fail(key.error());
  // Non-blocking, so a stray FIFO in the tree cannot hang the reader.
  UniqueFd file(::openat(key->get(), std::string(valueName).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return Fail(FromErrno(errno, "open registry value"));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return Fail(FromErrno(errno, "read registry value"));
  // A subkey of that name is not a value.
  if (!S_ISREG(status.st_mode)) return Fail(Error::System(kErrorFileNotFound));

  std::string content;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FromErrno(errno, "read registry value"));
    }
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }

  Value value;
  const std::size_t eol = content.find('\n');
  value.type = content.substr(0, eol);
  if (!value.type.empty() && value.type.back() == '\r') value.type.pop_back();
  if (eol != std::string::npos) value.data = content.substr(eol + 1);
  if (!value.data.empty() && value.data.back() == '\n') value.data.pop_back();
  return value;
}

// Writes the whole file under a temporary name and renames it over the old
// one, so a reader in another process sees the old or the new value, never
// a part. The new file replaces the old one's mode with 0600 (mkostemp's).
Status WriteValueFile(const std::string& dir, std::string_view valueName, std::string_view content) {
  std::string temp = dir + "/.korvex-XXXXXX";
  UniqueFd file(::mkostemp(temp.data(), O_CLOEXEC));
  if (!file) return Fail(FromErrno(errno, "create registry value"));
  const auto discard = [&temp](Error error) {
    ::unlink(temp.c_str());
    return Fail(std::move(error));
  };
  // mkostemp's 0600 less the umask; say it outright.
  if (::fchmod(file.get(), 0600) != 0) return discard(FromErrno(errno, "create registry value"));
  while (!content.empty()) {
    const ssize_t n = ::write(file.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(FromErrno(errno, "write registry value"));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(file.get()) != 0) return discard(FromErrno(errno, "write registry value"));
  file.reset();
  const std::string target = dir + "/" + std::string(valueName);
  if (::rename(temp.c_str(), target.c_str()) != 0) return discard(FromErrno(errno, "write registry value"));
  return {};
}

// Writes a REG_SZ, creating the key and its missing parents as
// RegCreateKeyEx does. A private key's directory is made 0700 (an existing
// one is turned 0700) before the value goes in; its parents are left alone.
Status WriteString(std::string_view keyPath, std::string_view valueName, std::string_view value,
                   bool privateKey) {
  if (!IsPlainName(valueName)) return Fail(Error::System(kErrorInvalidParameter));
  auto elements = KeyElements(keyPath);
  if (!elements) return Fail(elements.error());
  std::string dir = RootDir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(FromErrno(ec.value(), "create registry root " + dir));
  for (std::size_t i = 0; i < elements->size(); ++i) {
    dir += "/" + (*elements)[i];
    const mode_t mode = privateKey && i + 1 == elements->size() ? 0700 : 0755;
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail(FromErrno(errno, "create registry key"));
  }
  if (privateKey && ::chmod(dir.c_str(), 0700) != 0) return Fail(FromErrno(errno, "protect registry key"));
  std::string content = "REG_SZ\n";
  content += value;
  content += '\n';
  return WriteValueFile(dir, valueName, content);
}

}  // namespace

Result<std::string> GetString(std::string_view keyPath, std::string_view valueName,
                              std::uint32_t /*access*/) {
  auto value = ReadValue(keyPath, valueName);
  if (!value) return Fail(value.error());
  if (value->type != "REG_SZ" && value->type != "REG_EXPAND_SZ") return Fail(std::string(kUnexpectedTypeText));
  std::string& text = value->data;
  text.resize(std::min(text.size(), text.find('\0')));
  return std::move(text);
}

Result<std::uint64_t> GetInteger(std::string_view keyPath, std::string_view valueName,
                                 std::uint32_t /*access*/) {
  auto value = ReadValue(keyPath, valueName);
  if (!value) return Fail(value.error());
  const bool dword = value->type == "REG_DWORD";
  if (!dword && value->type != "REG_QWORD") return Fail(std::string(kUnexpectedTypeText));
  const std::string& text = value->data;
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() ||
      (dword && number > 0xFFFFFFFFu)) {
    return Fail("registry value \"" + std::string(valueName) + "\" holds no " + value->type + " number: " +
                Quote(text));
  }
  return number;
}

Status CheckKey(std::string_view keyPath, std::uint32_t /*access*/) {
  auto key = OpenKey(keyPath);
  if (!key) return Fail(key.error());
  return {};
}

Status SetString(std::string_view keyPath, std::string_view valueName, std::string_view value,
                 std::uint32_t /*access*/) {
  return WriteString(keyPath, valueName, value, false);
}

Status SetPrivateString(std::string_view keyPath, std::string_view valueName, std::string_view value,
                        std::uint32_t /*access*/) {
  return WriteString(keyPath, valueName, value, true);
}

}  // namespace korvex::registry
