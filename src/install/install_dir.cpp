#include "install/install_dir.h"

#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/path.h"
#include "base/staged_file.h"
#include "base/strings.h"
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
  location.dir = std::move(*dir);
  return location;
}

namespace {

constexpr std::size_t kCopyPiece = 1024 * 1024;

}  // namespace

Status WriteInstallFile(std::string_view dir, std::string_view name, std::string_view content) {
  auto file = StagedFile::Create(JoinPath({dir, name}));
  if (!file) return Fail(file.error());
  if (auto written = file->Write(content); !written) return written;
  return file->Commit();
}

Status CopyIntoInstallDir(std::string_view dir, const std::string& from, std::string_view name) {
  auto source = File::Open(from, File::Mode::kRead);
  if (!source) return Fail(source.error());
  auto file = StagedFile::Create(JoinPath({dir, name}));
  if (!file) return Fail(file.error());
  std::vector<char> piece(kCopyPiece);
  for (;;) {
    auto n = source->Read(piece.data(), piece.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (auto written = file->Write({piece.data(), *n}); !written) return written;
  }
  return file->Commit();
}

Status CheckInsideInstallDir(std::string_view field, std::string_view name) {
  if (name.empty()) return {};
  bool inside = name.find_first_of(std::string_view(":\0", 2)) == std::string_view::npos && name[0] != '/' &&
                name[0] != '\\';
  if (inside) {
    const std::string cleaned = WindowsClean(name);
    inside = cleaned != ".." && !cleaned.starts_with("..\\");
  }
  if (!inside) return Fail(std::string(field) + " " + Quote(name) + " would lie outside the install directory");
  return {};
}

}  // namespace korvex::install
