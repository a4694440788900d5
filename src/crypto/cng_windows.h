// Owners for CNG (bcrypt) handles and the error text of a failed CNG call,
// shared by SHA-256 and the proxy setting's encryption.
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include "base/error.h"
#include "base/unique_handle.h"

namespace korvex::crypto {

struct CngAlgorithmTraits {
  static BCRYPT_ALG_HANDLE Invalid() { return nullptr; }
  static void Close(BCRYPT_ALG_HANDLE handle) { BCryptCloseAlgorithmProvider(handle, 0); }
};
struct CngHashTraits {
  static BCRYPT_HASH_HANDLE Invalid() { return nullptr; }
  static void Close(BCRYPT_HASH_HANDLE handle) { BCryptDestroyHash(handle); }
};
struct CngKeyTraits {
  static BCRYPT_KEY_HANDLE Invalid() { return nullptr; }
  static void Close(BCRYPT_KEY_HANDLE handle) { BCryptDestroyKey(handle); }
};
using UniqueCngAlgorithm = UniqueHandle<BCRYPT_ALG_HANDLE, CngAlgorithmTraits>;
using UniqueCngHash = UniqueHandle<BCRYPT_HASH_HANDLE, CngHashTraits>;
using UniqueCngKey = UniqueHandle<BCRYPT_KEY_HANDLE, CngKeyTraits>;

// "WHAT failed with status 0xXXXXXXXX".
[[nodiscard]] Error CngError(const char* what, NTSTATUS status);

}  // namespace korvex::crypto
