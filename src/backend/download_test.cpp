#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "backend/download.h"
#include "release/statement.h"
#include "support/agent_backend.h"
#include "base/file_io.h"
#include "support/digest.h"
#include "support/http_test_server.h"
#include "support/log_sink.h"
#include "support/release_signing.h"
#include "support/temp_dir.h"

namespace korvex::backend {
namespace {

using namespace std::chrono_literals;
using korvex::testing::HttpResponse;
using korvex::testing::Sha256Hex;
using korvex::testing::HttpTestServer;
using korvex::testing::LogSink;
using korvex::testing::ReadWholeFile;
using korvex::testing::ReleaseSigner;
using korvex::testing::TempDir;
using korvex::testing::WriteWholeFile;

// Error texts quote this path, and several expectations below spell it out in full, so a change
// here has to be carried into those literals.
constexpr char kBinaryPath[] = "/bin/ko-service.exe";
constexpr char kName[] = "ko-service.exe";

std::string Upper(std::string text) {
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which a
  // plain char above 0x7f can have.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

class DownloadBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 5 second limit bounds a single attempt, so a stuck exchange fails the test instead of
    // hanging it.
    auto client = BackendClient::Create(server_.url("/"), ClientSettings{.attempt_limit = 5s});
    ASSERT_TRUE(client.has_value());
    client_ = std::move(*client);
  }

  // Registers the binary and its digest, but nothing at ".sig": a client without signing keys
  // returns from CheckSignature before it asks for one. The case loops call this again for the
  // same paths and rely on the newest answer being the one served.
  void Serve(const std::string& binary, const std::string& digest) {
    server_.Handle("GET", kBinaryPath, HttpResponse::Text(200, binary, "application/octet-stream"));
    server_.Handle("GET", std::string(kBinaryPath) + ".sha256", HttpResponse::Text(200, digest));
  }

  // Staged in a folder of its own, as the pass stages it.
  Status Download() {
    return DownloadBinary(*client_, ReleaseVerifier(), server_.url(kBinaryPath), {}, dir_.Join(kName), Staging());
  }
  std::string Staging() const { return dir_.Join("staging"); }

  // Names in the install directory and in the staging folder (as
  // "staging/NAME"): nothing else, no partial file.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    if (auto entries = ListDirectory(dir_.path())) {
      for (const auto& entry : *entries) {
        if (entry.name != "staging") names.push_back(entry.name);
      }
    }
    if (auto entries = ListDirectory(Staging())) {
      for (const auto& entry : *entries) names.push_back("staging/" + entry.name);
    }
    std::ranges::sort(names);
    return names;
  }

  // Members are destroyed in reverse order: the client goes first, then the server it talks to,
  // and the directory last, when nothing is left that writes into it.
  TempDir dir_;
  HttpTestServer server_;
  std::unique_ptr<BackendClient> client_;
};

// The digest is judged in memory: unverified bytes on the disk are bytes a
// later name could run.
TEST_F(DownloadBinaryTest, PlacesAVerifiedBinaryNeverWritesItsDigestAndLogsEachStep) {
  const std::string binary = "MZ agent binary \x01\x02";
  Serve(binary, Sha256Hex(binary));
  LogSink log;

  const auto downloaded = Download();
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().message();

  EXPECT_EQ(ReadWholeFile(dir_.Join(kName)), binary);
  EXPECT_EQ(Files(), (std::vector<std::string>{"ko-service.exe"}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "INFO Downloading " + server_.url(kBinaryPath),
                             "INFO Writing binary " + dir_.Join(kName),
                             "INFO Written Size: " + std::to_string(binary.size()) +
                                 " Bytes / SHA256 Hash: " + Sha256Hex(binary),
                         }));
  EXPECT_TRUE(server_.unexpected().empty());
}

TEST_F(DownloadBinaryTest, DigestFileForms) {
  const std::string binary = "agent";
  const std::string digest = Sha256Hex(binary);
  const struct {
    const char* what;
    std::string content;
    bool verifies;
    const char* logged;  // part of the error entry, or "" for none
  } kCases[] = {
      {"capitals and a line end", Upper(digest) + "\r\n", true, ""},
      {"blanks around", "  " + digest + "\t\n", true, ""},
      {"followed by a file name", digest + "  ko-service.exe\n", false, "invalid hexadecimal digit"},
      {"62 digits of a correct prefix", digest.substr(0, 62), false, ""},
      {"odd number of digits", digest.substr(0, 63), false, "odd number of hexadecimal digits"},
      {"another digest", Sha256Hex("other"), false, ""},
      {"empty", "", false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Serve(binary, c.content);
    const auto before = ReadWholeFile(dir_.Join(kName));
    LogSink log;
    const auto downloaded = Download();
    EXPECT_EQ(downloaded.has_value(), c.verifies);
    if (c.verifies) {
      EXPECT_EQ(ReadWholeFile(dir_.Join(kName)), binary);
      continue;
    }
    ASSERT_FALSE(downloaded.has_value());
    // One error, with its reason when there is more to say than a mismatch;
    // the caller logs it once.
    const std::string wanted =
        std::string("error with file integrity") + (std::string_view(c.logged).empty() ? "" : ": ") + c.logged;
    EXPECT_TRUE(downloaded.error().message().starts_with(wanted)) << downloaded.error().message();
    EXPECT_FALSE(downloaded.error().IsIn(ErrorCategory::kTransient));
    EXPECT_EQ(ReadWholeFile(dir_.Join(kName)), before) << "the unverified binary took the agent's name";
    EXPECT_EQ(Files(), before ? std::vector<std::string>{"ko-service.exe"} : std::vector<std::string>{})
        << "the unverified binary or its digest stays";
    for (const auto& line : log.Lines()) EXPECT_FALSE(line.starts_with("ERRO ")) << line;
  }
}

// With publisher keys the statement comes first: one it refuses costs no
// binary's transfer, and the size it states bounds that transfer as it
// arrives. Only a release that matches it takes the agent's name.
TEST_F(DownloadBinaryTest, WithPublisherKeysOnlyTheStatedReleaseTakesTheName) {
  const ReleaseSigner publisher = ReleaseSigner::Stranger();
  const ReleaseVerifier verifier({.signing_keys = {publisher.PublicKeyDer()}});
  const std::string binary = "MZ signed agent";
  const std::string statement_url = server_.url(kBinaryPath) + ".release.json";
  const std::string signature_url = statement_url + ".sig";
  const struct {
    const char* what;
    std::string served;                    // the binary's bytes
    std::optional<std::string> signature;  // none: 404; empty: the publisher's
    std::string error;                     // empty: placed
    bool binary_fetched;
  } kCases[] = {
      {"stated by the publisher", binary, "", "", true},
      {"no signature", binary, std::nullopt,
       "error with the release statement: error happened while downloading " + signature_url +
           ": request was not OK for /bin/ko-service.exe.release.json.sig. Method: GET. Status: 404 Not Found. ",
       false},
      {"signed by another key", binary, ReleaseSigner::Stranger().Sign(binary),
       "error with the release statement: " + signature_url + " is signed by none of the 1 publisher keys", false},
      {"garbage signature", binary, std::string("\x30\x01"),
       "error with the release statement: " + signature_url + ": malformed signature: the signature is cut short",
       false},
      {"longer than stated", binary + "!", "",
       "error happened while downloading " + server_.url(kBinaryPath) + ": " + dir_.Join(kName) +
           " refused: the body is larger than 15 bytes",
       true},
      {"shorter than stated", binary.substr(1), "",
       "error with the release statement: it states 15 bytes, not the 14 received", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteWholeFile(dir_.Join(kName), "old agent"));
    Serve(c.served, Sha256Hex(c.served));
    const std::string statement = release::EncodeStatement(
        korvex::testing::StatementOf(binary, "2.0.0", kBinaryPath));
    korvex::testing::ServeStatement(
        server_, kBinaryPath, statement,
        c.signature && c.signature->empty() ? std::optional(publisher.Sign(statement)) : c.signature);
    const std::size_t before = server_.requests().size();

    const auto downloaded = DownloadBinary(*client_, verifier, server_.url(kBinaryPath),
                                           {.version = "2.0.0", .file = kName}, dir_.Join(kName));

    const auto requests = server_.requests();
    EXPECT_EQ(std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                          [](const auto& r) { return r.path == kBinaryPath; }),
              c.binary_fetched);
    if (c.error.empty()) {
      EXPECT_TRUE(downloaded.has_value()) << downloaded.error().message();
      EXPECT_EQ(ReadWholeFile(dir_.Join(kName)), binary);
      continue;
    }
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_EQ(downloaded.error().message(), c.error);
    EXPECT_FALSE(downloaded.error().IsIn(ErrorCategory::kTransient));
    EXPECT_EQ(ReadWholeFile(dir_.Join(kName)), "old agent");
    for (const auto& name : Files()) EXPECT_TRUE(name == kName || name == "ko-service.exe.sha256") << name;
  }
}

TEST_F(DownloadBinaryTest, AFailedBinaryRequestLeavesTheOldFileUntouched) {
  ASSERT_TRUE(WriteWholeFile(dir_.Join(kName), "old agent"));
  // Only the binary's address gets an answer: FetchVerifiedBinary returns on the failed status
  // before it asks for the digest, which is why no ".sha256" file is expected below.
  server_.Handle("GET", kBinaryPath, HttpResponse::Text(404, "no such binary"));

  const auto downloaded = Download();
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_EQ(downloaded.error().message(), "error happened while downloading " + server_.url(kBinaryPath) +
                                              ": request was not OK for /bin/ko-service.exe. Method: GET. "
                                              "Status: 404 Not Found. ");
  EXPECT_EQ(ReadWholeFile(dir_.Join(kName)), "old agent");
  EXPECT_EQ(Files(), std::vector<std::string>{"ko-service.exe"});
}

TEST_F(DownloadBinaryTest, ABodyCutShortLeavesTheOldFileAndNoPartialFile) {
  ASSERT_TRUE(WriteWholeFile(dir_.Join(kName), "old agent"));
  HttpResponse cut = HttpResponse::Text(200, std::string(200'000, 'x'), "application/octet-stream");
  // The answer stops halfway through its 200,000 bytes. By then the sink has seen a 200 status and
  // created its staging file, so there is something to clean up.
  cut.cut_short_at = 100'000;
  server_.Handle("GET", kBinaryPath, cut);

  const auto downloaded = Download();
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_TRUE(downloaded.error().message().starts_with("error happened while downloading " +
                                                       server_.url(kBinaryPath) + ": "))
      << downloaded.error().message();
  // The second attempt gets the same cut answer. StagingSink::Start drops the earlier staging
  // file, hash and size, so a retry begins from nothing instead of appending to the first part.
  EXPECT_EQ(server_.requests().size(), 2u) << "a body cut short is tried again";
  EXPECT_TRUE(downloaded.error().IsIn(ErrorCategory::kTransient)) << "a later pass may well get it";
  EXPECT_EQ(ReadWholeFile(dir_.Join(kName)), "old agent");
  EXPECT_EQ(Files(), std::vector<std::string>{"ko-service.exe"});
}

// No answer fills the disk: a binary past the limit, announced or streamed
// without end, and a digest file past its cap are cut as they arrive (or at
// once, when their length says so), leave nothing, and are not asked again.
TEST_F(DownloadBinaryTest, BodiesPastTheirLimitsAreCutAsTheyArriveAndLeaveNothing) {
  auto client = BackendClient::Create(server_.url("/"), ClientSettings{.attempt_limit = 20s,
                                                                      .max_binary_size = 1024 * 1024});
  ASSERT_TRUE(client.has_value());
  const auto endless = [](bool chunked) {
    HttpResponse response = HttpResponse::Text(200, "", "application/octet-stream");
    response.generated_size = 256ull * 1024 * 1024;
    response.generator = [](std::uint64_t, std::span<char> out) { std::ranges::fill(out, 'x'); };
    response.chunked = chunked;
    return response;
  };
  // Announced too long, then silent: only a refusal at the head ends it at once.
  HttpResponse announced_digest = HttpResponse::Text(200, std::string(100000, 'd'));
  announced_digest.stall = HttpResponse::Stall::kAfterHeaders;
  const struct {
    const char* what;
    HttpResponse binary;
    HttpResponse digest;
    std::string error;
  } kCases[] = {
      {"binary streamed without end", endless(true), HttpResponse::Text(200, Sha256Hex("agent")),
       "error happened while downloading " + server_.url(kBinaryPath) + ": " + dir_.Join(kName) +
           " refused: the body is larger than 1 MiB"},
      {"binary announced too large", endless(false), HttpResponse::Text(200, Sha256Hex("agent")),
       "error happened while downloading " + server_.url(kBinaryPath) + ": " + dir_.Join(kName) +
           " refused: the body is larger than 1 MiB"},
      {"digest file streamed without end", HttpResponse::Text(200, "agent"), endless(true),
       "error happened while downloading " + server_.url(kBinaryPath) +
           ".sha256: response body exceeds 65536 bytes"},
      {"digest file announced too large", HttpResponse::Text(200, "agent"), announced_digest,
       "error happened while downloading " + server_.url(kBinaryPath) +
           ".sha256: response body exceeds 65536 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    server_.Handle("GET", kBinaryPath, c.binary);
    server_.Handle("GET", std::string(kBinaryPath) + ".sha256", c.digest);
    const std::size_t asked = server_.requests().size();
    const auto downloaded =
        DownloadBinary(**client, ReleaseVerifier(), server_.url(kBinaryPath), {}, dir_.Join(kName), Staging());
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_EQ(downloaded.error().message(), c.error);
    EXPECT_FALSE(downloaded.error().IsIn(ErrorCategory::kTransient));
    EXPECT_EQ(Files(), std::vector<std::string>{});
    EXPECT_EQ(server_.requests().size() - asked, std::string_view(c.what).starts_with("digest") ? 2u : 1u)
        << "a refused body is not asked again";
  }
}

// A backend reached over https does not hand the binary to plain http,
// where anyone on the way could answer in its place.
TEST_F(DownloadBinaryTest, APlainHttpAddressUnderAnHttpsBackendIsRefusedUnasked) {
  auto client = BackendClient::Create("https://backend.invalid/", ClientSettings{.attempt_limit = 5s});
  ASSERT_TRUE(client.has_value());
  Serve("agent", Sha256Hex("agent"));
  const std::string address = server_.url(kBinaryPath);
  const auto downloaded = DownloadBinary(**client, ReleaseVerifier(), address, {}, dir_.Join(kName));
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_EQ(downloaded.error().message(),
            "refusing to download " + address + " over plain http: the backend is reached over https");
  EXPECT_EQ(server_.requests().size(), 0u);
  EXPECT_EQ(Files(), std::vector<std::string>{});
}

TEST_F(DownloadBinaryTest, AFailedDigestRequestRemovesTheBinary) {
  server_.Handle("GET", kBinaryPath, HttpResponse::Text(200, "agent"));
  server_.Handle("GET", std::string(kBinaryPath) + ".sha256", HttpResponse::Text(500, "down"));
  LogSink log;

  const auto downloaded = Download();
  ASSERT_FALSE(downloaded.has_value());
  const std::string inner = "request was not OK for /bin/ko-service.exe.sha256. Method: GET. "
                            "Status: 500 Internal Server Error. ";
  EXPECT_EQ(downloaded.error().message(),
            "error happened while downloading " + server_.url(kBinaryPath) + ".sha256: " + inner);
  // The binary had been staged in full, but without a digest it is dropped. The body of the 500
  // answer is not kept either, so no ".sha256" file appears.
  EXPECT_EQ(Files(), std::vector<std::string>{});
  for (const auto& line : log.Lines()) EXPECT_FALSE(line.starts_with("ERRO ")) << "the caller logs it once: " << line;
}

TEST_F(DownloadBinaryTest, TheDigestOfAnAddressWithAQueryHasTheSuffixAfterTheQuery) {
  server_.Handle("GET", kBinaryPath, [](const korvex::testing::HttpRequest& request) {
    if (request.query == "token=a") return HttpResponse::Text(200, "agent");
    if (request.query == "token=a.sha256") return HttpResponse::Text(200, Sha256Hex("agent"));
    return HttpResponse::Text(400, "unexpected query " + request.query);
  });
  const auto downloaded = DownloadBinary(*client_, ReleaseVerifier(), server_.url(kBinaryPath) + "?token=a", {},
                                           dir_.Join(kName));
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().message();
  EXPECT_EQ(ReadWholeFile(dir_.Join(kName)), "agent");
}

TEST_F(DownloadBinaryTest, MissingDirectoriesOfTheTargetAreMade) {
  const std::string nested = dir_.Join("a") + "/b";
  Serve("agent", Sha256Hex("agent"));
  const auto downloaded = DownloadBinary(*client_, ReleaseVerifier(), server_.url(kBinaryPath), {}, nested + "/" + kName);
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().message();
  EXPECT_EQ(ReadWholeFile(nested + "/" + kName), "agent");
}

}  // namespace
}  // namespace korvex::backend
