// The transport's own words for the WinHTTP error numbers it can meet. Wine's
// winhttp.dll has no message table, and Windows' texts do not say which fault
// of a certificate ended a TLS handshake; an operator needs both.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace korvex::net {

// The error for a WinHTTP number, the number kept in the text and in the
// error (Is(code)): "cannot connect to the server (WinHTTP error 12029)".
// secure_flags are the WINHTTP_CALLBACK_STATUS_FLAG_* bits seen for a TLS
// failure; the text names each of them ("TLS failure: certificate chains to
// an untrusted root (WinHTTP error 12175)"). A number without words here
// keeps Message's text.
[[nodiscard]] Error TransportError(std::uint32_t code, std::uint32_t secure_flags = 0);

// A TLS failure whose number alone does not say what was wrong.
[[nodiscard]] bool IsUnexplainedSecureFailure(std::uint32_t code);

}  // namespace korvex::net
