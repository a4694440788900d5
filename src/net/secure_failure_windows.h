// Why WinHTTP refused a server's TLS. On Windows the request's secure-failure
// callback says it in flags. Wine 8 sends no such callback, reports every
// certificate fault as ERROR_WINHTTP_SECURE_CHANNEL_ERROR and keeps no server
// certificate to query after the failure; there, a handshake of our own
// fetches the certificate and the system's chain engine names its faults.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "net/winhttp_library_windows.h"

namespace korvex::net {

// Records the WINHTTP_CALLBACK_STATUS_FLAG_* bits of one request handle's
// secure-failure callbacks. Must outlive the handle.
class SecureFailureWatch {
 public:
  SecureFailureWatch() = default;
  SecureFailureWatch(const SecureFailureWatch&) = delete;
  SecureFailureWatch& operator=(const SecureFailureWatch&) = delete;

  // Registers on the request handle; false, with GetLastError set, when
  // WinHTTP refuses.
  [[nodiscard]] bool Attach(const Library& api, HINTERNET request);
  [[nodiscard]] std::uint32_t flags() const { return flags_.load(std::memory_order_acquire); }

 private:
  static void CALLBACK OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status, void* info, DWORD length);
  std::atomic<std::uint32_t> flags_{0};
};

// Where the server was reached: directly, or through an HTTP proxy's tunnel.
struct TlsPeer {
  std::string host;  // as in the URL, without brackets
  std::uint16_t port = 443;
  std::string proxy_host_port;  // empty: direct
  bool proxy_has_user = false;  // the proxy's Basic credentials
  std::string proxy_username;
  std::string proxy_password;
};

// The WINHTTP_CALLBACK_STATUS_FLAG_* bits for what the system finds wrong
// with the server's certificate for this host (a chain to a trusted root,
// its dates, its use, the name), learnt by a TLS handshake of our own that
// sends no request; SECURITY_CHANNEL_ERROR when that handshake fails as
// well. 0 when the certificate passes, or when the server could not be
// reached again before the deadline. It only names faults: nothing here
// ever accepts a certificate.
[[nodiscard]] std::uint32_t DiagnoseServerCertificate(const TlsPeer& peer,
                                                      std::chrono::steady_clock::time_point deadline);

}  // namespace korvex::net
