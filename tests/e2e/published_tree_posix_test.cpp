// A tree made by korvex-release publish, served by a real static web server
// (nginx), is the whole backend: the product's client reads its metadata
// and fetches and checks its signed statement, binary and digest from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/client.h"
#include "backend/download.h"
#include "backend/release_verifier.h"
#include "base/file_io.h"
#include "crypto/base64.h"
#include "crypto/ecdsa_p256.h"
#include "release/statement.h"
#include "release_tool/keygen.h"
#include "release_tool/publish.h"
#include "support/digest.h"
#include "support/nginx.h"
#include "support/release_signing.h"
#include "support/temp_dir.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;
using testing::Nginx;
using testing::ReadWholeFile;
using testing::Sha256Hex;
using testing::TempDir;
using testing::WriteWholeFile;

// The nginx snippet the README gives, with the tree as its root.
std::string ServerBlockFor(const std::string& tree) { return "root " + tree + ";\n    default_type application/json;"; }

// A GET's status, Content-Type and whole body.
struct Fetched : net::ResponseSink {
  Status Start(const net::ResponseHead& head) override {
    status = head.status;
    body.clear();
    for (const auto& [name, value] : head.headers) {
      if (name == "content-type" || name == "Content-Type") content_type = value;
    }
    return {};
  }
  Status Write(std::span<const char> bytes) override {
    body.append(bytes.data(), bytes.size());
    return {};
  }
  int status = 0;
  std::string content_type;
  std::string body;
};

class PublishedTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = Nginx::Start(ServerBlockFor(tree_));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    auto public_key = release_tool::Keygen(dir_.Join("publisher.pem"));
    ASSERT_TRUE(public_key) << public_key.error().message();
    auto der = crypto::Base64Decode(*public_key);
    ASSERT_TRUE(der);
    public_der_.assign(der->begin(), der->end());
    ASSERT_TRUE(WriteWholeFile(dir_.Join("agent.json"), R"({"api_url": "https://agents.example/"})"));
  }

  Result<release_tool::Published> Publish(const std::string& version, const std::string& content) {
    const std::string binary = dir_.Join("ko-service.exe");
    EXPECT_TRUE(WriteWholeFile(binary, content));
    return release_tool::Publish({.binary_path = binary, .version = version, .key_path = dir_.Join("publisher.pem"),
                                  .base_url = server_->url("/"), .tree_dir = tree_,
                                  .config_path = dir_.Join("agent.json"), .config_name = "ko-service.json"});
  }

  std::unique_ptr<backend::BackendClient> Client() {
    auto client = backend::BackendClient::Create(server_->url("/"), {.attempt_limit = 10s, .stall_limit = 10s});
    EXPECT_TRUE(client);
    return client ? std::move(*client) : nullptr;
  }

  static backend::ReleaseVerifier Trusting(std::vector<std::string> keys) {
    return backend::ReleaseVerifier({.signing_keys = std::move(keys)});
  }

  Fetched Get(backend::BackendClient& client, const std::string& url) {
    Fetched fetched;
    auto response = client.Get(url, fetched);
    EXPECT_TRUE(response) << url << ": " << response.error().message();
    return fetched;
  }

  TempDir dir_;
  const std::string tree_ = dir_.Join("tree");
  std::unique_ptr<Nginx> server_;
  std::string public_der_;
};

TEST_F(PublishedTreeTest, TheClientReadsTheMetadataAndFetchesTheSignedBinary) {
  std::string content;
  for (int i = 0; i < 100'000; ++i) content += static_cast<char>(i * 7 % 251);
  auto published = Publish("1.4.2", content);
  ASSERT_TRUE(published) << published.error().message();
  auto client = Client();

  auto metadata = client->GetComponentMetadata("korvex-service");
  ASSERT_TRUE(metadata) << metadata.error().message() << "\n" << server_->ErrorLog();
  EXPECT_EQ(metadata->version, "1.4.2");
  EXPECT_EQ(metadata->filename, "ko-service.exe");
  EXPECT_EQ(metadata->config_name, "ko-service.json");
  EXPECT_EQ(metadata->config.api_url, "https://agents.example/");
  EXPECT_EQ(metadata->download_url_v2, server_->url("/releases/korvex-service/1.4.2/ko-service.exe"));
  EXPECT_EQ(Get(*client, client->base_url() + "/infrastructure/internal/korvex-service/download").content_type,
            "application/json");

  // By plain GET: the binary whose digest its .sha256 and its statement give.
  const Fetched binary = Get(*client, metadata->download_url_v2);
  EXPECT_EQ(binary.status, 200);
  EXPECT_EQ(binary.body, content);
  EXPECT_EQ(Get(*client, metadata->download_url_v2 + ".sha256").body, Sha256Hex(content) + "\n");
  const Fetched statement = Get(*client, metadata->download_url_v2 + std::string(release::kStatementSuffix));
  auto decoded = release::DecodeStatement(statement.body);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(crypto::LowerHex(decoded->sha256), Sha256Hex(binary.body));
  EXPECT_EQ(decoded->version, metadata->version);
  EXPECT_EQ(decoded->file, metadata->filename);
  auto statement_hash = crypto::Sha256::Create();
  ASSERT_TRUE(statement_hash && statement_hash->Update(statement.body));
  EXPECT_EQ(crypto::SignedByAnyOf(
                std::vector{public_der_}, *statement_hash->Finish(),
                Get(*client, metadata->download_url_v2 + std::string(release::kStatementSignatureSuffix)).body),
            true);

  // As the updater fetches it: the signed statement, then the binary it
  // describes and its digest.
  const backend::OfferedRelease offered{.version = "1.4.2", .file = "ko-service.exe"};
  const std::string target = dir_.Join("install/ko-service.exe");
  auto downloaded =
      backend::DownloadBinary(*client, Trusting({public_der_}), metadata->download_url_v2, offered, target);
  ASSERT_TRUE(downloaded) << downloaded.error().message();
  EXPECT_EQ(ReadWholeFile(target), content);
  // A build that trusts another publisher refuses it.
  EXPECT_FALSE(backend::DownloadBinary(*client, Trusting({testing::ReleaseSigner::Stranger().PublicKeyDer()}),
                                       metadata->download_url_v2, offered, dir_.Join("other/ko-service.exe")));
}

TEST_F(PublishedTreeTest, ANewReleaseIsServedWhileTheOldOneStaysFetchable) {
  ASSERT_TRUE(Publish("1.0.0", "old agent"));
  auto client = Client();
  const auto verifier = Trusting({public_der_});
  auto first = client->GetComponentMetadata("korvex-service");
  ASSERT_TRUE(first) << first.error().message();

  ASSERT_TRUE(Publish("1.1.0", "new agent"));
  auto second = client->GetComponentMetadata("korvex-service");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->version, "1.1.0");
  // A host that read the first metadata before still gets what it named.
  ASSERT_TRUE(backend::DownloadBinary(*client, verifier, first->download_url_v2,
                                      {.version = "1.0.0", .file = "ko-service.exe"}, dir_.Join("a/ko-service.exe")));
  EXPECT_EQ(ReadWholeFile(dir_.Join("a/ko-service.exe")), "old agent");
  ASSERT_TRUE(backend::DownloadBinary(*client, verifier, second->download_url_v2,
                                      {.version = "1.1.0", .file = "ko-service.exe"}, dir_.Join("b/ko-service.exe")));
  EXPECT_EQ(ReadWholeFile(dir_.Join("b/ko-service.exe")), "new agent");
}

}  // namespace
}  // namespace korvex
