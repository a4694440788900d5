// The publisher's signed statement about one agent release: which component,
// version and file it is, and the file's size and SHA-256. It lies beside the
// binary at the binary's address + kStatementSuffix, with the publisher's
// DER ECDSA P-256 signature over the statement's exact bytes at the address
// + kStatementSignatureSuffix. Signing these few bytes binds the version and
// the name to the binary, which a signature over the digest alone does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/sha256.h"

namespace korvex::release {

// The component whose releases are stated: the managed agent.
inline constexpr std::string_view kAgentComponent = "korvex-service";

inline constexpr std::string_view kStatementSuffix = ".release.json";
inline constexpr std::string_view kStatementSignatureSuffix = ".release.json.sig";
// A statement is a few hundred bytes; anything longer is not one.
inline constexpr std::size_t kMaxStatementBytes = 64 * 1024;

struct Statement {
  std::string component;  // "korvex-service"
  std::string version;    // as in the metadata's Version, without a leading "v"
  std::string file;       // the binary's file name
  std::uint64_t size = 0;
  crypto::Sha256Digest sha256{};

  friend bool operator==(const Statement&, const Statement&) = default;
};

// One compact JSON object with the keys "component", "version", "file",
// "size" and "sha256" (lower-case hexadecimal) in this order, and a line end.
// The bytes are what is signed: they are written once and never re-encoded.
[[nodiscard]] std::string EncodeStatement(const Statement& statement);

// Strict, as befits what decides trust: the bytes must be one JSON object
// (white space around it allowed, nothing else, no byte-order mark) of at
// most kMaxStatementBytes, nested at most 32 deep, with no key twice in any
// object. The five keys are matched exactly (letter case counts) and are
// all required: three non-empty strings, "size" a non-negative integer
// written without fraction or exponent, "sha256" 64 lower-case hexadecimal
// digits. Other keys are ignored, so that a later publisher may say more.
[[nodiscard]] Result<Statement> DecodeStatement(std::string_view bytes);

}  // namespace korvex::release
