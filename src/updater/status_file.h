// The status file: what the last pass did and when the next one comes, in
// the install directory for fleet tools to read (readable by every account;
// it holds no secret: its error is the log's masked text).
//
//   {"updater_version":"1.13.1",
//    "pass":{"started":"2026-12-17T10:00:00Z","ended":"2026-12-17T10:00:09Z",
//            "outcome":"updated","agent_version":"2.0.0","target_version":"2.0.0"},
//    "next_pass":"2026-12-17T14:37:00Z"}
//
// The pass worker writes the file after each pass, without "next_pass"; the
// service, which chooses the pause, then adds it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "install/install_dir.h"
#include "updater/pass_result.h"

namespace korvex::updater {

inline constexpr const char* kStatusFileName = install::kStatusFileName;

// The time in UTC as RFC 3339 to the second: "2026-12-17T10:00:00Z".
[[nodiscard]] std::string FormatUtc(std::chrono::system_clock::time_point time);

// The file's content for a pass: "agent_version", "target_version" and
// "error" only when known; no "next_pass". The error reads as its log entry.
[[nodiscard]] std::string EncodePassStatus(std::string_view updater_version, const PassResult& pass);

// Replaces the file in `dir` with the pass's record, through a staged write.
[[nodiscard]] Status WritePassStatus(const std::string& dir, std::string_view updater_version,
                                     const PassResult& pass);

// What the last pass of the file in `dir` waits for and from when, when it
// waits ("outcome" "waiting" with both members); none otherwise, or when the
// file cannot be read. The service reads it to choose its pause.
[[nodiscard]] std::optional<PassWait> ReadPassWait(const std::string& dir);

// Sets "next_pass" (and "updater_version") in the file in `dir`, keeping the
// rest; a missing or unreadable file is started afresh. A staged write too.
[[nodiscard]] Status WriteNextPass(const std::string& dir, std::string_view updater_version,
                                   std::chrono::system_clock::time_point next);

}  // namespace korvex::updater
