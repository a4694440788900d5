// A real forward proxy for tests: the host's /usr/bin/tinyproxy on
// 127.0.0.1, with Basic credentials, its log in a temporary directory. Under
// Wine the Windows test starts the native program too (Wine runs ELF
// binaries through CreateProcess). It lives while a lease file exists, so
// it also ends on its own if the test process dies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "support/temp_dir.h"

namespace korvex::testing {

class Tinyproxy {
 public:
  // False where the host's programs cannot be run (Windows proper).
  [[nodiscard]] static bool Available();
  // Starts it and waits until it accepts connections; an empty user asks
  // for no credentials.
  [[nodiscard]] static Result<std::unique_ptr<Tinyproxy>> Start(const std::string& user, const std::string& password);
  // Ends it and waits until its port is closed.
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // What it has logged so far.
  [[nodiscard]] std::string Log() const;

 private:
  Tinyproxy() = default;
  TempDir dir_;
  std::uint16_t port_ = 0;
};

// The platform's side (tinyproxy_posix.cpp / tinyproxy_windows.cpp).
namespace host {
// The host (Linux) path of a path of this process; the same text on POSIX.
[[nodiscard]] Result<std::string> HostPath(const std::string& path);
// This process's name for a host path ("/bin/sh" -> "Z:\bin\sh" under Wine).
[[nodiscard]] std::string LocalPath(const std::string& host_path);
[[nodiscard]] bool CanRunHostPrograms();
// Runs the host's "/bin/sh -c SCRIPT"; returns once the shell has been
// started (a script meant to live on puts itself in the background).
[[nodiscard]] Status RunHostShell(const std::string& script);
}  // namespace host

}  // namespace korvex::testing
