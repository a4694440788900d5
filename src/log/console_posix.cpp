#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "log/console.h"

namespace korvex::log {
namespace {

// A terminal renders the escape sequences itself, so every target gets the
// bytes as they are.
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, const char* name) : fd_(fd), name_(name) {}

  Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(std::string("write ") + name_ + ": " + std::strerror(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_;  // borrowed: the process's standard stream
  const char* name_;
};

}  // namespace

std::unique_ptr<Writer> MakeStdoutWriter() { return std::make_unique<FdWriter>(STDOUT_FILENO, "/dev/stdout"); }
std::unique_ptr<Writer> MakeStderrWriter() { return std::make_unique<FdWriter>(STDERR_FILENO, "/dev/stderr"); }

}  // namespace korvex::log
