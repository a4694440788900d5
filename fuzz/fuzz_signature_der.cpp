// The DER form of a release's signature: whatever is accepted is strict DER
// (encoding r and s again gives back the very input), and every r and s of
// 32 bytes comes back unchanged through its DER form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/ecdsa_p256.h"
#include "fuzz_support.h"

namespace {

// A minimal positive DER INTEGER of a 32-byte big-endian value; written
// here apart from the product's own encoder, so the parser is checked against
// an oracle it does not share code with.
std::string DerInteger(std::string_view value) {
  while (value.size() > 1 && value[0] == '\0') value.remove_prefix(1);
  std::string content(value);
  if (static_cast<unsigned char>(content[0]) & 0x80) content.insert(content.begin(), '\0');
  return std::string{'\x02', static_cast<char>(content.size())} + content;
}

std::string Der(std::string_view raw) {
  const std::string body = DerInteger(raw.substr(0, 32)) + DerInteger(raw.substr(32, 32));
  return std::string{'\x30', static_cast<char>(body.size())} + body;
}

bool AllZero(std::string_view bytes) { return bytes.find_first_not_of('\0') == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  const std::string_view input = fuzz::AsText(data, size);

  if (auto parsed = crypto::P256SignatureFromDer(input)) {
    const std::string raw(parsed->begin(), parsed->end());
    KORVEX_FUZZ_CHECK(Der(raw) == input, "accepted a signature that is not strict DER: \"%s\"",
                      fuzz::Printable(input).c_str());
  }

  if (input.size() >= 64) {
    const std::string_view raw = input.substr(0, 64);
    if (!AllZero(raw.substr(0, 32)) && !AllZero(raw.substr(32))) {
      auto again = crypto::P256SignatureFromDer(Der(raw));
      KORVEX_FUZZ_CHECK(again.has_value(), "refused the DER form of r and s: %s",
                        again ? "" : again.error().message().c_str());
      KORVEX_FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(again->data()), again->size()) == raw,
                        "r and s changed through DER");
    }
  }
  return 0;
}
