// CNG (bcrypt.dll), a LazyLibrary (base/system_library_windows): loaded from
// the system directory on first use, never imported. Owners for its handles and the
// error text of a failed call, shared by SHA-256 and the proxy setting's
// encryption.
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include "base/error.h"
#include "base/unique_handle.h"

namespace korvex::crypto {

struct Cng {
  decltype(&::BCryptOpenAlgorithmProvider) OpenAlgorithmProvider = nullptr;
  decltype(&::BCryptCloseAlgorithmProvider) CloseAlgorithmProvider = nullptr;
  decltype(&::BCryptSetProperty) SetProperty = nullptr;
  decltype(&::BCryptCreateHash) CreateHash = nullptr;
  decltype(&::BCryptHashData) HashData = nullptr;
  decltype(&::BCryptFinishHash) FinishHash = nullptr;
  decltype(&::BCryptDestroyHash) DestroyHash = nullptr;
  decltype(&::BCryptGenerateSymmetricKey) GenerateSymmetricKey = nullptr;
  decltype(&::BCryptEncrypt) Encrypt = nullptr;
  decltype(&::BCryptDecrypt) Decrypt = nullptr;
  decltype(&::BCryptDestroyKey) DestroyKey = nullptr;
  decltype(&::BCryptGenRandom) GenRandom = nullptr;
  decltype(&::BCryptImportKeyPair) ImportKeyPair = nullptr;
  decltype(&::BCryptVerifySignature) VerifySignature = nullptr;
};

// The loaded table, or why it could not be loaded (tried once a process).
// Safe from any thread.
[[nodiscard]] Result<const Cng*> LoadCng();

// Only handles made through the loaded table exist, so it is loaded here.
struct CngAlgorithmTraits {
  static BCRYPT_ALG_HANDLE Invalid() { return nullptr; }
  static void Close(BCRYPT_ALG_HANDLE handle) { (*LoadCng())->CloseAlgorithmProvider(handle, 0); }
};
struct CngHashTraits {
  static BCRYPT_HASH_HANDLE Invalid() { return nullptr; }
  static void Close(BCRYPT_HASH_HANDLE handle) { (*LoadCng())->DestroyHash(handle); }
};
struct CngKeyTraits {
  static BCRYPT_KEY_HANDLE Invalid() { return nullptr; }
  static void Close(BCRYPT_KEY_HANDLE handle) { (*LoadCng())->DestroyKey(handle); }
};
using UniqueCngAlgorithm = UniqueHandle<BCRYPT_ALG_HANDLE, CngAlgorithmTraits>;
using UniqueCngHash = UniqueHandle<BCRYPT_HASH_HANDLE, CngHashTraits>;
using UniqueCngKey = UniqueHandle<BCRYPT_KEY_HANDLE, CngKeyTraits>;

// "WHAT failed with status 0xXXXXXXXX".
[[nodiscard]] Error CngError(const char* what, NTSTATUS status);

}  // namespace korvex::crypto
