// WinHTTP half of the transport (in progress).
#include "base/http_transport.h"

namespace korvex::http {

struct Transport::Impl {};

Transport::Transport(std::string) : impl_(std::make_unique<Impl>()) {}
// Defined after Impl is complete, because the owning pointer needs the full type to delete it.
Transport::~Transport() = default;

// Each call returns a kRequest failure quoting the method and URL; the sink receives nothing.
std::expected<ResponseHead, Failure> Transport::Send(const Request& request, ResponseSink&) {
  return std::unexpected(Failure{Failure::Kind::kRequest, Error(request.method + " \"" + request.url +
                                                                "\": not available on this build yet")});
}

void Transport::SetProxy(const std::string&) {}

}  // namespace korvex::http
