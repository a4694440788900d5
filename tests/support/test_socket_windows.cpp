/*
 * Wraps Winsock sockets for IPv4 loopback and turns Winsock error codes into an Error. Sockets
 * other than accepted ones come from NewSocket, which first starts Winsock; BoundSocket builds on
 * it for ListenOnLoopback and UnusedLoopbackPort, and ConnectToLoopback uses it directly. The
 * functions that take a NativeSocket do not start Winsock themselves, so they rely on a socket
 * whose creation already did.
 */
#include "support/test_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <mutex>
#include <string>

namespace korvex::testing {
namespace {

SOCKET Raw(NativeSocket socket) { return static_cast<SOCKET>(socket); }
NativeSocket Wrap(SOCKET socket) {
  return socket == INVALID_SOCKET ? kInvalidSocket : static_cast<NativeSocket>(socket);
}

// The code belongs to the thread's latest Winsock call, so it has to be read before another one,
// such as the closesocket of a UniqueSocket going out of scope.
Error LastError(std::string_view what) {
  const int code = WSAGetLastError();
  return Error::Wrap(what, Error::System(static_cast<std::uint32_t>(code)));
}

// Winsock is started once for the process and left running: tests create
// servers from many threads and the process ends soon enough.
Status StartWinsock() {
  // A function-local static is initialised once, and threads that arrive meanwhile wait for it, so
  // later callers see the same result, a failure included. WSAStartup returns its error code
  // directly, which is why WSAGetLastError is not used.
  static const int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (result != 0) return Fail(Error::Wrap("WSAStartup", Error::System(static_cast<std::uint32_t>(result))));
  return {};
}

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

Result<std::uint16_t> BoundPort(SOCKET socket) {
  sockaddr_in address{};
  int length = sizeof address;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Fail(LastError("getsockname"));
  }
  return ntohs(address.sin_port);
}

Result<UniqueSocket> NewSocket() {
  if (auto started = StartWinsock(); !started) return Fail(started.error());
  // WSA_FLAG_NO_HANDLE_INHERIT: child processes of the tests must not keep
  // the server's sockets open.
  UniqueSocket socket(Wrap(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
  if (!socket) return Fail(LastError("socket"));
  return socket;
}

Result<UniqueSocket> BoundSocket(std::uint16_t port = 0) {
  auto socket = NewSocket();
  if (!socket) return socket;
  // Without exclusive use another socket could bind the same port beside us.
  BOOL exclusive = TRUE;
  // The option governs bind, so it has to be set before that call.
  setsockopt(Raw(socket->get()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof exclusive);
  const sockaddr_in address = LoopbackAddress(port);
  if (bind(Raw(socket->get()), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail(LastError("bind"));
  }
  return socket;
}

}  // namespace

void CloseSocket(NativeSocket socket) { closesocket(Raw(socket)); }

Result<Listener> ListenOnLoopback(std::uint16_t port) {
  auto socket = BoundSocket(port);
  if (!socket) return Fail(socket.error());
  if (listen(Raw(socket->get()), SOMAXCONN) != 0) return Fail(LastError("listen"));
  // Port 0 leaves the choice to the system at bind, so the Listener gets the number read back, not
  // the one passed in.
  auto bound = BoundPort(Raw(socket->get()));
  if (!bound) return Fail(bound.error());
  return Listener{std::move(*socket), *bound};
}

Result<UniqueSocket> ConnectToLoopback(std::uint16_t port) {
  auto socket = NewSocket();
  if (!socket) return socket;
  const sockaddr_in address = LoopbackAddress(port);
  if (connect(Raw(socket->get()), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail(LastError("connect"));
  }
  return socket;
}

Result<UniqueSocket> AcceptConnection(NativeSocket listener) {
  UniqueSocket socket(Wrap(accept(Raw(listener), nullptr, nullptr)));
  if (!socket) return Fail(LastError("accept"));
  return socket;
}

Result<bool> WaitReadable(NativeSocket socket, int timeout_ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(Raw(socket), &readable);
  // timeval wants seconds and microseconds: 2500 ms becomes 2 s and 500 * 1000 = 500000
  // microseconds.
  timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  // Winsock ignores the first argument of select, where POSIX expects the highest descriptor plus
  // one.
  const int ready = select(0, &readable, nullptr, nullptr, &timeout);
  if (ready == SOCKET_ERROR) return Fail(LastError("select"));
  return ready > 0;
}

Status SendAll(NativeSocket socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // send takes an int length, so a larger view goes out in pieces of at most INT_MAX bytes, and
    // whatever a call did not take stays in the view for the next round.
    const int chunk = bytes.size() > INT_MAX ? INT_MAX : static_cast<int>(bytes.size());
    const int sent = send(Raw(socket), bytes.data(), chunk, 0);
    if (sent == SOCKET_ERROR) return Fail(LastError("send"));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

Result<std::size_t> ReceiveSome(NativeSocket socket, char* buffer, std::size_t size) {
  // Capping the request is enough, since a caller has to accept fewer bytes than size anyway.
  const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  const int received = recv(Raw(socket), buffer, chunk, 0);
  if (received == SOCKET_ERROR) return Fail(LastError("recv"));
  return static_cast<std::size_t>(received);
}

void ShutdownSocket(NativeSocket socket) { shutdown(Raw(socket), SD_BOTH); }

Result<std::uint16_t> UnusedLoopbackPort() {
  // Bound without listening, so connections are refused; the socket closes on return, after its
  // port has been read.
  auto socket = BoundSocket();
  if (!socket) return Fail(socket.error());
  return BoundPort(Raw(socket->get()));
}

}  // namespace korvex::testing
