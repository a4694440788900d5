// HTTPS through the WinHTTP half against real TLS servers on 127.0.0.1
// (socat with certificates that the host's openssl made for the test), the
// test root in the machine's root store: a trusted server answers, every
// refused one is named in the error and the backend behind it sees nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "base/wine_windows.h"
#include "net/http_transport.h"
#include "net/secure_failure_windows.h"
#include "net/winhttp_library_windows.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/test_socket.h"
#include "support/tinyproxy.h"
#include "support/tls_front.h"
#include "support/trusted_root_windows.h"

namespace korvex::net {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponse;
using testing::HttpTestServer;
using testing::ScopedEnv;
using testing::TestCertificates;
using testing::TlsFront;
using Server = TestCertificates::Server;

// Keeps what the transport hands over, so a test can check both ends: body for an answer that
// arrived, starts == 0 for proof that no response head got as far as the caller.
class Keeper : public ResponseSink {
 public:
  Status Start(const ResponseHead&) override {
    ++starts;
    return {};
  }
  Status Write(std::span<const char> bytes) override {
    // The transport delivers a body in pieces as it reads them, so they are appended; assigning
    // would keep just the last piece.
    body.append(bytes.data(), bytes.size());
    return {};
  }
  int starts = 0;
  std::string body;
};

Request Get(std::string url) {
  // The deadline is a point in time fixed here, so the 20 s cover the whole attempt: redirects,
  // the wait for the head, the body, and the extra look at a refused certificate. With no proxy
  // set, the transport asks the environment for one at each hop.
  return Request{.method = "GET", .url = std::move(url), .headers = {}, .deadline = std::chrono::steady_clock::now() + 20s};
}

// Windows tells a refused certificate by this number and its callback's
// flags; Wine 8 reports every certificate fault as a failed handshake.
std::uint32_t ExpectedTlsNumber() {
  return RunningUnderWine() ? ERROR_WINHTTP_SECURE_CHANNEL_ERROR : ERROR_WINHTTP_SECURE_FAILURE;
}

// One plain HTTP backend with five TLS fronts before it, all forwarding to the same port.
// Whichever front a test calls, backend_.requests() therefore shows whether anything got past the
// handshake. Members are destroyed in reverse order, so the transport closes its sessions before
// the fronts, the root and the backend go away.
class HttpsTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies may rely on
    // certificates_ and fronts_ being filled.
    if (!TestCertificates::Available()) GTEST_SKIP() << "the host's openssl and socat cannot be run here";
    auto certificates = TestCertificates::Make();
    ASSERT_TRUE(certificates.has_value()) << certificates.error().message();
    certificates_ = std::move(*certificates);
    // The root goes in before any front is started, so no handshake can take place without it.
    auto root = testing::TrustedRoot::Add(certificates_->RootDer());
    ASSERT_TRUE(root.has_value()) << root.error().message();
    root_ = std::move(*root);
    backend_.Handle("GET", "/file", HttpResponse::Text(200, "over TLS"));
    for (Server server : {Server::kTrusted, Server::kUntrustedRoot, Server::kOtherName, Server::kExpired,
                          Server::kClientOnly}) {
      auto front = TlsFront::Start(*certificates_, server, backend_.port());
      ASSERT_TRUE(front.has_value()) << front.error().message();
      fronts_[server] = std::move(*front);
    }
  }

  // Throws for a server that SetUp did not start, where operator[] would insert a null pointer and
  // this would dereference it.
  const TlsFront& Front(Server server) { return *fronts_.at(server); }

  // Declared first and so restored last: the proxy variables stay under the test's control for as
  // long as transport_ exists.
  ScopedEnv env_{ScopedEnv::NoProxy()};
  HttpTestServer backend_;
  std::unique_ptr<TestCertificates> certificates_;
  std::unique_ptr<testing::TrustedRoot> root_;
  std::map<Server, std::unique_ptr<TlsFront>> fronts_;
  // Sessions and cookies live as long as this object, so several sends within one test share them.
  Transport transport_{"korvex-tls-test/1.0"};
};

TEST_F(HttpsTransportTest, ATrustedServerAnswers) {
  Keeper sink;
  const auto result = transport_.Send(Get(Front(Server::kTrusted).url("/file")), sink);
  ASSERT_TRUE(result.has_value()) << result.error().error.message();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(sink.body, "over TLS");
  ASSERT_EQ(backend_.requests().size(), 1u);
  EXPECT_EQ(backend_.requests()[0].path, "/file");
}

TEST_F(HttpsTransportTest, ARedirectToPlainHttpIsRefused) {
  // The target is the backend's own absolute http URL, and /file would answer 200 there; a
  // transport that followed it would succeed and show a second request.
  backend_.Handle("GET", "/downgrade", HttpResponse::Redirect(backend_.url("/file")));
  Keeper sink;
  const auto result = transport_.Send(Get(Front(Server::kTrusted).url("/downgrade")), sink);
  ASSERT_FALSE(result.has_value()) << "status " << result->status;
  EXPECT_EQ(result.error().kind, Failure::Kind::kNetwork);
  // Only the end is compared, because the message starts with the method and the URL the caller
  // asked for.
  EXPECT_TRUE(result.error().error.message().ends_with("a redirect from https to http is refused"))
      << result.error().error.message();
  ASSERT_EQ(backend_.requests().size(), 1u);  // the redirect alone: nothing went out in the clear
  // The redirect is refused before the body is pumped, and that is the step where a sink first
  // sees a head.
  EXPECT_EQ(sink.starts, 0);
}

TEST_F(HttpsTransportTest, EachRefusedCertificateIsNamed) {
  // Each case has one fault. The address case uses the trusted server, whose chain and dates are
  // good, so the name mismatch alone can refuse it.
  const struct {
    std::string name;
    Server server;
    bool by_address;  // 127.0.0.1 instead of the name the certificate holds
    std::string fault;
  } cases[] = {
      {"untrusted root", Server::kUntrustedRoot, false, "certificate chains to an untrusted root"},
      {"certificate for another name", Server::kOtherName, false, "certificate does not name the host"},
      {"host asked by address", Server::kTrusted, true, "certificate does not name the host"},
      {"expired", Server::kExpired, false, "certificate expired or not yet valid"},
      {"client authentication only", Server::kClientOnly, false, "certificate not meant for server authentication"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TlsFront& front = Front(c.server);
    const std::string url = c.by_address ? front.url127("/file") : front.url("/file");
    Keeper sink;
    const auto result = transport_.Send(Get(url), sink);
    ASSERT_FALSE(result.has_value()) << "status " << result->status;
    EXPECT_EQ(result.error().kind, Failure::Kind::kNetwork);
    const std::uint32_t code = ExpectedTlsNumber();
    // The fault's words are the same on both platforms though their source differs: the callback's
    // flags on Windows, the transport's second look at the certificate under Wine. Just the number
    // in brackets changes.
    EXPECT_EQ(result.error().error.message(),
              "GET \"" + url + "\": TLS failure: " + c.fault + " (WinHTTP error " + std::to_string(code) + ")");
    // The number must also survive as a code, not merely as text, when the cause is wrapped with
    // the method and URL.
    EXPECT_TRUE(result.error().error.Is(code));
    EXPECT_EQ(sink.starts, 0);
  }
  // Checked after the loop, so it covers all five cases, including any diagnosing connection made
  // along the way.
  EXPECT_TRUE(backend_.requests().empty());
}

// Through a proxy's tunnel: the untrusted root is named, the own look going
// through the same proxy, and the trusted server answers. The refused server
// comes first: Wine 8 pools a tunnel by the proxy alone and would send a
// later request for another server down the tunnel to the first one.
void ExpectTunnelsJudgedAlike(Transport& transport, HttpTestServer& backend, const TlsFront& trusted,
                              const TlsFront& untrusted, const std::string& user, const std::string& password) {
  // Has to outlive both sends below; its log is read in between.
  auto proxy = testing::Tinyproxy::Start(user, password);
  ASSERT_TRUE(proxy.has_value()) << proxy.error().message();
  const std::string credentials = user.empty() ? "" : user + ":" + password + "@";
  const std::string proxy_url = credentials + "127.0.0.1:" + std::to_string((*proxy)->port());
  const auto through = [&proxy_url](std::string target) {
    Request request = Get(std::move(target));
    // A proxy set on the request takes precedence over the environment, which the fixture has
    // cleared of proxies.
    request.proxy = proxy_url;
    return request;
  };
  // Wine names the whole URL in the request line inside the tunnel, a form
  // servers must accept.
  backend.Handle("GET", trusted.url("/file"), HttpResponse::Text(200, "over TLS"));

  const std::string url = untrusted.url("/file");
  Keeper refused;
  const auto failed = transport.Send(through(url), refused);
  ASSERT_FALSE(failed.has_value()) << "status " << failed->status;
  EXPECT_EQ(failed.error().error.message(),
            "GET \"" + url + "\": TLS failure: certificate chains to an untrusted root (WinHTTP error " +
                std::to_string(ExpectedTlsNumber()) + ")");
  EXPECT_TRUE(backend.requests().empty());
  const std::string log = (*proxy)->Log();
  // Shows that the refused connection went through the proxy: the same TLS error would also come
  // from a direct one.
  EXPECT_NE(log.find("CONNECT localhost:" + std::to_string(untrusted.port())), std::string::npos) << log;

  Keeper answered;
  const auto result = transport.Send(through(trusted.url("/file")), answered);
  ASSERT_TRUE(result.has_value()) << result.error().error.message();
  EXPECT_EQ(answered.body, "over TLS");
  // Exactly one: the refused request never arrived, and the trusted one was not sent twice.
  EXPECT_EQ(backend.requests().size(), 1u);
}

TEST_F(HttpsTransportTest, ThroughAProxyTheCertificateIsJudgedAlike) {
  if (!testing::Tinyproxy::Available()) GTEST_SKIP() << "the host's tinyproxy cannot be run here";
  ExpectTunnelsJudgedAlike(transport_, backend_, Front(Server::kTrusted), Front(Server::kUntrustedRoot), "", "");
}

TEST_F(HttpsTransportTest, ThroughAProxyWithCredentials) {
  if (!testing::Tinyproxy::Available()) GTEST_SKIP() << "the host's tinyproxy cannot be run here";
  if (RunningUnderWine()) {
    GTEST_SKIP() << "Wine 8 sends CONNECT without the proxy credentials set on the request, takes no notice of "
                    "the proxy's 407 and starts TLS on that answer: every https request through such a proxy "
                    "fails with WinHTTP error 12157";
  }
  // With a user, the transport sets the credentials on the request handle beforehand and, should a
  // 407 come back, answers it once and sends again.
  ExpectTunnelsJudgedAlike(transport_, backend_, Front(Server::kTrusted), Front(Server::kUntrustedRoot), "korvex",
                           "tunnel.pw");
}

TEST_F(HttpsTransportTest, TheOwnLookFindsNoFaultInAGoodCertificate) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Calls the diagnosis directly, so it is tested on Windows too, where the callback's flags
  // usually make it unnecessary.
  EXPECT_EQ(net::DiagnoseServerCertificate({.host = "localhost", .port = Front(Server::kTrusted).port()}, deadline),
            0u);
  EXPECT_EQ(net::DiagnoseServerCertificate({.host = "localhost", .port = Front(Server::kUntrustedRoot).port()},
                                               deadline),
            std::uint32_t{WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA});
  // Nobody there: nothing to say.
  const auto unused = testing::UnusedLoopbackPort();
  ASSERT_TRUE(unused.has_value());
  // Zero thus means "no fault found", not "certificate is good": an unreachable server gives the
  // same result.
  EXPECT_EQ(net::DiagnoseServerCertificate({.host = "127.0.0.1", .port = *unused}, deadline), 0u);
  // The looks end with the handshake; no HTTP request follows.
  EXPECT_TRUE(backend_.requests().empty());
}

TEST(HttpsOwnLook, AServerThatDoesNotSpeakTlsFailsTheHandshake) {
  // Already listening before the thread starts, so the client can connect however late the thread
  // gets to run.
  auto listener = testing::ListenOnLoopback();
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  // Answers in plain HTTP whatever comes, then hangs up.
  std::thread server([&listener] {
    // Bounded at 20000 ms, in step with the client's 20 s, so that join() returns even if nobody
    // connects.
    auto ready = testing::WaitReadable(listener->socket.get(), 20000);
    if (!ready || !*ready) return;
    auto connection = testing::AcceptConnection(listener->socket.get());
    if (!connection) return;
    (void)testing::SendAll(connection->get(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  });
  const auto flags = net::DiagnoseServerCertificate({.host = "127.0.0.1", .port = listener->port},
                                                        std::chrono::steady_clock::now() + 20s);
  // Joined before the check and before listener goes out of scope, since the thread holds it by
  // reference.
  server.join();
  EXPECT_EQ(flags, std::uint32_t{WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR});
}

TEST(HttpsTransportFaults, RefusedAndUnresolvedServersAreNamed) {
  // Without this a proxy from the environment would take the connection, and its errors would
  // replace the ones expected here.
  ScopedEnv env(ScopedEnv::NoProxy());
  const auto unused = testing::UnusedLoopbackPort();
  ASSERT_TRUE(unused.has_value());
  // The https and http cases share a port and a cause: a connection that fails before TLS must not
  // be worded as a certificate fault. The .invalid domain is reserved, so its name does not
  // resolve.
  const struct {
    std::string url;
    std::string cause;
  } cases[] = {
      {"https://127.0.0.1:" + std::to_string(*unused) + "/x", "cannot connect to the server (WinHTTP error 12029)"},
      {"http://127.0.0.1:" + std::to_string(*unused) + "/x", "cannot connect to the server (WinHTTP error 12029)"},
      {"https://korvex-test.invalid/x", "the server name could not be resolved (WinHTTP error 12007)"},
  };
  Transport transport("korvex-tls-test/1.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Keeper sink;
    const auto result = transport.Send(Get(c.url), sink);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Failure::Kind::kNetwork);
    EXPECT_EQ(result.error().error.message(), "GET \"" + c.url + "\": " + c.cause);
  }
}

}  // namespace
}  // namespace korvex::net
