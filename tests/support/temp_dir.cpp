/*
 * Creates a randomly named directory and removes it on destruction, and reads and writes whole
 * files as bytes. UniqueName proposes names until create_directory makes a new one; path_ stays
 * empty if none could be made, which tells the destructor there is nothing to remove. Removal is
 * retried, with MakeWritable run between tries. Paths are UTF-8 strings at the interface and
 * fs::path inside.
 */
#include "support/temp_dir.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/path.h"
#include "base/utf8_path.h"

namespace korvex::testing {
namespace fs = std::filesystem;

namespace {

// The generator is seeded on the first call from the random device, shifted to the upper 32 bits,
// and the clock, so processes started together are unlikely to share a sequence.
std::string UniqueName() {
  static std::mt19937_64 generator = [] {
    std::random_device device;
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return std::mt19937_64((static_cast<std::uint64_t>(device()) << 32) ^ now);
  }();
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string name = "korvex-test-";
  // kDigits has 36 characters and a terminating zero, so sizeof gives 37 and the highest index
  // picked is 35.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kDigits - 2);
  for (int i = 0; i < 12; ++i) name += kDigits[pick(generator)];
  return name;
}

// Read-only entries block deletion on Windows.
void MakeWritable(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ec);
  }
}

}  // namespace

TempDir::TempDir() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    ADD_FAILURE() << "no temporary directory: " << ec.message();
    return;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = base / UniqueName();
    // When the directory already exists, create_directory returns false without an error, so
    // another name is tried; a real error ends the loop.
    if (fs::create_directory(candidate, ec)) {
      path_ = Utf8FromPath(candidate);
      return;
    }
    if (ec) break;
  }
  ADD_FAILURE() << "cannot create a directory in " << Utf8FromPath(base) << ": " << ec.message();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  const fs::path root = PathFromUtf8(path_);
  std::error_code ec;
  // A child process that was just killed may still hold its executable
  // open for a moment on Windows; give it a few chances.
  for (int attempt = 0; attempt < 50; ++attempt) {
    fs::remove_all(root, ec);
    if (!ec) return;
    MakeWritable(root);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "cannot remove " << path_ << ": " << ec.message();
}

std::string TempDir::Join(std::string_view name) const { return JoinPath({path_, name}); }

::testing::AssertionResult WriteWholeFile(const std::string& path, std::string_view content) {
  std::ofstream out(PathFromUtf8(path), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out.flush()) return ::testing::AssertionFailure() << "cannot write " << path;
  return ::testing::AssertionSuccess();
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) return std::nullopt;
  // Through the stream buffer in one piece: an iterator per character costs
  // seconds per megabyte in the sanitizers' unoptimised test code.
  std::ostringstream bytes;
  // For an empty file this sets failbit on bytes, but str still gives an empty string, distinct
  // from the nullopt of a file that cannot be opened.
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

}  // namespace korvex::testing
