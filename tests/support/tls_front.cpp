#include "support/tls_front.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/utf8_path.h"
#include "support/test_socket.h"
#include "support/tinyproxy.h"
#include "support/wait_for.h"

namespace korvex::testing {
namespace {

// One limit for both waits: the script with its three RSA keys, and socat opening its port. The
// destructor has a shorter one of its own.
constexpr auto kWaitLimit = std::chrono::seconds(60);

std::string SingleQuoted(const std::string& text) { return "'" + text + "'"; }

// One RSA key serves every server certificate: key generation is the slow part.
constexpr char kMakeScript[] = R"(set -eu
PATH=/usr/bin:/bin
key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1"; }
root() {
  openssl req -x509 -new -key "$1.key" -out "$1.crt" -days 2 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
server() {  # name request root dns-name usage days
  printf 'subjectAltName=DNS:%s\nextendedKeyUsage=%s\nbasicConstraints=CA:FALSE\n' "$4" "$5" > "$1.ext"
  openssl x509 -req -in "$2" -CA "$3.crt" -CAkey "$3.key" -CAcreateserial -days "$6" -extfile "$1.ext" -out "$1.crt"
  cat "$1.crt" server.key > "$1.pem"
}
key root.key; key other.key; key server.key
root root "Korvex Test Root"; root other "Korvex Untrusted Root"
openssl x509 -in root.crt -outform DER -out root.der
openssl req -new -key server.key -subj /CN=localhost -out localhost.csr
openssl req -new -key server.key -subj /CN=other.example -out other-name.csr
server trusted localhost.csr root localhost serverAuth 2
server untrusted-root localhost.csr other localhost serverAuth 2
server other-name other-name.csr root other.example serverAuth 2
server expired localhost.csr root localhost serverAuth -1
server client-only localhost.csr root localhost clientAuth 2
rm -f root.key other.key
)";

}  // namespace

bool TestCertificates::Available() { return host::CanRunHostPrograms(); }

Result<std::unique_ptr<TestCertificates>> TestCertificates::Make() {
  if (!std::filesystem::exists(PathFromUtf8(host::LocalPath("/usr/bin/openssl")))) {
    return Fail("/usr/bin/openssl is missing (scripts/install-deps.sh installs it)");
  }
  std::unique_ptr<TestCertificates> made(new TestCertificates());
  auto dir = host::HostPath(made->dir_.path());
  if (!dir) return Fail(dir.error());
  made->host_dir_ = *dir;
  if (!WriteWholeFile(made->dir_.Join("make.sh"), kMakeScript)) return Fail("could not write make.sh");
  // The shell is not waited for under Wine: it leaves its status in a file.
  const std::string run = "cd " + SingleQuoted(*dir) + " && { sh make.sh >make.log 2>&1; echo $? >status.tmp; mv status.tmp status; }";
  if (auto ran = host::RunHostShell("(" + run + ") </dev/null >/dev/null 2>&1 &"); !ran) return Fail(ran.error());
  std::optional<std::string> status;
  if (!WaitFor([&] { return (status = ReadWholeFile(made->dir_.Join("status"))).has_value(); }, kWaitLimit)) {
    return Fail("openssl did not finish within a minute");
  }
  if (*status != "0\n") {
    return Fail("making the certificates failed:\n" + ReadWholeFile(made->dir_.Join("make.log")).value_or("(no log)"));
  }
  return made;
}

std::string TestCertificates::HostPem(Server server) const {
  // Each of the other four differs from the trusted one in a single respect (issuer, name, dates
  // or usage), so a refused connection points to one check. The expired one is made with -days -1,
  // which puts its end a day before its making.
  switch (server) {
    case Server::kTrusted: return host_dir_ + "/trusted.pem";
    case Server::kUntrustedRoot: return host_dir_ + "/untrusted-root.pem";
    case Server::kOtherName: return host_dir_ + "/other-name.pem";
    case Server::kExpired: return host_dir_ + "/expired.pem";
    case Server::kClientOnly: return host_dir_ + "/client-only.pem";
  }
  // Every enumerator returns above; only a value outside the enumeration gets here.
  return {};
}

Result<std::unique_ptr<TlsFront>> TlsFront::Start(const TestCertificates& certificates,
                                                  TestCertificates::Server server, std::uint16_t backend_port) {
  if (!std::filesystem::exists(PathFromUtf8(host::LocalPath("/usr/bin/socat")))) {
    return Fail("/usr/bin/socat is missing (scripts/install-deps.sh installs it)");
  }
  std::unique_ptr<TlsFront> front(new TlsFront());
  auto port = UnusedLoopbackPort();
  if (!port) return Fail(port.error());
  front->port_ = *port;
  auto dir = host::HostPath(front->dir_.path());
  if (!dir) return Fail(dir.error());
  const std::string lease = *dir + "/lease";
  if (!WriteWholeFile(front->dir_.Join("lease"), "")) return Fail("could not write the lease in " + front->dir_.path());
  // verify=0: no client certificate asked for. Ends when the lease goes
  // away, or after ten minutes at the latest.
  const std::string listen = "OPENSSL-LISTEN:" + std::to_string(*port) + ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" +
                             certificates.HostPem(server);
  const std::string watch = "PATH=/usr/bin:/bin; socat " + SingleQuoted(listen) + " TCP:127.0.0.1:" +
                            std::to_string(backend_port) + " & pid=$!; i=0; while [ -e " + SingleQuoted(lease) +
                            " ] && [ $i -lt 6000 ] && kill -0 $pid; do sleep 0.1; i=$((i+1)); done; kill $pid; wait $pid";
  if (auto ran = host::RunHostShell("(" + watch + ") </dev/null >" + SingleQuoted(*dir + "/socat.log") + " 2>&1 &");
      !ran) {
    return Fail(ran.error());
  }
  if (!WaitFor([&] { return ConnectToLoopback(*port).has_value(); }, kWaitLimit)) {
    return Fail("socat did not listen on port " + std::to_string(*port) + "; its output:\n" +
                ReadWholeFile(front->dir_.Join("socat.log")).value_or("(none)"));
  }
  return front;
}

TlsFront::~TlsFront() {
  std::error_code ec;
  std::filesystem::remove(PathFromUtf8(dir_.Join("lease")), ec);
  (void)WaitFor([&] { return !ConnectToLoopback(port_).has_value(); }, std::chrono::seconds(10));
}

// The host is the name in the certificates made for localhost. The path is appended as given, so
// it has to begin with a slash.
std::string TlsFront::url(std::string_view path) const {
  return "https://localhost:" + std::to_string(port_) + std::string(path);
}

// The certificates carry DNS names only, so a client that checks the host finds no match for this
// address, even with the trusted certificate.
std::string TlsFront::url127(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace korvex::testing
