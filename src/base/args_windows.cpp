#include <windows.h>

#include "base/args.h"
#include "base/unicode_windows.h"

// The C runtime's own split of the wide command line (msvcrt.dll, which the
// program imports anyway): the rules BuildWindowsCommandLine quotes for, and
// no shell32.dll, whose load costs a start-up under Wine a third of its time.
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expand_wildcards, void* startup);

namespace korvex {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  struct StartupInfo {
    int new_mode = 0;
  } startup;
  int count = 0;
  wchar_t** wide = nullptr;
  wchar_t** environment = nullptr;
  if (__wgetmainargs(&count, &wide, &environment, 0, &startup) < 0 || wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(Narrow(wide[i]));
  return args;  // the runtime owns the strings
}

}  // namespace korvex
