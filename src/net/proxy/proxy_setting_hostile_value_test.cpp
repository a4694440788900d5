// A stored proxy value written by someone else than StoreProxySetting: Base64
// that is malformed in every way, and valid encryptions of bytes that are
// no proxy address. The store and a real request through the client either
// use it or go without, never crash, and never write the decrypted bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/client.h"
#include "crypto/base64.h"
#include "crypto/cipher.h"
#include "net/proxy/discovery.h"
#include "log/diagnostics.h"
#include "net/proxy/proxy_setting.h"
#include "registry/registry.h"
#include "support/http_test_server.h"
#include "support/log_sink.h"
#include "support/registry_sandbox.h"
#include "support/scoped_env.h"

namespace korvex::proxy {
namespace {

constexpr std::string_view kMarker = "Zq7Marker";  // in every plaintext below

std::string Sealed(std::string_view plaintext) {
  auto data = crypto::Encrypt({reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()},
                      ProxyPassphrase());
  EXPECT_TRUE(data);
  return data ? crypto::Base64Encode(*data) : "";
}

class HostileStoredProxy : public ::testing::Test {
 protected:
  testing::ScopedEnv env_{testing::ScopedEnv::NoProxy()};
  testing::RegistrySandbox registry_;
};

TEST_F(HostileStoredProxy, MalformedBase64GivesNoProxy) {
  const std::string values[] = {
      "QUJD=",          // padding where none belongs
      "QQ",             // padding missing
      "Q===",           // too much padding
      "QU=JD",          // padding inside
      "QUJD\tRUZH",     // a tab is no line break
      "QUJD RUZH",
      "-_-_",           // the URL-safe alphabet
      "QUJDRA==QUJD",   // data after the end
      std::string(1 << 20, 'A') + "!",
      std::string("QUJD\0RUZH", 9),
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value.substr(0, 40));
    ASSERT_TRUE(registry_.SetString(std::string(kProxyKey), "URL", value));
    testing::LogSink log;
    EXPECT_EQ(ProxyUrlForRequest("https://backend.example", "/x"), "");
    for (const auto& line : log.Lines()) EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
  }
}

TEST_F(HostileStoredProxy, DecryptedBytesThatAreNoAddressAreNeverWritten) {
  testing::HttpTestServer backend;
  backend.Handle("GET", "/api/v1/infrastructure/internal/korvex-service/download",
                 testing::HttpResponse::Json(R"({"Version":"1.0.0"})"));
  const std::string plaintexts[] = {
      std::string(kMarker) + "\xff\xfe\x80 not UTF-8",
      std::string(kMarker) + "\r\nInjected: header\r\n",
      "http://u:" + std::string(kMarker) + "\x01\x02@127.0.0.1:1",
      std::string("http://u:") + std::string(kMarker) + std::string("\0@127.0.0.1:1", 14),
      "\x1b[31m" + std::string(kMarker) + "\x1b[0m",
      std::string(kMarker) + std::string(1 << 20, 'x'),
      "http://u:" + std::string(kMarker) + "@[::1",
  };
  for (const std::string& plaintext : plaintexts) {
    SCOPED_TRACE(::testing::PrintToString(plaintext.substr(0, 60)));
    ASSERT_TRUE(registry_.SetString(std::string(kProxyKey), "URL", Sealed(plaintext)));
    // Exactly what was stored comes back: it is not checked to be a URL.
    EXPECT_EQ(ProxyUrlForRequest("https://backend.example", "/x"), plaintext);

    std::vector<std::string> diagnostics;
    log::SetDiagnosticSinkForTesting([&](std::string_view line) { diagnostics.emplace_back(line); });
    testing::LogSink log;
    auto client = backend::BackendClient::Create(backend.url("/"), {.attempt_limit = std::chrono::seconds(20),
                                                               .retry_pause = std::chrono::milliseconds(1),
                                                               .proxy_lookup = ProxyUrlForRequest});
    ASSERT_TRUE(client.has_value());
    (void)(*client)->GetComponentMetadata("korvex-service");
    log::SetDiagnosticSinkForTesting(nullptr);
    std::string written;
    for (const auto& line : log.Lines()) written += line;
    for (const auto& line : diagnostics) written += line;
    EXPECT_EQ(written.find(kMarker), std::string::npos) << written.substr(0, 400);
  }
}

}  // namespace
}  // namespace korvex::proxy
