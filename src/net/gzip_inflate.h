// Decodes a gzip body as it arrives, piece by piece, so that the whole body
// never has to sit in memory.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "base/error.h"

namespace korvex::net {

class GzipInflater {
 public:
  // Receives each decoded piece; an error from it ends the decoding.
  using Output = std::function<Status(std::span<const char>)>;

  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Decodes the next compressed bytes. Errors of `out` come back unchanged;
  // corrupt data fails with "gzip: ..." text.
  [[nodiscard]] Status Feed(std::span<const char> compressed, const Output& out);
  // After the last byte: fails when the stream stopped before its end.
  [[nodiscard]] Status Finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvex::net
