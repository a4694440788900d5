#include "base/path.h"

#include <cstddef>

namespace korvex {
namespace {

bool IsWindowsSeparator(char c) { return c == '\\' || c == '/'; }
bool IsPosixSeparator(char c) { return c == '/'; }

// Length of the volume name: "C:" or the "\\host\share" of a UNC path.
std::size_t WindowsVolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') {
    const char c = path[0];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 2;
  }
  // UNC: two separators, a host, a separator, a share.
  if (path.size() >= 5 && IsWindowsSeparator(path[0]) && IsWindowsSeparator(path[1]) &&
      !IsWindowsSeparator(path[2]) && path[2] != '.') {
    std::size_t n = 3;
    while (n < path.size() && !IsWindowsSeparator(path[n])) ++n;
    if (n + 1 < path.size() && !IsWindowsSeparator(path[n + 1])) {
      ++n;
      while (n < path.size() && !IsWindowsSeparator(path[n])) ++n;
      return n;
    }
  }
  return 0;
}

// The lexical clean shared by both flavours, on the part after the volume.
std::string CleanBody(std::string_view path, bool (*is_sep)(char), char sep) {
  const bool rooted = !path.empty() && is_sep(path[0]);
  std::string out;
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out.push_back(sep);
    r = 1;
    dotdot = 1;
  }
  const std::size_t n = path.size();
  while (r < n) {
    if (is_sep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || is_sep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || is_sep(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && !is_sep(out.back())) out.pop_back();
        if (out.size() > dotdot && is_sep(out.back())) out.pop_back();
        if (out.size() < dotdot) out.resize(dotdot);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      while (r < n && !is_sep(path[r])) out.push_back(path[r++]);
    }
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

std::string WindowsClean(std::string_view path) {
  const std::size_t volume_length = WindowsVolumeLength(path);
  std::string volume(path.substr(0, volume_length));
  for (char& c : volume) {
    if (c == '/') c = '\\';
  }
  const std::string_view body = path.substr(volume_length);
  if (body.empty()) {
    // A bare UNC volume stays as it is; a bare drive means its current directory.
    if (volume_length > 1 && IsWindowsSeparator(path[0])) return volume;
    return volume + ".";
  }
  std::string cleaned = CleanBody(body, IsWindowsSeparator, '\\');
  // "a:b" as a first element would read as a drive; keep it relative.
  if (volume_length == 0 && cleaned.size() >= 2 && cleaned[1] == ':' && cleaned[0] != '\\') {
    cleaned = ".\\" + cleaned;
  }
  return volume + cleaned;
}

std::string WindowsJoin(std::initializer_list<std::string_view> elements) {
  std::string joined;
  char last = '\0';
  for (std::string_view element : elements) {
    if (joined.empty()) {
      // The first non-empty element goes in unchanged.
    } else if (IsWindowsSeparator(last)) {
      // No "\\" made out of non-UNC pieces.
      while (!element.empty() && IsWindowsSeparator(element.front())) element.remove_prefix(1);
    } else if (last == ':') {
      // "C:" + "x" stays relative to the drive's current directory.
    } else {
      joined.push_back('\\');
      last = '\\';
    }
    if (!element.empty()) {
      joined += element;
      last = element.back();
    }
  }
  if (joined.empty()) return "";
  return WindowsClean(joined);
}

std::string PosixClean(std::string_view path) {
  if (path.empty()) return ".";
  return CleanBody(path, IsPosixSeparator, '/');
}

std::string PosixJoin(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined += element;
  }
  if (joined.empty()) return "";
  return PosixClean(joined);
}

bool WindowsIsAbsolute(std::string_view path) {
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path[1] == ':' && separator(path[2])) {
    return true;
  }
  // "\\host\share": a host after the two separators.
  return path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
}

bool PosixIsAbsolute(std::string_view path) { return path.starts_with('/'); }

}  // namespace korvex
