#include <signal.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include "support/process_end.h"
#include "support/wait_for.h"

namespace korvex::testing {
namespace {

bool Gone(int pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // A child of a dead parent waits for a reaper that a container may lack.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const std::size_t name_end = text.rfind(')');
  return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'Z';
}

}  // namespace

bool ProcessEnds(int pid, std::chrono::milliseconds patience) {
  return WaitFor([pid] { return Gone(pid); }, patience);
}

}  // namespace korvex::testing
