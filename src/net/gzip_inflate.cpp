#include "net/gzip_inflate.h"

#include <zlib.h>

#include <array>
#include <string>

namespace korvex::net {

struct GzipInflater::State {
  z_stream stream{};
  bool ready = false;
  bool ended = false;        // a whole member was read
  bool failed = false;
  bool seen_input = false;
  std::array<char, 64 * 1024> buffer{};
};

GzipInflater::GzipInflater() : state_(std::make_unique<State>()) {
  // 15 + 16: the largest window, gzip framing only.
  state_->ready = inflateInit2(&state_->stream, 15 + 16) == Z_OK;
}

GzipInflater::~GzipInflater() {
  if (state_->ready) inflateEnd(&state_->stream);
}

Status GzipInflater::Feed(std::span<const char> compressed, const Output& out) {
  State& s = *state_;
  if (!s.ready) return Fail("gzip: the decoder could not be set up");
  if (s.failed) return Fail("gzip: invalid compressed data");
  if (compressed.empty()) return {};
  s.seen_input = true;
  z_stream& z = s.stream;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  for (;;) {
    if (s.ended) {
      if (z.avail_in == 0) return {};
      // Another gzip member follows: concatenated members are one body.
      if (inflateReset(&z) != Z_OK) return Fail("gzip: the decoder could not be reset");
      s.ended = false;
    }
    z.next_out = reinterpret_cast<Bytef*>(s.buffer.data());
    z.avail_out = static_cast<uInt>(s.buffer.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = s.buffer.size() - z.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      s.failed = true;
      return Fail(std::string("gzip: invalid compressed data") + (z.msg != nullptr ? std::string(": ") + z.msg : ""));
    }
    if (produced > 0) {
      if (auto written = out(std::span<const char>(s.buffer.data(), produced)); !written) return written;
    }
    if (rc == Z_STREAM_END) {
      s.ended = true;
      continue;
    }
    // A full output buffer may leave more output inside zlib; otherwise it
    // has used all it was given.
    if (z.avail_out != 0 && (z.avail_in == 0 || rc == Z_BUF_ERROR)) return {};
  }
}

Status GzipInflater::Finish() const {
  if (!state_->ready) return Fail("gzip: the decoder could not be set up");
  if (state_->failed) return Fail("gzip: invalid compressed data");
  // A body of no bytes at all is empty, not truncated.
  if (!state_->ended && state_->seen_input) return Fail("gzip: unexpected end of compressed data");
  return {};
}

}  // namespace korvex::net
