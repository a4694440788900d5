#include "updater/status_file.h"

#include "base/file_io.h"
#include "base/json_decode.h"
#include "base/path.h"
#include "base/sleep.h"
#include "base/staged_file.h"
#include "log/logger.h"
#include "release/utc_time.h"

namespace korvex::updater {
namespace {

// Error texts may carry bytes that are no UTF-8 (a path, a server's words):
// they are replaced, never a reason to write nothing.
std::string Dump(const json::Value& value) {
  return value.dump(-1, ' ', false, json::Value::error_handler_t::replace) + "\n";
}

constexpr int kCommitAttempts = 40;
constexpr std::chrono::milliseconds kCommitRetryPause{50};

Status WriteStatus(const std::string& dir, std::string_view content) {
  auto file = StagedFile::Create(JoinPath({dir, kStatusFileName}));
  if (!file) return Fail(file.error());
  if (auto written = file->Write(content); !written) return written;
  if (auto finished = file->Finish(); !finished) return finished;
  // Read by fleet tools that run as any account.
  if (auto readable = LetEveryAccountRead(file->staging()); !readable) return readable;
  // A reader that holds the file open without sharing its deletion (most
  // Windows tools do) refuses the rename for the moment it reads: try again
  // for a while rather than lose the record.
  Status committed = file->Commit();
  for (int attempt = 1; !committed && attempt < kCommitAttempts; ++attempt) {
    if (!SleepFor(kCommitRetryPause, {})) break;
    committed = file->Commit();
  }
  return committed;
}

// The file's object; none when it is missing, unreadable, grown past any
// record of ours, or no object.
std::optional<json::Value> ReadStatus(const std::string& dir) {
  auto bytes = ReadWholeFile(JoinPath({dir, kStatusFileName}), 64 * 1024);
  if (!bytes) return std::nullopt;
  auto value = json::DecodeFirstValue(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::string FormatUtc(std::chrono::system_clock::time_point time) {
  return release::FormatUtcTime(std::chrono::floor<std::chrono::seconds>(time));
}

std::string EncodePassStatus(std::string_view updater_version, const PassResult& report) {
  json::Value pass = json::Value::object();
  pass["started"] = FormatUtc(report.started);
  pass["ended"] = FormatUtc(report.ended);
  pass["outcome"] = std::string(OutcomeName(report.outcome));
  if (!report.agent_version.empty()) pass["agent_version"] = report.agent_version;
  if (!report.target_version.empty()) pass["target_version"] = report.target_version;
  if (report.error) pass["error"] = log::EscapedMessage(report.error->message());
  if (!report.stale_since.empty()) pass["stale_since"] = report.stale_since;
  if (report.outcome == Outcome::kWaiting && report.wait) {
    pass["waiting_for"] = std::string(WaitingForName(report.wait->waiting_for));
    pass["eligible_at"] = release::FormatUtcTime(report.wait->eligible_at);
  }
  json::Value status = json::Value::object();
  status["updater_version"] = std::string(updater_version);
  status["pass"] = std::move(pass);
  return Dump(status);
}

Status WritePassStatus(const std::string& dir, std::string_view updater_version, const PassResult& report) {
  return WriteStatus(dir, EncodePassStatus(updater_version, report));
}

std::optional<PassWait> ReadPassWait(const std::string& dir) {
  const std::optional<json::Value> status = ReadStatus(dir);
  if (!status) return std::nullopt;
  const auto text = [](const json::Value* object, const char* key) {
    const json::Value* member = object != nullptr && object->is_object() ? json::FindMember(*object, key) : nullptr;
    return member != nullptr && member->is_string() ? member->get<std::string>() : std::string();
  };
  const json::Value* pass = json::FindMember(*status, "pass");
  if (text(pass, "outcome") != OutcomeName(Outcome::kWaiting)) return std::nullopt;
  const auto eligible_at = release::ParseUtcTime(text(pass, "eligible_at"));
  if (!eligible_at) return std::nullopt;
  for (const WaitingFor waiting_for : {WaitingFor::kRollout, WaitingFor::kWindow}) {
    if (text(pass, "waiting_for") == WaitingForName(waiting_for)) return PassWait{waiting_for, *eligible_at};
  }
  return std::nullopt;
}

Status WriteNextPass(const std::string& dir, std::string_view updater_version,
                     std::chrono::system_clock::time_point next) {
  json::Value status = ReadStatus(dir).value_or(json::Value::object());
  status["updater_version"] = std::string(updater_version);
  status["next_pass"] = FormatUtc(next);
  return WriteStatus(dir, Dump(status));
}

}  // namespace korvex::updater
