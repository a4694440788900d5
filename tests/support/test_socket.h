// Blocking TCP sockets on 127.0.0.1 for test peers (the test HTTP server and
// the raw clients that probe it). Winsock on Windows, BSD sockets elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/unique_handle.h"

namespace korvex::testing {

// Wide enough for a Winsock SOCKET and a POSIX descriptor alike.
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kInvalidSocket = ~NativeSocket{0};

void CloseSocket(NativeSocket socket);

struct SocketTraits {
  static NativeSocket Invalid() { return kInvalidSocket; }
  static void Close(NativeSocket socket) { CloseSocket(socket); }
};
using UniqueSocket = UniqueHandle<NativeSocket, SocketTraits>;

// A listening socket on 127.0.0.1 with the port given, or one chosen by the
// system for 0.
struct Listener {
  UniqueSocket socket;
  std::uint16_t port = 0;
};
[[nodiscard]] Result<Listener> ListenOnLoopback(std::uint16_t port = 0);

// Connects to 127.0.0.1:port.
[[nodiscard]] Result<UniqueSocket> ConnectToLoopback(std::uint16_t port);

// Waits for an incoming connection; the listener must be readable.
[[nodiscard]] Result<UniqueSocket> AcceptConnection(NativeSocket listener);

// True when the socket is readable (data, end of stream or a pending
// connection) within the time given; false on time-out.
[[nodiscard]] Result<bool> WaitReadable(NativeSocket socket, int timeout_ms);

// Sends every byte or fails.
[[nodiscard]] Status SendAll(NativeSocket socket, std::string_view bytes);

// Receives up to `size` bytes; 0 means the peer closed its side.
[[nodiscard]] Result<std::size_t> ReceiveSome(NativeSocket socket, char* buffer, std::size_t size);

// Ends both directions, waking a thread blocked in send or receive on it.
void ShutdownSocket(NativeSocket socket);

// A port on 127.0.0.1 where nothing listens: bound, read, closed again. For
// "connection refused"; another program could take it meanwhile, which a
// test run on one machine does not do in practice.
[[nodiscard]] Result<std::uint16_t> UnusedLoopbackPort();

}  // namespace korvex::testing
