// The updater's event log entries as its standard error shows them: under
// Wine, its debug channels print what ReportEventW is given (the advapi
// stub's line with the type and ID, then the strings on the eventlog
// channel); on POSIX the entries are diagnostic lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>


namespace korvex::testing {

struct ReportedEvent {
  std::uint32_t id = 0;
  std::string type;  // "information", "warning", "error"
  std::string text;

  bool operator==(const ReportedEvent&) const = default;
};

// Runs the program with the arguments so that its entries show on its
// standard error (under Wine: WINEDEBUG set, and a child that Wine gives the
// file as its own standard error, which it does not for the windowless
// children of base/process), waits for it up to `limit` (then kills it)
// and gives its standard error, which `err_path` keeps.
[[nodiscard]] std::string RunTracingEvents(const std::string& program, const std::vector<std::string>& args,
                                           const std::string& err_path, std::chrono::milliseconds limit);

// The entries in order, read from the standard error of such a child.
[[nodiscard]] std::vector<ReportedEvent> ReportedEvents(const std::string& err);

}  // namespace korvex::testing
