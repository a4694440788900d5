#include "crypto/cng_windows.h"

#include <optional>
#include <string>

namespace korvex::crypto {
namespace {

struct Loaded {
  Cng table;
  std::optional<Error> error;
};

template <typename T>
void Resolve(HMODULE module, const char* name, T& slot, std::optional<Error>& error) {
  // GetProcAddress returns FARPROC, a generic function pointer type.
  slot = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  if (slot == nullptr && !error) {
    error = Error::Wrap("bcrypt.dll lacks " + std::string(name), Error::System(GetLastError()));
  }
}

Loaded LoadOnce() {
  Loaded loaded;
  // The system directory only.
  HMODULE module = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    loaded.error = Error::Wrap("bcrypt.dll could not be loaded", Error::System(GetLastError()));
    return loaded;
  }
  Cng& t = loaded.table;
  auto& e = loaded.error;
  Resolve(module, "BCryptOpenAlgorithmProvider", t.OpenAlgorithmProvider, e);
  Resolve(module, "BCryptCloseAlgorithmProvider", t.CloseAlgorithmProvider, e);
  Resolve(module, "BCryptSetProperty", t.SetProperty, e);
  Resolve(module, "BCryptCreateHash", t.CreateHash, e);
  Resolve(module, "BCryptHashData", t.HashData, e);
  Resolve(module, "BCryptFinishHash", t.FinishHash, e);
  Resolve(module, "BCryptDestroyHash", t.DestroyHash, e);
  Resolve(module, "BCryptGenerateSymmetricKey", t.GenerateSymmetricKey, e);
  Resolve(module, "BCryptEncrypt", t.Encrypt, e);
  Resolve(module, "BCryptDecrypt", t.Decrypt, e);
  Resolve(module, "BCryptDestroyKey", t.DestroyKey, e);
  Resolve(module, "BCryptGenRandom", t.GenRandom, e);
  return loaded;
}

}  // namespace

Result<const Cng*> LoadCng() {
  static const Loaded loaded = LoadOnce();
  if (loaded.error) return Fail(*loaded.error);
  return &loaded.table;
}

Error CngError(const char* what, NTSTATUS status) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(8, '0');
  auto value = static_cast<unsigned long>(status);
  for (int i = 7; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = kHex[value & 0xf];
  return Error(std::string(what) + " failed with status 0x" + text);
}

}  // namespace korvex::crypto
