// A release statement and its signature, signed and put in place beside
// the binary, for publish and refresh alike.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex::release_tool {

// The DER ECDSA P-256 signature with SHA-256 over the bytes, by the PEM key.
[[nodiscard]] Result<std::string> SignStatement(const std::string& key_pem, std::string_view statement);

// Writes BINARY + release::kStatementSuffix and
// BINARY + release::kStatementSignatureSuffix: both whole and on the disk
// under staging names first, then renamed back to back, the statement
// first. No order keeps every host from a mixed pair: one that fetched the
// statement before both renames and the signature after them holds the old
// statement with the new signature either way. The host's verifier fetches
// the pair once more after a signature that fits none. With the statement
// renamed first that second pair is whole unless three fetches fall into
// the moment between the renames; with the signature first two would do
// (the new signature, then the old statement again). A failure before the
// first rename leaves both files as they were.
[[nodiscard]] Status WriteSignedStatement(const std::string& binary_path, std::string_view statement,
                                          std::string_view signature);

}  // namespace korvex::release_tool
