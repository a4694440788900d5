/*
 * Pins the exact wording of the transport's error texts, and which numbers count as too vague to
 * explain a TLS failure. A table of numbers and flags goes through TransportError, covering plain
 * phrases, single and combined TLS faults, and flags that have no words. The other tests check the
 * fallback to the system's text and the two numbers that IsUnexplainedSecureFailure accepts. The
 * expected strings are written out in full, so rewording an entry of the tables under test means
 * changing its case here as well.
 */
#include "net/winhttp_errors_windows.h"

#include <gtest/gtest.h>

#include <string>

#include "net/winhttp_library_windows.h"

namespace korvex::net {
namespace {

// Each case is compared with the whole message, which also checks the separators, the order of the
// faults and the number at the end. The cases with two faults pass them in an order unlike that of
// the text, or one as the number and one as a flag, to show that the order comes from the table
// and not from the caller.
TEST(WinHttpErrors, NumbersAndFlagsInWords) {
  constexpr std::uint32_t kUntrustedRoot = WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
  constexpr std::uint32_t kWrongName = WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
  // One call and its outcome: the number, the flags passed with it and the complete text expected.
  // A case with flags 0 stands for a failure about which no callback reported anything. The case
  // with the additional bit 0x00000100 shows that an unnamed bit is printed by itself, without the
  // bit already put into words.
  const struct {
    std::uint32_t code;
    std::uint32_t flags;
    std::string text;
  } cases[] = {
      {ERROR_WINHTTP_CANNOT_CONNECT, 0, "cannot connect to the server (WinHTTP error 12029)"},
      {ERROR_WINHTTP_TIMEOUT, 0, "the operation timed out (WinHTTP error 12002)"},
      {ERROR_WINHTTP_NAME_NOT_RESOLVED, 0, "the server name could not be resolved (WinHTTP error 12007)"},
      {ERROR_WINHTTP_CONNECTION_ERROR, 0, "the connection was reset or closed (WinHTTP error 12030)"},
      {ERROR_WINHTTP_REDIRECT_FAILED, 0,
       "a redirect could not be followed (too many, or a change of scheme) (WinHTTP error 12156)"},
      {ERROR_WINHTTP_LOGIN_FAILURE, 0, "the server or proxy refused the credentials (WinHTTP error 12015)"},
      {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, 0,
       "the server's response could not be understood (WinHTTP error 12152)"},
      {ERROR_WINHTTP_OPERATION_CANCELLED, 0, "the operation was cancelled (WinHTTP error 12017)"},
      {ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, 0, "the response head is too large (WinHTTP error 12182)"},
      {ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW, 0, "the response left to drain is too large (WinHTTP error 12184)"},
      {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, 0, "the server asks for a client certificate (WinHTTP error 12044)"},
      {ERROR_WINHTTP_SECURE_FAILURE_PROXY, 0, "TLS failure with the proxy (WinHTTP error 12188)"},
      // TLS: the flags seen name the faults, in a fixed order.
      {ERROR_WINHTTP_SECURE_FAILURE, 0, "TLS failure (WinHTTP error 12175)"},
      {ERROR_WINHTTP_SECURE_FAILURE, kUntrustedRoot,
       "TLS failure: certificate chains to an untrusted root (WinHTTP error 12175)"},
      {ERROR_WINHTTP_SECURE_FAILURE, kWrongName | kUntrustedRoot,
       "TLS failure: certificate chains to an untrusted root, certificate does not name the host "
       "(WinHTTP error 12175)"},
      {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
       "TLS failure: certificate expired or not yet valid (WinHTTP error 12175)"},
      {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED,
       "TLS failure: certificate revoked (WinHTTP error 12175)"},
      {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED,
       "TLS failure: revocation could not be checked (WinHTTP error 12175)"},
      {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE,
       "TLS failure: certificate not meant for server authentication (WinHTTP error 12175)"},
      {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT,
       "TLS failure: invalid certificate (WinHTTP error 12175)"},
      {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR,
       "TLS failure: TLS handshake failed (WinHTTP error 12175)"},
      {ERROR_WINHTTP_SECURE_FAILURE, kUntrustedRoot | 0x00000100,
       "TLS failure: certificate chains to an untrusted root, other fault flags 0x00000100 (WinHTTP error 12175)"},
      // The channel error means a failed handshake only when nothing more
      // precise was seen; the numbers of single faults name them alone.
      {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, 0, "TLS failure: TLS handshake failed (WinHTTP error 12157)"},
      {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, kWrongName,
       "TLS failure: certificate does not name the host (WinHTTP error 12157)"},
      {ERROR_WINHTTP_SECURE_INVALID_CA, 0, "TLS failure: certificate chains to an untrusted root (WinHTTP error 12045)"},
      {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, 0, "TLS failure: certificate does not name the host (WinHTTP error 12038)"},
      {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, 0,
       "TLS failure: certificate expired or not yet valid (WinHTTP error 12037)"},
      {ERROR_WINHTTP_SECURE_CERT_REVOKED, 0, "TLS failure: certificate revoked (WinHTTP error 12170)"},
      {ERROR_WINHTTP_SECURE_CERT_REV_FAILED, 0, "TLS failure: revocation could not be checked (WinHTTP error 12057)"},
      {ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE, 0,
       "TLS failure: certificate not meant for server authentication (WinHTTP error 12179)"},
      {ERROR_WINHTTP_SECURE_INVALID_CERT, 0, "TLS failure: invalid certificate (WinHTTP error 12169)"},
      {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, kUntrustedRoot,
       "TLS failure: certificate chains to an untrusted root, certificate does not name the host "
       "(WinHTTP error 12038)"},
  };
  for (const auto& c : cases) {
    // All cases share the expectations below, so the trace is what tells which number failed.
    SCOPED_TRACE(c.code);
    const Error error = TransportError(c.code, c.flags);
    EXPECT_EQ(error.message(), c.text);
    // The number must survive in the error itself and not just in its text, since callers test it
    // with Is.
    EXPECT_TRUE(error.Is(c.code));
  }
}

// The three numbers take different ways through the fallback: a WinHTTP number that has no phrase
// in the table, an ordinary system error, and a number for which the system has no text. The
// expected text is computed through SystemError instead of being written out, because it depends
// on the platform and its language.
TEST(WinHttpErrors, UnknownNumbersKeepTheSystemsText) {
  for (const std::uint32_t code : {std::uint32_t{ERROR_WINHTTP_INVALID_OPTION}, std::uint32_t{kErrorAccessDenied},
                                   std::uint32_t{0x2fffffff}}) {
    SCOPED_TRACE(code);
    // Leaving out the flags uses their default of 0.
    const Error error = TransportError(code);
    EXPECT_EQ(error.message(), SystemError(code).message());
    EXPECT_TRUE(error.Is(code));
  }
}

// A number that already names its fault, such as the one for an untrusted root, must be refused,
// and so must failures that have nothing to do with TLS.
TEST(WinHttpErrors, OnlyTheVagueTlsNumbersNeedACause) {
  EXPECT_TRUE(IsUnexplainedSecureFailure(ERROR_WINHTTP_SECURE_FAILURE));
  EXPECT_TRUE(IsUnexplainedSecureFailure(ERROR_WINHTTP_SECURE_CHANNEL_ERROR));
  for (const std::uint32_t code : {ERROR_WINHTTP_SECURE_INVALID_CA, ERROR_WINHTTP_SECURE_CERT_CN_INVALID,
                                   ERROR_WINHTTP_CANNOT_CONNECT, ERROR_WINHTTP_TIMEOUT}) {
    // The number is streamed into the failure because the loop runs one expectation for several
    // numbers.
    EXPECT_FALSE(IsUnexplainedSecureFailure(code)) << code;
  }
}

}  // namespace
}  // namespace korvex::net
