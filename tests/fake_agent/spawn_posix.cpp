#include <spawn.h>

#include <cstring>

#include "spawn.h"

extern char** environ;

namespace korvex::fake_agent {

Result<int> StartSharingStdout(const std::string& exe, const std::string& arg) {
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid = 0;
  // Same process group: whoever kills ours is meant to reach this one too.
  if (const int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ); rc != 0) {
    return Fail(std::string("posix_spawn: ") + std::strerror(rc));
  }
  return static_cast<int>(pid);
}

}  // namespace korvex::fake_agent
