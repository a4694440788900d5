// The backend's metadata record and the local override file ("version.json")
// on arbitrary bytes; what the metadata decoder accepts, the agent's
// configuration writer must give back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/release.h"
#include "backend/metadata.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  const auto text = fuzz::AsText(data, size);

  (void)agent::DecodeCustomVersions(text);

  auto record = backend::DecodeComponentMetadata(text);
  if (!record) return 0;
  const std::string encoded = backend::EncodeAgentConfig(record->config);
  KORVEX_FUZZ_CHECK(encoded.find_first_of("<>&\n") == std::string::npos, "unescaped in %s",
                    fuzz::Printable(encoded).c_str());
  auto again = backend::DecodeComponentMetadata("{\"config\":" + encoded + "}");
  KORVEX_FUZZ_CHECK(again.has_value(), "the written configuration does not decode: %s",
                    fuzz::Printable(encoded).c_str());
  KORVEX_FUZZ_CHECK(again->config == record->config, "the round trip changed %s",
                    fuzz::Printable(record->config.api_url).c_str());
  return 0;
}
