// The release statement on arbitrary bytes: what the strict decoder accepts
// is a whole statement, and its encoding decodes back to the same record,
// so that the bytes a publisher signs say exactly what the updater reads; a
// new expiry changes that alone.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "release/statement.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  const auto text = fuzz::AsText(data, size);
  auto statement = release::DecodeStatement(text);
  if (!statement) return 0;
  KORVEX_FUZZ_CHECK(size <= release::kMaxStatementBytes, "accepted %zu bytes", size);
  KORVEX_FUZZ_CHECK(!statement->component.empty() && !statement->version.empty() && !statement->file.empty(),
                    "accepted an empty field in %s", fuzz::Printable(text).c_str());
  const std::string encoded = release::EncodeStatement(*statement);
  auto again = release::DecodeStatement(encoded);
  KORVEX_FUZZ_CHECK(again.has_value(), "the encoding does not decode: %s (%s)", fuzz::Printable(encoded).c_str(),
                    again ? "" : again.error().message().c_str());
  KORVEX_FUZZ_CHECK(*again == *statement, "the round trip changed %s", fuzz::Printable(text).c_str());
  KORVEX_FUZZ_CHECK(release::EncodeStatement(*again) == encoded, "two encodings of one record: %s",
                    fuzz::Printable(encoded).c_str());

  const std::chrono::sys_seconds expires = std::chrono::sys_days(std::chrono::year(2027) / 2 / 1);
  auto changed = release::ChangeExpiry(text, expires);
  // Only the length may stop it: the members it keeps are written compactly
  // again, which can take more bytes than they had.
  if (!changed) return 0;
  auto renewed = release::DecodeStatement(*changed);
  KORVEX_FUZZ_CHECK(renewed.has_value(), "the new expiry does not decode: %s", fuzz::Printable(*changed).c_str());
  release::Statement expected = *statement;
  expected.expires = expires;
  KORVEX_FUZZ_CHECK(*renewed == expected, "the new expiry changed more: %s", fuzz::Printable(text).c_str());
  return 0;
}
