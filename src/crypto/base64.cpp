/*
 * Converts between bytes and Base64 text with padding. Encoding takes three bytes at a time and
 * pads the rest; decoding gathers four characters at a time, skips line breaks and is otherwise
 * strict, reporting the byte position of the fault. Both directions rest on one alphabet, from
 * which the reverse table is built at compile time.
 */
#include "crypto/base64.h"

#include <array>
#include <cstddef>

namespace korvex::crypto {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> MakeReverse() {
  std::array<std::int8_t, 256> table{};
  // Unused entries need -1, because 0 is the value of 'A'.
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kReverse = MakeReverse();

constexpr std::string_view kBitsLeftOver = "the last character's unused bits are not zero";

Error Invalid(std::size_t at, std::string_view fault) {
  return Error("invalid Base64 at byte " + std::to_string(at) + ": " + std::string(fault));
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The bytes of "Man" make 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    const unsigned v = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits. "M" alone gives 19 and 16, hence "TQ==".
    const unsigned v = (unsigned{bytes[i]} << 16) | (rest == 2 ? unsigned{bytes[i + 1]} << 8 : 0u);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  // Characters of the current quantum, with their input positions.
  int values[4] = {};
  std::size_t positions[4] = {};
  std::size_t count = 0;
  std::size_t padding = 0;   // "=" seen in the current quantum
  bool finished = false;     // a padded quantum has ended the data
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    // Skipped before the finished check, so a line break may follow the padding. Positions still
    // count these bytes.
    if (c == '\r' || c == '\n') continue;
    if (finished) return Fail(Invalid(at, "data after the padding"));
    if (c == '=') {
      // Padding may only fill the third and fourth places of a quantum.
      if (count + padding < 2) return Fail(Invalid(at, "padding where data should be"));
      ++padding;
      if (count + padding == 4) {
        finished = true;
      }
      continue;
    }
    // The cast keeps bytes from 0x80 up from becoming a negative index where char is signed.
    const int v = kReverse[static_cast<unsigned char>(c)];
    if (v < 0) return Fail(Invalid(at, "not a Base64 character"));
    // Catches data between padding characters, as in "TQ=A".
    if (padding > 0) return Fail(Invalid(at, "data after the padding"));
    positions[count] = at;
    values[count++] = v;
    if (count == 4) {
      const unsigned q = (unsigned(values[0]) << 18) | (unsigned(values[1]) << 12) | (unsigned(values[2]) << 6) |
                         unsigned(values[3]);
      out.push_back(static_cast<std::uint8_t>(q >> 16));
      out.push_back(static_cast<std::uint8_t>(q >> 8));
      out.push_back(static_cast<std::uint8_t>(q));
      count = 0;
    }
  }
  // Empty input, or input whose last group was full, has nothing left to flush.
  if (count == 0 && padding == 0) return out;
  if (count + padding != 4) return Fail(Invalid(text.size(), "the text ends inside a group of four"));
  // Two or three characters with padding: the unused low bits must be zero.
  unsigned q = (unsigned(values[0]) << 18) | (unsigned(values[1]) << 12);
  if (count == 3) q |= unsigned(values[2]) << 6;
  // Two characters carry 12 bits for one byte, leaving four unused; three carry 18 for two bytes,
  // leaving two. "TR==" fails here, as 'R' is 17 and 17 & 15 is 1. This way each byte sequence has
  // a single accepted spelling, line breaks aside.
  if (count == 2 && (values[1] & 15) != 0) return Fail(Invalid(positions[1], kBitsLeftOver));
  if (count == 3 && (values[2] & 3) != 0) return Fail(Invalid(positions[2], kBitsLeftOver));
  out.push_back(static_cast<std::uint8_t>(q >> 16));
  if (count == 3) out.push_back(static_cast<std::uint8_t>(q >> 8));
  return out;
}

}  // namespace korvex::crypto
