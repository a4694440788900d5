// The publisher's signed statement about one agent release: which component,
// version and file it is, the file's size and SHA-256, and optionally the
// agent's configuration and when the statement goes stale. It lies beside the
// binary at the binary's address + kStatementSuffix, with the publisher's
// DER ECDSA P-256 signature over the statement's exact bytes at the address
// + kStatementSignatureSuffix. Signing these few bytes binds the version and
// the name to the binary, which a signature over the digest alone does not.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// The agent's configuration file the publisher signed with the release.
struct StatedConfig {
  std::string name;  // the metadata's Config_name ("config_name")
  // SHA-256 of the exact bytes the updater writes to that file, the compact
  // form of backend::EncodeAgentConfig ("config_sha256").
  crypto::Sha256Digest sha256{};

  friend bool operator==(const StatedConfig&, const StatedConfig&) = default;
};

struct Statement {
  std::string component;  // "korvex-service"
  std::string version;    // as in the metadata's Version, without a leading "v"
  std::string file;       // the binary's file name
  std::uint64_t size = 0;
  crypto::Sha256Digest sha256{};
  // None: the statement says nothing of the configuration, and a backend
  // may hand each host its own.
  std::optional<StatedConfig> config;
  // From this instant on the statement is stale ("expires"); none: never.
  std::optional<std::chrono::sys_seconds> expires;

  friend bool operator==(const Statement&, const Statement&) = default;
};

// One compact JSON object with the keys "component", "version", "file",
// "size", "sha256" (lower-case hexadecimal), then "config_name" and
// "config_sha256" when there is a configuration, then "expires" (see
// release/utc_time.h) when there is one, in this order, and a line end.
// The bytes are what is signed: they are written once and never re-encoded.
[[nodiscard]] std::string EncodeStatement(const Statement& statement);

// Strict, as befits what decides trust: the bytes must be one JSON object
// (white space around it allowed, nothing else, no byte-order mark) of at
// most kMaxStatementBytes, nested at most 32 deep, with no key twice in any
// object. The five keys are matched exactly (letter case counts) and are
// all required: three non-empty strings, "size" a non-negative integer
// written without fraction or exponent, "sha256" 64 lower-case hexadecimal
// digits. "config_name" (a non-empty string) and "config_sha256" (as
// "sha256") are optional but go together; "expires", optional, is a UTC
// time in release::FormatUtcTime's one spelling. Other keys are ignored, so
// that a later publisher may say more.
[[nodiscard]] Result<Statement> DecodeStatement(std::string_view bytes);

// The statement's bytes (which DecodeStatement must accept) with "expires"
// set to `expires` and every other member kept: the known ones as
// EncodeStatement writes them, then the others in their order, compact.
// What a refresh of a release signs anew.
[[nodiscard]] Result<std::string> ChangeExpiry(std::string_view bytes, std::chrono::sys_seconds expires);

}  // namespace korvex::release
