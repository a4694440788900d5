#include <windows.h>

#include <regex>

#include "base/unicode_windows.h"
#include "support/event_trace.h"
#include "base/file_io.h"
#include "support/updater_run.h"
#include "support/wait_for.h"

namespace korvex::testing {
namespace {

// Wine's debug strings escape backslashes, quotes and control characters.
std::string Unescape(const std::string& text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      plain += text[i];
      continue;
    }
    const char next = text[++i];
    plain += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next;
  }
  return plain;
}

std::string TypeName(unsigned long code) {
  switch (code) {
    case 1:
      return "error";
    case 2:
      return "warning";
    case 4:
      return "information";
  }
  return "type " + std::to_string(code);
}

}  // namespace

std::string RunTracingEvents(const std::string& program, const std::vector<std::string>& args,
                             const std::string& err_path, std::chrono::milliseconds limit) {
  // Wine prints a process's debug channels on its Unix standard error, which
  // a Windows child inherits from its parent whatever handles it is given.
  // So the child is a fresh wine started by a Unix shell (Wine runs a Unix
  // program handed to CreateProcessW), its standard error in the file; the
  // shell leaves a mark when it is done, having no process handle to wait on.
  using UnixName = char*(CDECL*)(const wchar_t*);
  const auto unix_name = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return "not under Wine";
  auto unix_path = [&](const std::string& path) {
    char* name = unix_name(Widen(path).c_str());
    std::string text = name != nullptr ? name : path;
    HeapFree(GetProcessHeap(), 0, name);
    return text;
  };
  auto quoted = [](const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  const std::string done = err_path + ".done";
  DeleteFileW(Widen(done).c_str());  // an earlier run's mark
  // Wine 8's ReportEventW is a stub: its fixme names the type and ID, and
  // the eventlog channel prints each string at the type's level.
  std::string script = "WINEDEBUG=-all,+eventlog,fixme+advapi wine " + quoted(unix_path(program));
  for (const auto& arg : args) script += " " + quoted(arg);
  script += " </dev/null >/dev/null 2>" + quoted(unix_path(err_path)) + "; echo $? >" + quoted(unix_path(done));
  // Split by Windows' rules: backslashes are literal but before a quote,
  // and the paths here hold none.
  if (script.find('"') != std::string::npos) return "a double quote in " + script;
  std::wstring line = L"/bin/sh -c \"" + Widen(script) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    return "CreateProcessW failed: " + std::to_string(GetLastError());
  }
  if (info.hProcess != nullptr) CloseHandle(info.hProcess);
  if (info.hThread != nullptr) CloseHandle(info.hThread);
  (void)WaitFor([&] { return korvex::ReadWholeFile(done).has_value(); }, limit);
  return korvex::ReadWholeFile(err_path).value_or("");
}

std::vector<ReportedEvent> ReportedEvents(const std::string& err) {
  static const std::regex kCall(R"re(^[0-9a-f]+:fixme:advapi:ReportEventW \([0-9A-Fa-f]+,0x([0-9a-f]+),0x[0-9a-f]+,0x([0-9a-f]+),)re");
  static const std::regex kString(R"re(^[0-9a-f]+:(trace|warn|err):eventlog:ReportEventW L"(.*)"\r?$)re");
  std::vector<ReportedEvent> events;
  bool open = false;  // the last call's string is still to come
  for (const std::string& line : Lines(err)) {
    std::smatch match;
    if (std::regex_search(line, match, kCall)) {
      events.push_back({static_cast<std::uint32_t>(std::stoul(match[2], nullptr, 16)),
                        TypeName(std::stoul(match[1], nullptr, 16)), ""});
      open = true;
    } else if (open && std::regex_match(line, match, kString)) {
      // The channel's level must agree with the type the call was given.
      const std::string level = match[1];
      const std::string& type = events.back().type;
      if ((level == "err") != (type == "error") || (level == "warn") != (type == "warning")) {
        events.back().type += " (printed as " + level + ")";
      }
      events.back().text = Unescape(match[2]);
      open = false;
    }
  }
  return events;
}

}  // namespace korvex::testing
