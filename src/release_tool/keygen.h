// The publisher's key pair: the private half for `publish`, the public half
// for the updater's build (KORVEX_UPDATE_PUBLIC_KEYS).
#pragma once

#include <string>

#include "base/error.h"

namespace korvex::release_tool {

// Makes a new P-256 key pair, writes the private key as PEM to a new file of
// mode 0600 at the path (never over an existing file) and returns the public
// key as Base64 of its DER SubjectPublicKeyInfo, the form
// KORVEX_UPDATE_PUBLIC_KEYS takes.
[[nodiscard]] Result<std::string> Keygen(const std::string& private_key_path);

// The private key at the path (PEM, unencrypted P-256), as the signing
// functions take it. Errors name the path.
[[nodiscard]] Result<std::string> ReadSigningKey(const std::string& private_key_path);

// The Base64 public key of the private key at the path, as Keygen gave it.
[[nodiscard]] Result<std::string> PublicKeyOf(const std::string& private_key_path);

}  // namespace korvex::release_tool
