// The patch applier on arbitrary patches: it never writes past the stated
// new size, and what it accepts is exactly the stated file. An input is a
// two-byte little-endian length, that many bytes of old file, then the
// patch; the patch's old size and SHA-256 are set to the old file's, so
// that the fuzzer reaches the instructions and streams behind them.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "crypto/sha256.h"
#include "fuzz_support.h"
#include "patch/apply.h"
#include "patch/patch_format.h"

namespace {

korvex::crypto::Sha256Digest DigestOf(std::string_view bytes) {
  auto hash = korvex::crypto::Sha256::Create();
  KORVEX_FUZZ_CHECK(hash.has_value(), "no SHA-256");
  KORVEX_FUZZ_CHECK(hash->Update({bytes.data(), bytes.size()}).has_value(), "SHA-256 failed");
  auto digest = hash->Finish();
  KORVEX_FUZZ_CHECK(digest.has_value(), "SHA-256 failed");
  return *digest;
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  KORVEX_FUZZ_CHECK(file != nullptr, "cannot write %s", path.c_str());
  KORVEX_FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() || bytes.empty(), "short write");
  std::fclose(file);
}

// The two files of each input, in a folder of this process's removed at exit.
// Never destroyed, so that the removal at exit still has its name.
const std::string& Folder() {
  static const std::string* folder = [] {
    const auto made = std::filesystem::temp_directory_path() / ("fuzz_patch_apply." + std::to_string(::getpid()));
    std::filesystem::create_directories(made);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Folder(), ignored);
    });
    return new std::string(made.string());
  }();
  return *folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  const std::string& dir = Folder();
  const std::string_view input = fuzz::AsText(data, size);
  if (input.size() < 2) return 0;
  const std::size_t old_size = static_cast<unsigned char>(input[0]) | (static_cast<unsigned char>(input[1]) << 8);
  if (input.size() < 2 + old_size) return 0;
  const std::string_view old_bytes = input.substr(2, old_size);
  std::string patch_bytes(input.substr(2 + old_size));

  auto header = patch::DecodeHeader(patch_bytes);
  if (header) {
    header->old_size = old_bytes.size();
    header->old_sha256 = DigestOf(old_bytes);
    patch_bytes.replace(0, patch::kHeaderSize, patch::EncodeHeader(*header));
  }
  const std::string old_path = dir + "/old";
  const std::string patch_path = dir + "/patch";
  WriteFile(old_path, old_bytes);
  WriteFile(patch_path, patch_bytes);

  std::string output;
  Status applied = patch::ApplyPatch(old_path, patch_path, [&](std::span<const char> bytes) -> Status {
    KORVEX_FUZZ_CHECK(header.has_value(), "output from a patch without a header");
    KORVEX_FUZZ_CHECK(bytes.size() <= patch::kApplyPieceBytes, "a piece of %zu bytes", bytes.size());
    KORVEX_FUZZ_CHECK(output.size() + bytes.size() <= header->new_size, "output past the stated %llu bytes",
                      static_cast<unsigned long long>(header->new_size));
    output.append(bytes.data(), bytes.size());
    return {};
  });
  if (!applied) {
    KORVEX_FUZZ_CHECK(!applied.error().message().empty(), "a refusal without a text");
    return 0;
  }
  KORVEX_FUZZ_CHECK(header.has_value(), "accepted a patch without a header");
  KORVEX_FUZZ_CHECK(output.size() == header->new_size, "accepted %zu bytes for a stated %llu", output.size(),
                    static_cast<unsigned long long>(header->new_size));
  KORVEX_FUZZ_CHECK(DigestOf(output) == header->new_sha256, "accepted a result of another SHA-256");
  return 0;
}
