// The Authenticode publisher pin: a binary is accepted only when its
// embedded signature verifies and its signer chains, for code signing, to
// one pinned root certificate and to no other. wintrust.dll and crypt32.dll
// are loaded from the system directory on first use, never imported. Other
// systems have no Authenticode: there the check always fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex::crypto {

// OK when the file carries an Authenticode signature that verifies (no
// revocation check) and whose signer certificate is valid for code signing
// and chains to exactly `pinned_root_der` (the DER bytes of a self-signed
// root CA; an intermediate cannot be pinned). Otherwise an error that names
// the file and what failed: no signature (its error carries 0x800B0100), a
// signature that does not verify (the HRESULT, such as 0x80096010 for a file
// changed after signing), or a signer that does not chain to the pinned
// certificate. The signer's certificate must be valid now: a time stamp is
// not consulted. WinVerifyTrust judges the chain by the machine's roots as
// well, so on Windows the pinned root must also be one the machine trusts
// (0x800B0109 otherwise); Wine 8 does not ask this. The check reads the file
// by name: the caller keeps it from changing until it is used.
[[nodiscard]] Status VerifyPublisher(const std::string& utf8_path, std::string_view pinned_root_der);

// WinVerifyTrust's answer for a file without a signature (TRUST_E_NOSIGNATURE).
inline constexpr std::uint32_t kTrustNoSignature = 0x800B0100;

}  // namespace korvex::crypto
