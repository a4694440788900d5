/*
 * Turns a WinHTTP error number, together with the TLS fault flags seen beside it, into an Error
 * whose text says what went wrong and ends in the number. TransportError first decides whether the
 * number belongs to TLS: if so, it lists the faults found through kFaults, otherwise it looks for
 * a single phrase in kWords. A number found in neither table goes to SystemError, so an unlisted
 * number still gets a text. Both tables are constant and nothing is kept between calls.
 */
#include "net/winhttp_errors_windows.h"

#include <windows.h>
#include <winhttp.h>

#include <cstdio>
#include <string>

#include "net/winhttp_library_windows.h"

namespace korvex::net {
namespace {

struct Words {
  std::uint32_t code;
  const char* text;
};

// These numbers are looked up only after the TLS branch has been passed over. The proxy's TLS
// failure is one of them, so flags handed in with it do not reach the text.
constexpr Words kWords[] = {
    {ERROR_WINHTTP_OUT_OF_HANDLES, "out of WinHTTP handles"},
    {ERROR_WINHTTP_TIMEOUT, "the operation timed out"},
    {ERROR_WINHTTP_INTERNAL_ERROR, "internal error of WinHTTP"},
    {ERROR_WINHTTP_INVALID_URL, "invalid URL"},
    {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "unsupported URL scheme"},
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, "the server name could not be resolved"},
    {ERROR_WINHTTP_SHUTDOWN, "WinHTTP is shutting down"},
    {ERROR_WINHTTP_LOGIN_FAILURE, "the server or proxy refused the credentials"},
    {ERROR_WINHTTP_OPERATION_CANCELLED, "the operation was cancelled"},
    {ERROR_WINHTTP_CANNOT_CONNECT, "cannot connect to the server"},
    {ERROR_WINHTTP_CONNECTION_ERROR, "the connection was reset or closed"},
    {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, "the server asks for a client certificate"},
    {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED_PROXY, "the proxy asks for a client certificate"},
    {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "the server's response could not be understood"},
    {ERROR_WINHTTP_REDIRECT_FAILED, "a redirect could not be followed (too many, or a change of scheme)"},
    {ERROR_WINHTTP_HEADER_COUNT_EXCEEDED, "the response has too many header fields"},
    {ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, "the response head is too large"},
    {ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW, "a chunk header of the response is too large"},
    {ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW, "the response left to drain is too large"},
    {ERROR_WINHTTP_HTTP_PROTOCOL_MISMATCH, "the server does not speak the HTTP version asked for"},
    {ERROR_WINHTTP_SECURE_FAILURE_PROXY, "TLS failure with the proxy"},
};

// A fault of the server's TLS: its callback flag, the number that names it
// alone, and its words, in the order the text lists them.
struct Fault {
  std::uint32_t flag;
  std::uint32_t code;
  const char* text;
};

// A flag bit needs a row here to be named; one without a row is printed in hexadecimal by
// TransportError.
constexpr Fault kFaults[] = {
    {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, ERROR_WINHTTP_SECURE_INVALID_CA,
     "certificate chains to an untrusted root"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, ERROR_WINHTTP_SECURE_CERT_CN_INVALID,
     "certificate does not name the host"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, ERROR_WINHTTP_SECURE_CERT_DATE_INVALID,
     "certificate expired or not yet valid"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, ERROR_WINHTTP_SECURE_CERT_REVOKED, "certificate revoked"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, ERROR_WINHTTP_SECURE_CERT_REV_FAILED,
     "revocation could not be checked"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE,
     "certificate not meant for server authentication"},
    {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, ERROR_WINHTTP_SECURE_INVALID_CERT, "invalid certificate"},
    {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, ERROR_WINHTTP_SECURE_CHANNEL_ERROR,
     "TLS handshake failed"},
};

std::string Numbered(const std::string& text, std::uint32_t code) {
  return text + " (WinHTTP error " + std::to_string(code) + ")";
}

}  // namespace

Error TransportError(std::uint32_t code, std::uint32_t secure_flags) {
  // The general failure number names no fault of its own, so it has no row in kFaults and must be
  // recognised separately.
  bool secure = code == ERROR_WINHTTP_SECURE_FAILURE;
  for (const Fault& fault : kFaults) {
    if (code != fault.code) continue;
    secure = true;
    // A failed handshake is the number's meaning only when nothing more
    // precise was seen (Wine gives this number for every certificate fault).
    if (fault.flag != WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR || secure_flags == 0) {
      // The number's own fault joins the flags, and the loop below then names both. With the
      // number for a wrong host name and the flag for an untrusted root, the text lists the root
      // first and the name second.
      secure_flags |= fault.flag;
    }
  }
  if (secure) {
    std::string named;
    // Bits are cleared from this copy as they are named, so what remains is what the table could
    // not explain.
    std::uint32_t rest = secure_flags;
    for (const Fault& fault : kFaults) {
      if ((secure_flags & fault.flag) == 0) continue;
      named += (named.empty() ? "" : ", ") + std::string(fault.text);
      rest &= ~fault.flag;
    }
    if (rest != 0) {
      // "0x" with eight digits and the terminator takes 11 of the 16 characters.
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(rest));
      named += (named.empty() ? "" : ", ") + std::string("other fault flags ") + hex;
    }
    // With no flags at all the colon is dropped too, leaving "TLS failure (WinHTTP error 12175)".
    return Error::System(code, Numbered(named.empty() ? "TLS failure" : "TLS failure: " + named, code));
  }
  for (const Words& words : kWords) {
    if (code == words.code) return Error::System(code, Numbered(words.text, code));
  }
  return SystemError(code);
}

// The answer rests on the number alone: a caller that already holds flags for the failure still
// gets true.
bool IsUnexplainedSecureFailure(std::uint32_t code) {
  return code == ERROR_WINHTTP_SECURE_FAILURE || code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR;
}

}  // namespace korvex::net
