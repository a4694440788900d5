// The updater's configuration file decoder on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "updater/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  const auto text = fuzz::AsText(data, size);
  auto config = updater::DecodeKorvexUpdaterConfig(text);
  if (config) {
    KORVEX_FUZZ_CHECK(!config->ApiUrl.empty(), "accepted without an address");
  } else {
    KORVEX_FUZZ_CHECK(!config.error().message().empty(), "an error without text");
  }
  return 0;
}
