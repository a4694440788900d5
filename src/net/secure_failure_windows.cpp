// Winsock before <windows.h>, which the header brings.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "net/secure_failure_windows.h"

#include <wincrypt.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/unicode_windows.h"
#include "crypto/base64.h"
#include "net/url.h"

namespace korvex::net {

// The context value goes in before the callback, so that a notification can find its way back to
// this object. WinHTTP holds a bare pointer to it: the watch must outlive the request's callbacks.
bool SecureFailureWatch::Attach(const Library& api, HINTERNET request) {
  auto context = reinterpret_cast<DWORD_PTR>(this);
  if (!api.SetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) return false;
  // On success the call returns the previous callback, which is null when there was none, so
  // failure has to be told by the special value and not by null.
  return api.SetStatusCallback(request, &SecureFailureWatch::OnStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0) !=
         WINHTTP_INVALID_STATUS_CALLBACK;
}

void CALLBACK SecureFailureWatch::OnStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || context == 0 || info == nullptr ||
      length < sizeof(DWORD)) {
    return;
  }
  // WinHTTP may call from its own threads and more than once for a request; the atomic OR gathers
  // the flags of all calls without losing earlier ones.
  reinterpret_cast<SecureFailureWatch*>(context)->flags_.fetch_or(*static_cast<const DWORD*>(info),
                                                                   std::memory_order_acq_rel);
}

namespace {

using Clock = std::chrono::steady_clock;

// What the diagnosis calls, loaded from the system directory on its first
// use only: a process whose TLS never fails loads none of it.
struct Procedures {
  // decltype takes the signature and calling convention from the system headers without evaluating
  // the name, so these members create no link-time import.
  decltype(&::WSAStartup) WSAStartup = nullptr;
  decltype(&::WSACleanup) WSACleanup = nullptr;
  decltype(&::WSAGetLastError) WSAGetLastError = nullptr;
  decltype(&::GetAddrInfoW) GetAddrInfoW = nullptr;
  decltype(&::FreeAddrInfoW) FreeAddrInfoW = nullptr;
  decltype(&::socket) socket = nullptr;
  decltype(&::ioctlsocket) ioctlsocket = nullptr;
  decltype(&::connect) connect = nullptr;
  decltype(&::select) select = nullptr;
  decltype(&::send) send = nullptr;
  decltype(&::recv) recv = nullptr;
  decltype(&::closesocket) closesocket = nullptr;
  // Schannel's functions are reached through this one table, which InitSecurityInterfaceW returns,
  // and need no lookup of their own.
  PSecurityFunctionTableW sspi = nullptr;
  decltype(&::CertGetCertificateChain) CertGetCertificateChain = nullptr;
  decltype(&::CertVerifyCertificateChainPolicy) CertVerifyCertificateChainPolicy = nullptr;
  decltype(&::CertFreeCertificateChain) CertFreeCertificateChain = nullptr;
  decltype(&::CertFreeCertificateContext) CertFreeCertificateContext = nullptr;
};

// All or nothing: a single missing function gives nullptr, so callers need not test the members
// one by one. The outcome is kept for the life of the process, and a failed lookup is not tried
// again.
const Procedures* LoadProcedures() {
  static std::once_flag once;
  static std::optional<Procedures> loaded;
  std::call_once(once, [] {
    // Static, so that the library objects outlast this lambda, as the pointers kept in `loaded`
    // do.
    static LazyLibrary ws2("ws2_32.dll");
    static LazyLibrary secur32("secur32.dll");
    static LazyLibrary crypt32("crypt32.dll");
    Procedures p;
    bool ok = true;
    // Once one lookup fails, `ok` stays false and the remaining calls do nothing, which lets the
    // list below run without a test after each line.
    const auto find = [&ok](LazyLibrary& library, const char* name, auto& slot) {
      if (!ok) return;
      auto module = library.Get();
      // A library that did not load is turned into a null procedure, so one test covers both
      // failures.
      auto found = module ? FindProcedure(*module, library.name(), name) : Result<void*>(nullptr);
      ok = found && *found != nullptr;
      if (ok) slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(*found);
    };
    find(ws2, "WSAStartup", p.WSAStartup);
    find(ws2, "WSACleanup", p.WSACleanup);
    find(ws2, "WSAGetLastError", p.WSAGetLastError);
    find(ws2, "GetAddrInfoW", p.GetAddrInfoW);
    find(ws2, "FreeAddrInfoW", p.FreeAddrInfoW);
    find(ws2, "socket", p.socket);
    find(ws2, "ioctlsocket", p.ioctlsocket);
    find(ws2, "connect", p.connect);
    find(ws2, "select", p.select);
    find(ws2, "send", p.send);
    find(ws2, "recv", p.recv);
    find(ws2, "closesocket", p.closesocket);
    INIT_SECURITY_INTERFACE_W init = nullptr;
    find(secur32, "InitSecurityInterfaceW", init);
    find(crypt32, "CertGetCertificateChain", p.CertGetCertificateChain);
    find(crypt32, "CertVerifyCertificateChainPolicy", p.CertVerifyCertificateChainPolicy);
    find(crypt32, "CertFreeCertificateChain", p.CertFreeCertificateChain);
    find(crypt32, "CertFreeCertificateContext", p.CertFreeCertificateContext);
    // `init` is still null if any lookup before or after it failed, or may be unusable without the
    // rest; `ok` guards the call.
    if (ok) p.sspi = init();
    if (ok && p.sspi != nullptr) loaded = p;
  });
  return loaded ? &*loaded : nullptr;
}

// One non-blocking socket, every wait bounded by the deadline.
class Connection {
 public:
  // Keeps a reference to the procedures, which must outlive the connection. Winsock must be
  // started before Open and stay so until the destructor has closed the socket.
  Connection(const Procedures& p, Clock::time_point deadline) : p_(p), deadline_(deadline) {}
  ~Connection() {
    if (socket_ != INVALID_SOCKET) p_.closesocket(socket_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Tries the resolved addresses, IPv4 and IPv6, in the order given until one connects. The
  // attempts share the one deadline; it does not start afresh for the next address.
  bool Open(const std::string& host, std::uint16_t port) {
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* list = nullptr;
    if (p_.GetAddrInfoW(Widen(host).c_str(), std::to_wstring(port).c_str(), &hints, &list) != 0) return false;
    for (ADDRINFOW* address = list; address != nullptr && socket_ == INVALID_SOCKET; address = address->ai_next) {
      SOCKET s = p_.socket(address->ai_family, address->ai_socktype, address->ai_protocol);
      if (s == INVALID_SOCKET) continue;
      u_long nonblocking = 1;
      // A non-blocking connect normally fails at once with WSAEWOULDBLOCK, which means it is under
      // way; Wait then tells whether it succeeded. Any other error gives up this address.
      if (p_.ioctlsocket(s, static_cast<long>(FIONBIO), &nonblocking) == 0 &&
          (p_.connect(s, address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0 ||
           (p_.WSAGetLastError() == WSAEWOULDBLOCK && Wait(s, /*write=*/true)))) {
        // Setting the member ends the loop and passes the socket to the destructor; until then a
        // failed socket is closed here.
        socket_ = s;
      } else {
        p_.closesocket(s);
      }
    }
    p_.FreeAddrInfoW(list);
    return socket_ != INVALID_SOCKET;
  }

  bool SendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      // The cap keeps the length within the int that send takes. A longer text goes out over
      // several rounds.
      const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
      const int sent = p_.send(socket_, bytes.data(), chunk, 0);
      if (sent > 0) {
        // send may take fewer bytes than offered; the rest stays in the view for the next round.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
      } else if (p_.WSAGetLastError() != WSAEWOULDBLOCK || !Wait(socket_, /*write=*/true)) {
        return false;
      }
    }
    return true;
  }

  // Appends what arrives; false when the peer closed, failed or the deadline passed.
  bool Receive(std::vector<char>& into) {
    char buffer[16 * 1024];
    for (;;) {
      // A return of 0 is the peer's orderly close and leaves no error code to read, so it is
      // tested before WSAGetLastError. One successful read, of at most 16 KiB, ends the call; the
      // caller decides whether it needs more.
      const int got = p_.recv(socket_, buffer, static_cast<int>(sizeof buffer), 0);
      if (got > 0) {
        into.insert(into.end(), buffer, buffer + got);
        return true;
      }
      if (got == 0 || p_.WSAGetLastError() != WSAEWOULDBLOCK || !Wait(socket_, /*write=*/false)) return false;
    }
  }

  // Lets the caller tell a connection the peer cut from one that ran out of time, as Receive and
  // SendAll return false for both.
  [[nodiscard]] bool expired() const { return Clock::now() >= deadline_; }

 private:
  // Until the socket is ready to write (connected) or to read.
  bool Wait(SOCKET s, bool write) {
    // Rounding up keeps the last fraction of a millisecond from counting as zero and ending the
    // wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return false;
    // 2500 ms become 2 s and 500000 microseconds.
    timeval limit{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
    // One socket per set; select leaves it in a set only when ready, so the
    // count tells without FD_ISSET. A failed connect shows in the error set.
    fd_set ready{};
    ready.fd_count = 1;
    ready.fd_array[0] = s;
    fd_set failed = ready;
    // Winsock ignores the first argument. After a refused connect n is 1 from the error set while
    // `ready` has been emptied, so the count of 1 is needed beside n > 0.
    const int n = p_.select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &limit);
    return n > 0 && ready.fd_count == 1;
  }

  const Procedures& p_;
  Clock::time_point deadline_;
  SOCKET socket_ = INVALID_SOCKET;
};

// "host:port" of the proxy, brackets of an IPv6 address removed.
std::optional<std::pair<std::string, std::uint16_t>> SplitHostPort(const std::string& host_port) {
  const auto colon = host_port.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = host_port.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  const auto port = ParsePort(std::string_view(host_port).substr(colon + 1));
  if (host.empty() || !port || *port == 0) return std::nullopt;
  return std::make_pair(host, *port);
}

// Asks the proxy for a tunnel to the server, as WinHTTP did.
bool OpenTunnel(Connection& connection, const TlsPeer& peer) {
  // A colon in the host marks an IPv6 address, which needs brackets to stay apart from the port:
  // "::1" and 443 give "[::1]:443".
  const std::string authority =
      (peer.host.find(':') != std::string::npos ? "[" + peer.host + "]" : peer.host) + ":" + std::to_string(peer.port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  // The credentials go with the first request, as there is no second attempt after a 407 reply.
  if (peer.proxy_has_user) {
    const std::string pair = peer.proxy_username + ":" + peer.proxy_password;
    request += "Proxy-Authorization: Basic " +
               crypto::Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size())) +
               "\r\n";
  }
  request += "\r\n";
  if (!connection.SendAll(request)) return false;
  std::vector<char> head;
  // The whole head is searched after each read because the blank line may be split between two
  // reads. The limit stops a proxy that never ends its header. Bytes after the blank line are not
  // passed on; in TLS the client speaks first, so none are due yet.
  while (std::string_view(head.data(), head.size()).find("\r\n\r\n") == std::string_view::npos) {
    if (head.size() > 64 * 1024 || !connection.Receive(head)) return false;
  }
  // "HTTP/1.1 200 Connection established"
  const std::string_view line(head.data(), head.size());
  // The first digit of the status decides: 200 opens the tunnel, 407 or 502 does not.
  const auto space = line.find(' ');
  return space != std::string_view::npos && line.size() > space + 1 && line[space + 1] == '2';
}

class Credentials {
 public:
  // Failure is kept in valid_ rather than thrown, and the destructor frees the handle only if it
  // was acquired. The const_cast is there because the function takes a non-const name.
  explicit Credentials(const Procedures& p) : p_(p) {
    SCHANNEL_CRED settings{};
    settings.dwVersion = SCHANNEL_CRED_VERSION;
    // Schannel must not judge the certificate: the chain engine does below.
    settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    TimeStamp expiry{};
    valid_ = p_.sspi->AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                                nullptr, &settings, nullptr, nullptr, &handle_, &expiry) == SEC_E_OK;
  }
  ~Credentials() {
    if (valid_) p_.sspi->FreeCredentialsHandle(&handle_);
  }
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  [[nodiscard]] bool valid() const { return valid_; }
  CredHandle* get() { return &handle_; }

 private:
  const Procedures& p_;
  CredHandle handle_{};
  bool valid_ = false;
};

// DiagnoseServerCertificate judges the certificate after kDone, reports a channel error for
// kRefused and for a kCut before the deadline, and reports nothing otherwise.
enum class Handshake {
  kDone,     // the server's certificate is at hand
  kRefused,  // the server or schannel ended the handshake
  kCut,      // the connection ended or the deadline passed
  kUnknown,  // something on this side failed: nothing to say about the server
};

// A client handshake up to the server's certificate; no application data
// goes out. On kDone, `certificate` holds the server's (the caller frees it).
Handshake ShakeHands(const Procedures& p, Connection& connection, const std::string& host,
                     PCCERT_CONTEXT& certificate) {
  // Declared before the context's owner and so destroyed after it: the security context is deleted
  // while its credentials still exist.
  Credentials credentials(p);
  if (!credentials.valid()) return Handshake::kUnknown;
  // With ISC_REQ_ALLOCATE_MEMORY schannel allocates the output token itself, which is why the loop
  // frees it with FreeContextBuffer.
  constexpr ULONG kWanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                            ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;
  std::wstring target = Widen(host);
  CtxtHandle context{};
  // True once `context` holds a real handle. It selects the arguments of the next call and tells
  // ContextOwner whether there is something to delete.
  bool started = false;
  struct ContextOwner {
    const Procedures& p;
    CtxtHandle& context;
    bool& started;
    ~ContextOwner() {
      if (started) p.sspi->DeleteSecurityContext(&context);
    }
  } owner{p, context, started};

  std::vector<char> received;
  // The bound ends a handshake that makes no progress. Rounds that merely fetch the rest of an
  // incomplete message count too.
  for (int round = 0; round < 64; ++round) {
    // Rebuilt each round, since `received` may have grown and moved. Schannel uses the empty
    // second buffer to report bytes it did not consume.
    SecBuffer in[2] = {{static_cast<ULONG>(received.size()), SECBUFFER_TOKEN, received.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, out};
    ULONG attributes = 0;
    // The first call has no context and no input and fills in `context`; later calls pass that
    // context in together with the server's bytes.
    const SECURITY_STATUS status = p.sspi->InitializeSecurityContextW(
        credentials.get(), started ? &context : nullptr, target.data(), kWanted, 0, 0,
        started ? &in_desc : nullptr, 0, started ? nullptr : &context, &out_desc, &attributes, nullptr);
    if (!started && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK)) started = true;
    bool sent = true;
    // Sent and freed before the status is looked at, so that no path below leaks the token. A
    // failed send is remembered in `sent` and matters only if schannel itself did not fail.
    if (out[0].pvBuffer != nullptr) {
      sent = out[0].cbBuffer == 0 ||
             connection.SendAll(std::string_view(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer));
      p.sspi->FreeContextBuffer(out[0].pvBuffer);
    }
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      // What has arrived so far stays in `received`; the new bytes are appended and the whole is
      // offered again.
      if (!connection.Receive(received)) return Handshake::kCut;
      continue;
    }
    // `received` is left untouched, since the same input has to be presented again.
    if (status == SEC_I_INCOMPLETE_CREDENTIALS) continue;  // asked for a client certificate: go on without
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) return Handshake::kRefused;
    if (!sent) return Handshake::kCut;
    // Bytes past the token belong to the next round.
    if (started && in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer <= received.size()) {
      // With 5000 bytes received and 1200 left over, the first 3800 are dropped and the last 1200
      // kept.
      received.erase(received.begin(), received.end() - in[1].cbBuffer);
    } else {
      received.clear();
    }
    if (status == SEC_E_OK) {
      return p.sspi->QueryContextAttributesW(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) == SEC_E_OK &&
                     certificate != nullptr
                 ? Handshake::kDone
                 : Handshake::kUnknown;
    }
    // Read only when nothing is left over: waiting with a message already at hand could last until
    // the deadline, as the server may have no more to send.
    if (received.empty() && !connection.Receive(received)) return Handshake::kCut;
  }
  return Handshake::kRefused;
}

// The faults of the certificate for this host, as WinHTTP's flags.
std::uint32_t Judge(const Procedures& p, PCCERT_CONTEXT certificate, const std::string& host) {
  // A writable array, because the usage list takes pointers to non-const char.
  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  char* usages[] = {server_auth};
  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof parameters;
  parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
  parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // The server's other certificates are in the context's store.
  if (!p.CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore, &parameters, 0, nullptr,
                                 &chain)) {
    return WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT;
  }
  std::uint32_t flags = 0;
  // A bit set of everything wrong with the chain, so several faults can be reported together: an
  // expired certificate from an unknown root yields both the INVALID_CA and the CERT_DATE_INVALID
  // flag.
  const DWORD trust = chain->TrustStatus.dwErrorStatus;
  struct {
    DWORD trust;
    std::uint32_t flag;
  } constexpr kTrust[] = {
      {CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA},
      {CERT_TRUST_IS_NOT_TIME_VALID, WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID},
      {CERT_TRUST_IS_REVOKED, WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED},
      {CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION,
       WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE,
       WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE},
  };
  // Collects every bit the table knows, set or not. Bits of `trust` outside it have no flag of
  // their own and become INVALID_CERT, so an unfamiliar fault is not dropped.
  DWORD named = 0;
  for (const auto& entry : kTrust) {
    if ((trust & entry.trust) != 0) flags |= entry.flag;
    named |= entry.trust;
  }
  if ((trust & ~named) != 0) flags |= WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT;

  // The SSL policy for this host name, told to pass over the chain's faults
  // named above so that a wrong name shows beside them.
  std::wstring server = Widen(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                  SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
  ssl.pwszServerName = server.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_NOT_TIME_VALID_FLAGS | CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG |
                   CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS verdict{};
  verdict.cbSize = sizeof verdict;
  // The return value says whether the check could be made; the result of the check itself is in
  // verdict.dwError.
  if (!p.CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &verdict)) {
    flags |= WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT;
  } else {
    // dwError is unsigned while the error constants are signed HRESULTs, hence the cast. The
    // policy reports a single error, and OR-ing it in keeps the flags found above even when it
    // repeats one of them.
    switch (static_cast<HRESULT>(verdict.dwError)) {
      case S_OK: break;
      case CERT_E_CN_NO_MATCH: flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID; break;
      case CERT_E_UNTRUSTEDROOT:
      case CERT_E_CHAINING: flags |= WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA; break;
      case CERT_E_EXPIRED:
      case CERT_E_VALIDITYPERIODNESTING: flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID; break;
      case CERT_E_WRONG_USAGE: flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE; break;
      case CERT_E_REVOKED: flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED; break;
      case CRYPT_E_NO_REVOCATION_CHECK:
      case CRYPT_E_REVOCATION_OFFLINE: flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED; break;
      default: flags |= WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT; break;
    }
  }
  // The early return above has no chain to free, so this one call is enough.
  p.CertFreeCertificateChain(chain);
  return flags;
}

}  // namespace

// Makes a connection of its own to the server, through the proxy if there is one, and examines the
// certificate it gets. 0 means that nothing was found or nothing could be learned, and the two
// cannot be told apart from the result.
std::uint32_t DiagnoseServerCertificate(const TlsPeer& peer, Clock::time_point deadline) {
  const Procedures* p = LoadProcedures();
  if (p == nullptr || Clock::now() >= deadline) return 0;
  WSADATA data{};
  // A successful start must be matched by WSACleanup; after a failed one it must not be called,
  // hence the return here.
  if (p->WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
  std::uint32_t flags = 0;
  {
    // The inner block destroys the connection, and so closes its socket, before WSACleanup runs.
    Connection connection(*p, deadline);
    bool reached = false;
    if (peer.proxy_host_port.empty()) {
      reached = connection.Open(peer.host, peer.port);
    } else if (const auto proxy = SplitHostPort(peer.proxy_host_port)) {
      reached = connection.Open(proxy->first, proxy->second) && OpenTunnel(connection, peer);
    }
    PCCERT_CONTEXT certificate = nullptr;
    const Handshake handshake = reached ? ShakeHands(*p, connection, peer.host, certificate) : Handshake::kUnknown;
    if (handshake == Handshake::kDone) {
      flags = Judge(*p, certificate, peer.host);
      // ShakeHands hands over the certificate on kDone, and Judge only reads it.
      p->CertFreeCertificateContext(certificate);
    } else if (handshake == Handshake::kRefused || (handshake == Handshake::kCut && !connection.expired())) {
      // The server ended our handshake too: a TLS fault, not a certificate's.
      flags = WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR;
    }
  }
  p->WSACleanup();
  return flags;
}

}  // namespace korvex::net
