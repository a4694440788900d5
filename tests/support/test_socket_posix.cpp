/*
 * Wraps BSD sockets for IPv4 loopback and turns errno into an Error. UniqueSocket owns a
 * descriptor as soon as it is created, so an early return closes it. BoundSocket serves both
 * ListenOnLoopback, which goes on to listen, and UnusedLoopbackPort, which lets go of the socket
 * once its port is known. Sockets made here are close-on-exec, so programs the tests start do not
 * inherit them.
 */
#include "support/test_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace korvex::testing {
namespace {

int Fd(NativeSocket socket) { return static_cast<int>(socket); }
NativeSocket Wrap(int fd) { return fd < 0 ? kInvalidSocket : static_cast<NativeSocket>(fd); }

// Has to run right after the failing call, before anything else can change errno.
Error LastError(std::string_view what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

Result<std::uint16_t> BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Fail(LastError("getsockname"));
  }
  return ntohs(address.sin_port);
}

Result<UniqueSocket> BoundSocket(std::uint16_t port = 0) {
  UniqueSocket socket(Wrap(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  if (!socket) return Fail(LastError("socket"));
  const sockaddr_in address = LoopbackAddress(port);
  if (::bind(Fd(socket.get()), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail(LastError("bind"));
  }
  return socket;
}

}  // namespace

void CloseSocket(NativeSocket socket) { ::close(Fd(socket)); }

Result<Listener> ListenOnLoopback(std::uint16_t port) {
  auto socket = BoundSocket(port);
  if (!socket) return Fail(socket.error());
  if (::listen(Fd(socket->get()), SOMAXCONN) != 0) return Fail(LastError("listen"));
  // With port 0 the kernel picks the port during bind, so the number is read back from the socket:
  // a request for 0 may give a Listener with port 40123.
  auto bound = BoundPort(Fd(socket->get()));
  if (!bound) return Fail(bound.error());
  return Listener{std::move(*socket), *bound};
}

Result<UniqueSocket> ConnectToLoopback(std::uint16_t port) {
  UniqueSocket socket(Wrap(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  if (!socket) return Fail(LastError("socket"));
  const sockaddr_in address = LoopbackAddress(port);
  if (::connect(Fd(socket.get()), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail(LastError("connect"));
  }
  return socket;
}

Result<UniqueSocket> AcceptConnection(NativeSocket listener) {
  const int fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return Fail(LastError("accept"));
  return UniqueSocket(Wrap(fd));
}

Result<bool> WaitReadable(NativeSocket socket, int timeout_ms) {
  pollfd entry{Fd(socket), POLLIN, 0};
  const int ready = ::poll(&entry, 1, timeout_ms);
  if (ready < 0) {
    // A signal that interrupts the wait is reported like a time-out, so false can come before
    // timeout_ms has passed.
    if (errno == EINTR) return false;
    return Fail(LastError("poll"));
  }
  return ready > 0;
}

Status SendAll(NativeSocket socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that hung up must give an error, not SIGPIPE.
    const ssize_t sent = ::send(Fd(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return Fail(LastError("send"));
    }
    // send may take only part of the data: if 1000 of 4096 bytes go out, the view shrinks to the
    // last 3096 and the loop goes on.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

Result<std::size_t> ReceiveSome(NativeSocket socket, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t received = ::recv(Fd(socket), buffer, size, 0);
    if (received >= 0) return static_cast<std::size_t>(received);
    // A call interrupted by a signal has received nothing, so it is simply repeated.
    if (errno != EINTR) return Fail(LastError("recv"));
  }
}

void ShutdownSocket(NativeSocket socket) { ::shutdown(Fd(socket), SHUT_RDWR); }

Result<std::uint16_t> UnusedLoopbackPort() {
  // The socket is bound but never listens, and its destructor closes it after BoundPort has read
  // the number.
  auto socket = BoundSocket();
  if (!socket) return Fail(socket.error());
  return BoundPort(Fd(socket->get()));
}

}  // namespace korvex::testing
