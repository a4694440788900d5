// The stored proxy setting's decryption with the build's key, on any
// bytes; and whatever the bytes are, as a plaintext, they come back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "crypto/cipher.h"
#include "fuzz_support.h"
#include "net/proxy/proxy_setting.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  using namespace korvex::crypto;
  static const std::string key = proxy::ProxyPassphrase();
  const std::span<const std::uint8_t> bytes(data, size);

  auto plaintext = Decrypt(bytes, key);
  if (plaintext) {
    KORVEX_FUZZ_CHECK(size >= 2 * kAesBlockSize && plaintext->size() <= size - kAesBlockSize,
                      "%zu bytes of plaintext from %zu", plaintext->size(), size);
  }

  auto sealed = Encrypt(bytes, key);
  KORVEX_FUZZ_CHECK(sealed.has_value(), "Encrypt failed");
  KORVEX_FUZZ_CHECK(sealed->size() == kAesBlockSize + kAesBlockSize * (size / kAesBlockSize + 1),
                    "%zu bytes sealed from %zu", sealed->size(), size);
  auto opened = Decrypt(*sealed, key);
  KORVEX_FUZZ_CHECK(opened.has_value() && std::ranges::equal(*opened, bytes), "the round trip changed %zu bytes",
                    size);
  return 0;
}
