// Holds a file open as another program (an editor, a reader, a scanner) might,
// for the tests of what the updater does with a file it cannot move.
//
// Usage:
//   file_holder FILE SHARING READY
//       opens FILE for reading, sharing what SHARING names ("r" reading,
//       "w" writing, "d" deletion, any of them together; "-" none), makes
//       the file READY and waits (60 s at most) to be killed.
// Exit status 0 once the wait is over, 1 when FILE cannot be opened, 2 for
// bad usage.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring Wide(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring wide(n > 0 ? static_cast<std::size_t>(n) : 1, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), n);
  wide.resize(wide.size() - 1);
  return wide;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: file_holder FILE SHARING READY\n");
    return 2;
  }
  DWORD sharing = 0;
  for (const char* c = argv[2]; *c != '\0'; ++c) {
    switch (*c) {
      case 'r': sharing |= FILE_SHARE_READ; break;
      case 'w': sharing |= FILE_SHARE_WRITE; break;
      case 'd': sharing |= FILE_SHARE_DELETE; break;
      case '-': break;
      default: std::fprintf(stderr, "file_holder: unknown sharing %c\n", *c); return 2;
    }
  }
  const HANDLE held = CreateFileW(Wide(argv[1]).c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "file_holder: cannot open %s: error %lu\n", argv[1], GetLastError());
    return 1;
  }
  const HANDLE ready = CreateFileW(Wide(argv[3]).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(ready);
  Sleep(60 * 1000);
  CloseHandle(held);
  return 0;
}
