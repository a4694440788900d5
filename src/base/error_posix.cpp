// The POSIX layer speaks the Windows error numbers of the stand-ins, so the
// texts are the ones Windows gives for them.
#include <string>

#include "base/error.h"

namespace korvex {

std::string SystemMessage(std::uint32_t code) {
  switch (code) {
    case 1: return "Incorrect function.";
    case 2: return "The system cannot find the file specified.";
    case 3: return "The system cannot find the path specified.";
    case 5: return "Access is denied.";
    case 87: return "The parameter is incorrect.";
    case 124: return "The system call level is not correct.";
    case 1060: return "The specified service does not exist as an installed service.";
    case 1460: return "This operation returned because the timeout period expired.";
    default: return "Windows error " + std::to_string(code);
  }
}

}  // namespace korvex
