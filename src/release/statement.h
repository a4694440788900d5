// The publisher's signed statement about one agent release: which component,
// version and file it is, the file's size and SHA-256, and optionally the
// agent's configuration, when the statement goes stale and how the release
// is staged across the fleet. It lies beside the
// binary at the binary's address + kStatementSuffix, with the publisher's
// DER ECDSA P-256 signature over the statement's exact bytes at the address
// + kStatementSignatureSuffix. Signing these few bytes binds the version and
// the name to the binary, which a signature over the digest alone does not.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// A year: a stage meant to last longer is no stage.
inline constexpr std::int64_t kMaxRolloutHours = 8760;

// A staged release ("rollout"): hosts take it spread over `hours` from
// `start` rather than all at once; each host's place in that span is the
// updater's to choose. 0 hours: every host from `start` on.
struct Rollout {
  std::chrono::sys_seconds start;  // "start", a UTC time as release/utc_time.h writes it
  std::chrono::hours hours{0};     // "hours", 0 to kMaxRolloutHours

  // The instant a host at `position` of the span (0 the first, 1 the last)
  // may take the release: start + position x hours, rounded down to the
  // second. A position outside [0, 1] counts as the nearer end.
  [[nodiscard]] std::chrono::sys_seconds At(double position) const;

  friend bool operator==(const Rollout&, const Rollout&) = default;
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
  // None: every host may take the release at once.
  std::optional<Rollout> rollout;

  friend bool operator==(const Statement&, const Statement&) = default;
};

// One compact JSON object with the keys "component", "version", "file",
// "size", "sha256" (lower-case hexadecimal), then "config_name" and
// "config_sha256" when there is a configuration, then "expires" (see
// release/utc_time.h) when there is one, then "rollout" ({"start":...,
// "hours":N}) when there is one, in this order, and a line end.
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
// time in release::FormatUtcTime's one spelling. "rollout", optional (null
// is none), is an object with "start", such a UTC time, and "hours", a
// whole number from 0 to kMaxRolloutHours written as "size" is. Other keys,
// at the top or inside "rollout", are ignored, so that a later publisher may
// say more.
[[nodiscard]] Result<Statement> DecodeStatement(std::string_view bytes);

// The statement's bytes (which DecodeStatement must accept) with the record
// as `change` leaves it and every other member kept: the known ones as
// EncodeStatement writes them, then the others in their order, compact.
// Members of "rollout" this program does not know are not kept. What a
// release's statement signed anew is.
[[nodiscard]] Result<std::string> Restate(std::string_view bytes, const std::function<void(Statement&)>& change);

// Restate with "expires" set to `expires`: what a refresh signs.
[[nodiscard]] Result<std::string> ChangeExpiry(std::string_view bytes, std::chrono::sys_seconds expires);

}  // namespace korvex::release
