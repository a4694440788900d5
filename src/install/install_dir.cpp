#include "install/install_dir.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/path.h"
#include "base/self.h"
#include "base/staged_file.h"
#include "base/strings.h"
#include "install/staging_dir.h"
#include "registry/registry.h"

namespace korvex::install {

Result<InstallLocation> GetInstallPath() {
  auto dir = registry::GetKorvexString("InstallPath", registry::kKeyWow64_32Key);
  if (!dir) return Fail(dir.error());
  // A relative directory would follow the working directory, which for a
  // service is the system directory.
  if (!IsAbsolutePath(*dir)) return Fail("InstallPath " + Quote(*dir) + " is not an absolute path");
  InstallLocation location;
  location.exe_path = JoinPath({*dir, kUpdaterExeName});
  // Moved only now, since the join above still reads it.
  location.dir = std::move(*dir);
  return location;
}

namespace {

constexpr std::size_t kCopyPiece = 1024 * 1024;

}  // namespace

Status WriteInstallFile(std::string_view dir, std::string_view name, std::string_view content) {
  // An empty name would make the directory itself the target.
  if (name.empty()) return Fail("no file name to write in " + Quote(dir));
  auto file = StagedFile::Create(JoinPath({dir, name}));
  if (!file) return Fail(file.error());
  if (auto written = file->Write(content); !written) return written;
  return file->Commit();
}

Status CopyIntoInstallDir(std::string_view dir, const std::string& from, std::string_view name) {
  if (name.empty()) return Fail("no file name to copy " + Quote(from) + " to");
  auto source = File::Open(from, File::Mode::kRead);
  if (!source) return Fail(source.error());
  auto file = StagedFile::Create(JoinPath({dir, name}));
  if (!file) return Fail(file.error());
  // One buffer serves every round; the last read may fill only part of it, so just the n bytes
  // read are written.
  std::vector<char> piece(kCopyPiece);
  for (;;) {
    auto n = source->Read(piece.data(), piece.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    // Returning before Commit leaves the target name as it was.
    if (auto written = file->Write({piece.data(), *n}); !written) return written;
  }
  return file->Commit();
}

Status CheckInsideInstallDir(std::string_view field, std::string_view name) {
  if (name.empty()) return {};
  // The explicit length 2 keeps the NUL in the set; built from the plain literal, the view would
  // stop before it and search for ":" alone.
  bool inside = name.find_first_of(std::string_view(":\0", 2)) == std::string_view::npos && name[0] != '/' &&
                name[0] != '\\';
  if (inside) {
    const std::string cleaned = WindowsClean(name);
    // Cleaning leaves ".." only at the front, and only when the name climbs out: "a/../../b"
    // becomes "..\b" and is refused, while "a/../b" becomes "b". The separator in the test lets a
    // name such as "..b" pass.
    inside = cleaned != ".." && !cleaned.starts_with("..\\");
  }
  if (!inside) return Fail(std::string(field) + " " + Quote(name) + " would lie outside the install directory");
  return {};
}

namespace {

std::string_view WithoutTrailingBlanksAndDots(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.remove_suffix(1);
  return text;
}

// As Windows reads a name: without its trailing blanks and dots, then its
// stem (up to the first dot) without trailing blanks, so "NUL .json",
// "COM1 .exe" and "nul.txt " are devices too.
bool IsDeviceName(std::string_view part) {
  const std::string_view name = WithoutTrailingBlanksAndDots(part);
  const std::string stem = AsciiUpper(WithoutTrailingBlanksAndDots(name.substr(0, name.find('.'))));
  static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view device : kDevices) {
    if (stem == device) return true;
  }
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

// Letter case ignored, as the file system compares names.
bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && EqualsIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

Status CheckPlainName(std::string_view field, std::string_view name) {
  if (name.empty()) return {};
  const auto refuse = [&](std::string_view why) {
    return Fail(std::string(field) + " " + Quote(name) + " " + std::string(why));
  };
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                       c == '.' || c == '_' || c == '-';
    if (!plain) return refuse("may hold only ASCII letters, digits, blanks, \".\", \"_\" and \"-\"");
  }
  // Windows drops a trailing dot or blank, and a leading one makes the name
  // another than it shows.
  if (name.front() == ' ' || name.front() == '.' || name.back() == ' ' || name.back() == '.') {
    return refuse("begins or ends with a blank or a dot");
  }
  return {};
}

Status CheckAgentFileName(std::string_view field, std::string_view name) {
  if (name.empty()) return Fail(std::string(field) + " is empty");
  if (auto inside = CheckInsideInstallDir(field, name); !inside) return inside;
  const std::string cleaned = WindowsClean(name);
  const auto refuse = [&](std::string_view why) {
    return Fail(std::string(field) + " " + Quote(name) + " " + std::string(why));
  };
  std::string_view rest = cleaned;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\\'), rest.size());
    const std::string_view part = rest.substr(0, end);
    if (IsDeviceName(part)) return refuse("is a device name");
    if (part.ends_with('.') || part.ends_with(' ')) return refuse("ends in a dot or a space");
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  std::vector<std::string_view> own = {kUpdaterExeName,         kUpdaterConfigFileName, kUpdaterStateFileName,
                                       kCustomVersionsFileName, kBackupRecordFileName,  kPassLockFileName,
                                       kStatusFileName};
  const auto self = ExecutablePath();
  const std::string self_name = self ? SplitPath(*self).second : std::string();
  if (!self_name.empty()) own.push_back(self_name);
  // The folders, and anything inside them.
  const std::string first = cleaned.substr(0, cleaned.find('\\'));
  const bool in_own_folder = EqualsIgnoringCase(first, kLogsDirName) || EqualsIgnoringCase(first, kStagingDirName);
  const auto is_cleaned = [&](std::string_view file) { return EqualsIgnoringCase(cleaned, file); };
  if (in_own_folder || std::ranges::any_of(own, is_cleaned)) return refuse("is one of the updater's own files");
  for (std::string_view suffix : kOwnSuffixes) {
    if (EndsWithIgnoringCase(cleaned, suffix)) {
      return refuse("ends in " + Quote(suffix) + ", which the updater keeps for its own files");
    }
  }
  return CheckPlainName(field, name);
}

Status CheckAgentFileNames(std::string_view filename, std::string_view config_name) {
  if (auto checked = CheckAgentFileName("Filename", filename); !checked) return checked;
  // An empty one only costs the configuration file's write.
  if (config_name.empty()) return {};
  if (auto checked = CheckAgentFileName("Config_name", config_name); !checked) return checked;
  // The configuration written over the binary would leave no agent to run.
  if (!config_name.empty() && EqualsIgnoringCase(filename, config_name)) {
    return Fail("Config_name " + Quote(config_name) + " names the same file as Filename " + Quote(filename));
  }
  return {};
}

}  // namespace korvex::install
