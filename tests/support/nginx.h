// A real static web server for tests: the host's /usr/sbin/nginx (Debian's
// nginx-light) on 127.0.0.1 and a free port, in one process with its
// configuration, logs and temporary folders in a directory of its own.
// The test writes what goes inside the server block (a root, types);
// paths in it are host paths (host::HostPath). As with Tinyproxy, a lease
// file keeps it alive, so it also ends if the test process dies, and under
// Wine the native program is started through the host's shell.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "support/temp_dir.h"

namespace korvex::testing {

class Nginx {
 public:
  // False where the host's programs cannot be run (Windows proper).
  [[nodiscard]] static bool Available();
  // Starts it with the directives inside its one server block (after its
  // listen line) and waits until it accepts connections. A configuration
  // nginx refuses is an error carrying its own words.
  [[nodiscard]] static Result<std::unique_ptr<Nginx>> Start(std::string_view server_directives);
  // Ends it and waits until its port is closed.
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by the path.
  [[nodiscard]] std::string url(std::string_view path) const;
  // What it has logged so far: errors, and a line per request.
  [[nodiscard]] std::string ErrorLog() const;
  [[nodiscard]] std::string AccessLog() const;

 private:
  Nginx() = default;
  TempDir dir_;
  std::uint16_t port_ = 0;
};

}  // namespace korvex::testing
