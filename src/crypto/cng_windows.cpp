/*
 * Fills the table of CNG functions from bcrypt.dll and formats the errors of failed calls. The
 * first LoadCng call runs LoadOnce and keeps its outcome, success or failure, for the later ones.
 * Loading is all or nothing: one missing procedure makes the table unavailable, even to callers
 * that would not use it.
 */
#include "crypto/cng_windows.h"

#include <optional>
#include <string>
#include <type_traits>

#include "base/system_library_windows.h"

namespace korvex::crypto {
namespace {

// With error set, the table may be filled only in part, so LoadCng does not hand it out.
struct Loaded {
  Cng table;
  std::optional<Error> error;
};

Loaded LoadOnce() {
  static LazyLibrary bcrypt("bcrypt.dll");
  Loaded loaded;
  auto module = bcrypt.Get();
  if (!module) {
    loaded.error = module.error();
    return loaded;
  }
  // The first missing procedure is the error.
  const auto resolve = [&](const char* name, auto& slot) {
    // Once one lookup has failed the rest do nothing, which keeps the first error from being
    // overwritten.
    if (loaded.error) return;
    auto found = FindProcedure(*module, bcrypt.name(), name);
    if (!found) {
      loaded.error = found.error();
      return;
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(*found);
  };
  Cng& t = loaded.table;
  resolve("BCryptOpenAlgorithmProvider", t.OpenAlgorithmProvider);
  resolve("BCryptCloseAlgorithmProvider", t.CloseAlgorithmProvider);
  resolve("BCryptSetProperty", t.SetProperty);
  resolve("BCryptCreateHash", t.CreateHash);
  resolve("BCryptHashData", t.HashData);
  resolve("BCryptFinishHash", t.FinishHash);
  resolve("BCryptDestroyHash", t.DestroyHash);
  resolve("BCryptGenerateSymmetricKey", t.GenerateSymmetricKey);
  resolve("BCryptEncrypt", t.Encrypt);
  resolve("BCryptDecrypt", t.Decrypt);
  resolve("BCryptDestroyKey", t.DestroyKey);
  resolve("BCryptGenRandom", t.GenRandom);
  resolve("BCryptImportKeyPair", t.ImportKeyPair);
  resolve("BCryptVerifySignature", t.VerifySignature);
  return loaded;
}

}  // namespace

Result<const Cng*> LoadCng() {
  // Being static, the table outlives the call, so the pointer returned stays valid for callers to
  // keep.
  static const Loaded loaded = LoadOnce();
  if (loaded.error) return Fail(*loaded.error);
  return &loaded.table;
}

Error CngError(const char* what, NTSTATUS status) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(8, '0');
  auto value = static_cast<unsigned long>(status);
  // Fills from the right, four bits a digit: 0xc000000d puts d at index 7 and c at index 0. Small
  // values keep their leading zeros.
  for (int i = 7; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = kHex[value & 0xf];
  return Error(std::string(what) + " failed with status 0x" + text);
}

}  // namespace korvex::crypto
