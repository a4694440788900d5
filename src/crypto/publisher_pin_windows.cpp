#include "crypto/publisher_pin.h"

#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/system_library_windows.h"
#include "base/unicode_windows.h"
#include "base/unique_handle.h"

namespace korvex::crypto {
namespace {

// What the check calls, resolved from the system directory on its first use.
struct TrustApi {
  decltype(&::WinVerifyTrust) WinVerifyTrust = nullptr;
  decltype(&::CryptQueryObject) CryptQueryObject = nullptr;
  decltype(&::CryptMsgGetParam) CryptMsgGetParam = nullptr;
  decltype(&::CryptMsgClose) CryptMsgClose = nullptr;
  decltype(&::CertOpenStore) CertOpenStore = nullptr;
  decltype(&::CertCloseStore) CertCloseStore = nullptr;
  decltype(&::CertFindCertificateInStore) CertFindCertificateInStore = nullptr;
  decltype(&::CertCreateCertificateContext) CertCreateCertificateContext = nullptr;
  decltype(&::CertFreeCertificateContext) CertFreeCertificateContext = nullptr;
  decltype(&::CertAddCertificateContextToStore) CertAddCertificateContextToStore = nullptr;
  decltype(&::CertCreateCertificateChainEngine) CertCreateCertificateChainEngine = nullptr;
  decltype(&::CertFreeCertificateChainEngine) CertFreeCertificateChainEngine = nullptr;
  decltype(&::CertGetCertificateChain) CertGetCertificateChain = nullptr;
  decltype(&::CertFreeCertificateChain) CertFreeCertificateChain = nullptr;
  decltype(&::CertVerifyCertificateChainPolicy) CertVerifyCertificateChainPolicy = nullptr;
};

struct Loaded {
  TrustApi table;
  std::optional<Error> error;
};

Loaded LoadOnce() {
  static LazyLibrary wintrust("wintrust.dll");
  static LazyLibrary crypt32("crypt32.dll");
  Loaded loaded;
  // The first missing library or procedure is the error.
  const auto resolve = [&](LazyLibrary& library, const char* name, auto& slot) {
    if (loaded.error) return;
    auto module = library.Get();
    auto found = module ? FindProcedure(*module, library.name(), name) : Result<void*>(Fail(module.error()));
    if (!found) {
      loaded.error = found.error();
      return;
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(*found);
  };
  TrustApi& t = loaded.table;
  resolve(wintrust, "WinVerifyTrust", t.WinVerifyTrust);
  resolve(crypt32, "CryptQueryObject", t.CryptQueryObject);
  resolve(crypt32, "CryptMsgGetParam", t.CryptMsgGetParam);
  resolve(crypt32, "CryptMsgClose", t.CryptMsgClose);
  resolve(crypt32, "CertOpenStore", t.CertOpenStore);
  resolve(crypt32, "CertCloseStore", t.CertCloseStore);
  resolve(crypt32, "CertFindCertificateInStore", t.CertFindCertificateInStore);
  resolve(crypt32, "CertCreateCertificateContext", t.CertCreateCertificateContext);
  resolve(crypt32, "CertFreeCertificateContext", t.CertFreeCertificateContext);
  resolve(crypt32, "CertAddCertificateContextToStore", t.CertAddCertificateContextToStore);
  resolve(crypt32, "CertCreateCertificateChainEngine", t.CertCreateCertificateChainEngine);
  resolve(crypt32, "CertFreeCertificateChainEngine", t.CertFreeCertificateChainEngine);
  resolve(crypt32, "CertGetCertificateChain", t.CertGetCertificateChain);
  resolve(crypt32, "CertFreeCertificateChain", t.CertFreeCertificateChain);
  resolve(crypt32, "CertVerifyCertificateChainPolicy", t.CertVerifyCertificateChainPolicy);
  return loaded;
}

// The loaded table, or why it could not be loaded (tried once a process).
Result<const TrustApi*> LoadTrustApi() {
  static const Loaded loaded = LoadOnce();
  if (loaded.error) return Fail(*loaded.error);
  return &loaded.table;
}

// Only objects made through the loaded table exist, so it is loaded here.
const TrustApi& Api() { return **LoadTrustApi(); }

struct CertStoreTraits {
  static HCERTSTORE Invalid() { return nullptr; }
  static void Close(HCERTSTORE store) { Api().CertCloseStore(store, 0); }
};
struct CryptMsgTraits {
  static HCRYPTMSG Invalid() { return nullptr; }
  static void Close(HCRYPTMSG message) { Api().CryptMsgClose(message); }
};
struct CertContextTraits {
  static PCCERT_CONTEXT Invalid() { return nullptr; }
  static void Close(PCCERT_CONTEXT certificate) { Api().CertFreeCertificateContext(certificate); }
};
struct ChainEngineTraits {
  static HCERTCHAINENGINE Invalid() { return nullptr; }
  static void Close(HCERTCHAINENGINE engine) { Api().CertFreeCertificateChainEngine(engine); }
};
struct ChainTraits {
  static PCCERT_CHAIN_CONTEXT Invalid() { return nullptr; }
  static void Close(PCCERT_CHAIN_CONTEXT chain) { Api().CertFreeCertificateChain(chain); }
};
using UniqueCertStore = UniqueHandle<HCERTSTORE, CertStoreTraits>;
using UniqueCryptMsg = UniqueHandle<HCRYPTMSG, CryptMsgTraits>;
using UniqueCertContext = UniqueHandle<PCCERT_CONTEXT, CertContextTraits>;
using UniqueChainEngine = UniqueHandle<HCERTCHAINENGINE, ChainEngineTraits>;
using UniqueChain = UniqueHandle<PCCERT_CHAIN_CONTEXT, ChainTraits>;

// "0x800B0100".
std::string Hex(std::uint32_t value) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
  return text;
}

Error LastError(const char* what) { return Error::Wrap(what, Error::System(GetLastError())); }

// WinVerifyTrust's answer for the file's embedded signature, with no
// revocation check and no network fetch.
LONG VerifyEmbeddedSignature(const TrustApi& api, const std::wstring& path) {
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  const auto no_window = static_cast<HWND>(INVALID_HANDLE_VALUE);
  const LONG answer = api.WinVerifyTrust(no_window, &action, &data);
  // The state the verification kept is released whatever it answered.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  api.WinVerifyTrust(no_window, &action, &data);
  return answer;
}

// The embedded signature's own certificate store and its signer's
// certificate from that store.
struct Signer {
  UniqueCertStore store;
  UniqueCertContext certificate;
};

Result<Signer> ReadSigner(const TrustApi& api, const std::wstring& path) {
  Signer signer;
  UniqueCryptMsg message;
  DWORD encoding = 0;
  DWORD content = 0;
  DWORD format = 0;
  if (!api.CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                            CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content, &format, signer.store.put(),
                            message.put(), nullptr)) {
    return Fail(LastError("CryptQueryObject"));
  }
  DWORD size = 0;
  if (!api.CryptMsgGetParam(message.get(), CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size)) {
    return Fail(LastError("CryptMsgGetParam"));
  }
  // operator new's alignment suits the record and the pointers inside it.
  std::vector<BYTE> buffer(size);
  if (!api.CryptMsgGetParam(message.get(), CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size)) {
    return Fail(LastError("CryptMsgGetParam"));
  }
  const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
  CERT_INFO wanted{};
  wanted.Issuer = info->Issuer;
  wanted.SerialNumber = info->SerialNumber;
  signer.certificate.reset(api.CertFindCertificateInStore(signer.store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                          0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr));
  if (!signer.certificate) return Fail(LastError("the signer certificate is not in the signature"));
  return signer;
}

bool SameCertificate(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
  return a->cbCertEncoded == b->cbCertEncoded && std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

// What the chain engine says of a signer under the pin.
struct ChainVerdict {
  DWORD policy_error = 0;  // CERT_CHAIN_POLICY_AUTHENTICODE's
  DWORD chain_status = 0;  // the chain's TrustStatus.dwErrorStatus
  bool ends_at_pin = false;
};

Result<ChainVerdict> JudgeChain(const TrustApi& api, const Signer& signer, std::string_view pinned_root_der) {
  if (pinned_root_der.empty() || pinned_root_der.size() > 0xFFFF) {
    return Fail("the pinned publisher certificate is missing or too large");
  }
  UniqueCertContext pinned(api.CertCreateCertificateContext(X509_ASN_ENCODING,
                                                            reinterpret_cast<const BYTE*>(pinned_root_der.data()),
                                                            static_cast<DWORD>(pinned_root_der.size())));
  if (!pinned) return Fail(LastError("the pinned publisher certificate cannot be read"));
  UniqueCertStore roots(api.CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!roots || !api.CertAddCertificateContextToStore(roots.get(), pinned.get(), CERT_STORE_ADD_ALWAYS, nullptr)) {
    return Fail(LastError("a store for the pinned publisher certificate"));
  }

  // An engine whose only trusted root is the pinned certificate. cbSize is
  // Windows 7's, the first layout with hExclusiveRoot: Windows 7 and later
  // take it, while Wine 8 refuses the larger Windows 8 one (dwExclusiveFlags)
  // with E_INVALIDARG. Without CERT_CHAIN_EXCLUSIVE_ENABLE_CA_FLAG only a
  // self-signed certificate there anchors a chain, hence a root is pinned.
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = static_cast<DWORD>(offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) + sizeof(HCERTSTORE));
  config.hExclusiveRoot = roots.get();
  config.dwFlags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
  UniqueChainEngine engine;
  if (!api.CertCreateCertificateChainEngine(&config, engine.put())) {
    return Fail(LastError("CertCreateCertificateChainEngine"));
  }
  LPSTR code_signing[] = {const_cast<LPSTR>(szOID_PKIX_KP_CODE_SIGNING)};
  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof parameters;
  parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
  parameters.RequestedUsage.Usage.rgpszUsageIdentifier = code_signing;
  UniqueChain chain;  // declared after its engine: freed first
  if (!api.CertGetCertificateChain(engine.get(), signer.certificate.get(), nullptr, signer.store.get(), &parameters,
                                   CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, nullptr, chain.put())) {
    return Fail(LastError("CertGetCertificateChain"));
  }
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  CERT_CHAIN_POLICY_STATUS outcome{};
  outcome.cbSize = sizeof outcome;
  if (!api.CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE, chain.get(), &policy, &outcome)) {
    return Fail(LastError("CertVerifyCertificateChainPolicy"));
  }
  ChainVerdict verdict;
  verdict.policy_error = outcome.dwError;
  verdict.chain_status = chain.get()->TrustStatus.dwErrorStatus;
  // The whole certificate, not CertCompareCertificate's issuer and serial
  // number, which a look-alike root can copy.
  const CERT_CHAIN_CONTEXT& context = *chain.get();
  const CERT_SIMPLE_CHAIN* last = context.cChain == 0 ? nullptr : context.rgpChain[context.cChain - 1];
  verdict.ends_at_pin = last != nullptr && last->cElement != 0 &&
                        SameCertificate(last->rgpElement[last->cElement - 1]->pCertContext, pinned.get());
  return verdict;
}

}  // namespace

Status VerifyPublisher(const std::string& utf8_path, std::string_view pinned_root_der) {
  const std::string& name = utf8_path;
  auto loaded = LoadTrustApi();
  if (!loaded) return Fail(Error::Wrap("cannot check the signature of " + name, loaded.error()));
  const TrustApi& api = **loaded;
  const std::wstring path = Widen(utf8_path);

  // WinVerifyTrust vouches for the signature over the file's bytes; under
  // Wine 8 it accepts a signer of any certificate, so the chain is judged
  // against the pin alone below.
  if (const LONG answer = VerifyEmbeddedSignature(api, path); answer != 0) {
    const auto code = static_cast<std::uint32_t>(answer);
    if (code == kTrustNoSignature) {
      return Fail(Error::System(code, name + " carries no Authenticode signature"));
    }
    return Fail(Error::System(code, "the Authenticode signature of " + name + " does not verify: " + Hex(code)));
  }
  auto signer = ReadSigner(api, path);
  if (!signer) return Fail(Error::Wrap("the signer of " + name + " cannot be read", signer.error()));
  auto verdict = JudgeChain(api, *signer, pinned_root_der);
  if (!verdict) return Fail(Error::Wrap("cannot check the signer of " + name, verdict.error()));
  // Both verdicts count: Wine 8's policy passes a partial chain (a signer
  // whose issuer is nowhere to be found), which the chain's status flags.
  if (verdict->policy_error != 0 || verdict->chain_status != 0) {
    return Fail(Error::System(verdict->policy_error,
                              "the signer of " + name + " does not chain to the pinned publisher certificate for "
                              "code signing (policy " + Hex(verdict->policy_error) + ", chain status " +
                              Hex(verdict->chain_status) + ")"));
  }
  if (!verdict->ends_at_pin) {
    return Fail("the signer of " + name + " chains to another root than the pinned publisher certificate");
  }
  return {};
}

}  // namespace korvex::crypto
