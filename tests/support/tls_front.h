// Real TLS servers for tests: the host's socat on 127.0.0.1, terminating TLS
// with a certificate that the host's openssl made at test time, in front of a
// plain HttpTestServer. Under Wine the Windows tests start the native
// programs too (see tinyproxy.h). Every key lives in a temporary directory
// and goes with it; each socat lives while a lease file exists, so it also
// ends on its own if the test process dies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "support/temp_dir.h"

namespace korvex::testing {

// A test root, a second root that nobody trusts, and server certificates.
class TestCertificates {
 public:
  enum class Server {
    kTrusted,        // "localhost", from the test root
    kUntrustedRoot,  // "localhost", from the other root
    kOtherName,      // "other.example" only, from the test root
    kExpired,        // "localhost", from the test root, ended yesterday
    kClientOnly,     // "localhost", from the test root, for client authentication only
  };

  // False where the host's programs cannot be run (Windows proper).
  [[nodiscard]] static bool Available();
  [[nodiscard]] static Result<std::unique_ptr<TestCertificates>> Make();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // The test root's certificate (DER) as this process names the file.
  [[nodiscard]] std::string RootDer() const { return dir_.Join("root.der"); }
  // The server's certificate and key (PEM) as the host names the file.
  [[nodiscard]] std::string HostPem(Server server) const;

 private:
  TestCertificates() = default;
  TempDir dir_;
  std::string host_dir_;
};

class TlsFront {
 public:
  // Starts socat with the server's certificate, forwarding to the backend's
  // port, and waits until it accepts connections.
  [[nodiscard]] static Result<std::unique_ptr<TlsFront>> Start(const TestCertificates& certificates,
                                                               TestCertificates::Server server,
                                                               std::uint16_t backend_port);
  // Ends it and waits until its port is closed.
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "https://localhost:PORT/path".
  [[nodiscard]] std::string url(std::string_view path = "/") const;
  // "https://127.0.0.1:PORT/path".
  [[nodiscard]] std::string url127(std::string_view path = "/") const;

 private:
  TlsFront() = default;
  TempDir dir_;
  std::uint16_t port_ = 0;
};

}  // namespace korvex::testing
