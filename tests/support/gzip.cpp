/*
 * Unpacks gzip data with zlib, piece by piece, and gives a result only if the end of the stream
 * was reached.
 */
#include "support/gzip.h"

#include <zlib.h>

namespace korvex::testing {

std::optional<std::string> Gunzip(std::string_view data) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16 /* gzip wrapper */) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char piece[4096];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(piece);
    stream.avail_out = sizeof piece;
    result = inflate(&stream, Z_NO_FLUSH);
    // avail_out is the space left over, so the difference is what this call produced: 4096 - 4000
    // gives 96 bytes.
    out.append(piece, sizeof piece - stream.avail_out);
  }
  inflateEnd(&stream);
  if (result != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace korvex::testing
