// The fake agent's files beside its executable, shared by the agent and by
// the tests that steer it:
//   fake-agent-state.txt    key=value lines; values escape \\, \n, \r and \t
//   fake-agent-journal.txt  one line per call: its arguments joined by blanks
//   fake-agent-runs.txt     with record_runs=1, "<SHA-256 of the executable> <call>"
//                           per call; "released <call>" when a hang ends
//   fake-agent-release.txt  its presence ends every hang
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/utf8_path.h"

namespace korvex::fake_agent {

inline constexpr std::string_view kStateFileName = "fake-agent-state.txt";
inline constexpr std::string_view kJournalFileName = "fake-agent-journal.txt";
inline constexpr std::string_view kRunsFileName = "fake-agent-runs.txt";
inline constexpr std::string_view kReleaseFileName = "fake-agent-release.txt";
// Begins the settings a copy of the executable carries after its last bytes.
inline constexpr std::string_view kBakedMarker = "\n#fake-agent-baked\n";

using State = std::map<std::string, std::string, std::less<>>;

inline std::string Escape(std::string_view value) {
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

// Unknown escapes stay as written.
inline std::string Unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      default:
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

inline State ParseState(std::string_view text) {
  State state;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    state[std::string(line.substr(0, eq))] = Unescape(line.substr(eq + 1));
  }
  return state;
}

inline std::string FormatState(const State& state) {
  std::string text;
  for (const auto& [key, value] : state) text += key + "=" + Escape(value) + "\n";
  return text;
}

inline std::filesystem::path FileIn(std::string_view dir, std::string_view name) {
  return PathFromUtf8(dir) / PathFromUtf8(name);
}

inline std::optional<std::string> ReadFileIn(std::string_view dir, std::string_view name) {
  std::ifstream in(FileIn(dir, name), std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A missing file is an empty state.
inline State LoadState(std::string_view dir) {
  return ParseState(ReadFileIn(dir, kStateFileName).value_or(""));
}

// Whole-file replace: readers see the old state or the new, never half.
inline bool SaveState(std::string_view dir, const State& state) {
  const std::filesystem::path target = FileIn(dir, kStateFileName);
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << FormatState(state);
    if (!out.flush()) return false;
  }
  // Windows refuses to replace a file that a reader (a test polling the
  // state) holds open at that moment; such a hold is short.
  std::error_code ec;
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::filesystem::rename(temporary, target, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline bool AppendJournal(std::string_view dir, std::string_view line) {
  std::ofstream out(FileIn(dir, kJournalFileName), std::ios::binary | std::ios::app);
  out << line << '\n';
  return static_cast<bool>(out.flush());
}

}  // namespace korvex::fake_agent
