/*
 * Compresses known text with zlib's own deflate and runs it back through GzipInflater, so no
 * stored gzip data is needed. Inflate plays the caller's part: Feed for successive slices, then
 * Finish, with the first error passed on. The last test calls Feed directly, because it needs an
 * output callback that refuses data.
 */
#include "net/gzip_inflate.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <string>

namespace korvex::net {
namespace {

std::string Gzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound covers the worst case for a single call, so one deflate with Z_FINISH reaches
  // Z_STREAM_END without an output loop.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Feeds the data in pieces of `piece` bytes and collects the output.
Result<std::string> Inflate(const std::string& compressed, std::size_t piece) {
  GzipInflater inflater;
  std::string out;
  // Empty input skips the loop, so Finish alone decides the result. A piece of 0 would never
  // advance.
  for (std::size_t at = 0; at < compressed.size(); at += piece) {
    const std::size_t n = std::min(piece, compressed.size() - at);
    auto fed = inflater.Feed(std::span<const char>(compressed.data() + at, n), [&](std::span<const char> bytes) {
      out.append(bytes.data(), bytes.size());
      return Status{};
    });
    if (!fed) return Fail(fed.error());
  }
  if (auto done = inflater.Finish(); !done) return Fail(done.error());
  return out;
}

std::string Pattern(std::size_t size) {
  std::string data(size, '\0');
  std::uint32_t x = 12345;
  for (auto& c : data) {
    // The state wraps modulo 2^32, and its upper bits are used because the low bits of such a
    // generator repeat quickly. The first step gives 3554416254, whose upper half 54236 is 0
    // modulo 7, so the text begins with 'a'.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>((x >> 16) % 7 + 'a');  // compressible, not trivially so
  }
  return data;
}

TEST(GzipInflater, DecodesWhateverThePieceSize) {
  const std::string data = Pattern(600 * 1024);  // decodes to more than one output buffer
  const std::string compressed = Gzip(data);
  // One-byte pieces split the header and trailer across calls; the full size makes a single Feed
  // fill its 64 KiB buffer repeatedly, as 614400 bytes need at least ten rounds.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, compressed.size()}) {
    SCOPED_TRACE(piece);
    const auto out = Inflate(compressed, piece);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_TRUE(*out == data);
  }
}

TEST(GzipInflater, ConcatenatedMembersAndEmptyInput) {
  const auto both = Inflate(Gzip("first,") + Gzip("second"), 5);
  ASSERT_TRUE(both.has_value()) << both.error().message();
  EXPECT_EQ(*both, "first,second");
  const auto nothing = Inflate("", 1);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(*nothing, "");
  const auto empty_member = Inflate(Gzip(""), 3);
  ASSERT_TRUE(empty_member.has_value());
  EXPECT_EQ(*empty_member, "");
}

TEST(GzipInflater, CorruptOrTruncatedStreamsFail) {
  const std::string compressed = Gzip(Pattern(10000));
  std::string corrupt = compressed;
  corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
  std::string bad_trailer = compressed;
  // The trailer is four CRC bytes, then four length bytes, so size - 6 is the third CRC byte.
  bad_trailer[bad_trailer.size() - 6] = static_cast<char>(bad_trailer[bad_trailer.size() - 6] ^ 1);  // CRC
  // The first two fail in Finish, since the member never ends; the last two fail already in Feed.
  for (const auto& [name, data] : {std::pair<std::string, std::string>{"truncated", compressed.substr(0, compressed.size() - 4)},
                                   {"cut in the middle", compressed.substr(0, compressed.size() / 2)},
                                   {"corrupt", corrupt},
                                   {"wrong checksum", bad_trailer},
                                   {"not gzip", std::string("plain text, not compressed")}}) {
    SCOPED_TRACE(name);
    const auto out = Inflate(data, 100);
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().message().starts_with("gzip: ")) << out.error().message();
  }
}

TEST(GzipInflater, AnOutputErrorEndsTheDecoding) {
  GzipInflater inflater;
  const std::string compressed = Gzip(Pattern(1000));
  int calls = 0;
  const auto fed = inflater.Feed(compressed, [&](std::span<const char>) -> Status {
    ++calls;
    return Fail("disk full");
  });
  ASSERT_FALSE(fed.has_value());
  EXPECT_EQ(fed.error().message(), "disk full");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace korvex::net
