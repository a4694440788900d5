// The updater's configuration file decoder on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "updater/config.h"

// Decodes the input once and checks both outcomes: an accepted configuration has a non-empty
// api_url, and a refusal carries an error message that is not empty.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  const auto text = fuzz::AsText(data, size);
  auto config = updater::DecodeUpdaterConfig(text);
  if (config) {
    KORVEX_FUZZ_CHECK(!config->api_url.empty(), "accepted without an address");
  } else {
    KORVEX_FUZZ_CHECK(!config.error().message().empty(), "an error without text");
  }
  return 0;
}
