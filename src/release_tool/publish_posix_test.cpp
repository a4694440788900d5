#include "release_tool/publish.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backend/metadata.h"
#include "backend/release_verifier.h"
#include "base/process.h"
#include "crypto/base64.h"
#include "crypto/ecdsa_p256.h"
#include "release/statement.h"
#include "release/utc_time.h"
#include "release_tool/command_line.h"
#include "release_tool/keygen.h"
#include "release_tool/refresh.h"
#include "release_tool/signed_statement.h"
#include "support/binary_path.h"
#include "support/digest.h"
#include "support/temp_dir.h"

namespace korvex::release_tool {
namespace {

using testing::ReadWholeFile;
using testing::Sha256Hex;
using testing::TempDir;
using testing::WriteWholeFile;

constexpr char kBase[] = "https://cdn.example/tenant";

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto public_key = Keygen(key_);
    ASSERT_TRUE(public_key) << public_key.error().message();
    auto der = crypto::Base64Decode(*public_key);
    ASSERT_TRUE(der);
    public_der_.assign(der->begin(), der->end());
    ASSERT_TRUE(WriteWholeFile(config_, R"({"api_url": "https://agents.example/", "region": "eu"})"));
  }

  // The binary, written to a folder of its own under the name given.
  std::string Binary(const std::string& content, const std::string& name = "ko-service.exe") {
    const std::string dir = dir_.Join("in-" + Sha256Hex(content).substr(0, 8));
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/" + name;
    EXPECT_TRUE(WriteWholeFile(path, content));
    return path;
  }

  Result<Published> Run(const std::string& version, const std::string& binary, const std::string& base = kBase) {
    return Publish({.binary_path = binary, .version = version, .key_path = key_, .base_url = base,
                    .tree_dir = tree_, .config_path = config_, .config_name = "ko-service.json"});
  }

  std::string Release(const std::string& version, const std::string& file = "ko-service.exe") const {
    return tree_ + "/releases/korvex-service/" + version + "/" + file;
  }
  std::string Metadata() const { return ReadWholeFile(tree_ + "/" + kMetadataPath).value_or(""); }

  // Every file of the tree, relative to it.
  std::vector<std::string> Files() const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree_)) {
      if (entry.is_regular_file()) files.push_back(std::filesystem::relative(entry.path(), tree_).string());
    }
    std::ranges::sort(files);
    return files;
  }

  bool Signed(std::string_view bytes, const std::string& signature) const {
    return crypto::SignedByAnyOf(std::vector{public_der_}, testing::Sha256Of(bytes), signature) == true;
  }

  TempDir dir_;
  const std::string key_ = dir_.Join("publisher.pem");
  const std::string config_ = dir_.Join("agent.json");
  const std::string tree_ = dir_.Join("tree");
  std::string public_der_;
};

TEST_F(PublishTest, WritesTheSignedReleaseAndTheMetadataThatNamesIt) {
  const std::string content(300'000, 'x');
  auto published = Run("2.4.0-rc.1", Binary(content), "https://cdn.example/tenant//");
  ASSERT_TRUE(published) << published.error().message();
  const std::string url = "https://cdn.example/tenant/releases/korvex-service/2.4.0-rc.1/ko-service.exe";
  EXPECT_EQ(published->download_url, url);
  EXPECT_EQ(published->sha256, Sha256Hex(content));
  EXPECT_EQ(Files(), (std::vector<std::string>{
                         kMetadataPath,
                         "releases/korvex-service/2.4.0-rc.1/ko-service.exe",
                         "releases/korvex-service/2.4.0-rc.1/ko-service.exe.metadata.json",
                         "releases/korvex-service/2.4.0-rc.1/ko-service.exe.release.json",
                         "releases/korvex-service/2.4.0-rc.1/ko-service.exe.release.json.sig",
                         "releases/korvex-service/2.4.0-rc.1/ko-service.exe.sha256",
                     }));

  const std::string binary = Release("2.4.0-rc.1");
  EXPECT_EQ(ReadWholeFile(binary), content);
  EXPECT_EQ(ReadWholeFile(binary + ".sha256"), Sha256Hex(content) + "\n");

  const std::string statement_bytes = ReadWholeFile(binary + ".release.json").value_or("");
  auto statement = release::DecodeStatement(statement_bytes);
  ASSERT_TRUE(statement) << statement.error().message();
  EXPECT_EQ(*statement,
            (release::Statement{.component = "korvex-service", .version = "2.4.0-rc.1", .file = "ko-service.exe",
                                .size = content.size(), .sha256 = testing::Sha256Of(content),
                                .config = release::StatedConfig{
                                    .name = "ko-service.json",
                                    .sha256 = testing::Sha256Of(R"({"api_url":"https://agents.example/"})")}}));
  EXPECT_TRUE(Signed(statement_bytes, ReadWholeFile(binary + ".release.json.sig").value_or("")));

  auto metadata = backend::DecodeComponentMetadata(Metadata());
  ASSERT_TRUE(metadata) << metadata.error().message();
  EXPECT_EQ(*metadata, (backend::ComponentMetadata{.download_url = url, .download_url_v2 = url,
                                                   .filename = "ko-service.exe", .version = "2.4.0-rc.1",
                                                   .config_name = "ko-service.json",
                                                   .config = {.api_url = "https://agents.example/"}}));
  // The configuration goes out whole; hosts keep only its "api_url".
  EXPECT_NE(Metadata().find("\"region\": \"eu\""), std::string::npos) << Metadata();
  // The tree's record of what named the version, for halt.
  EXPECT_EQ(ReadWholeFile(binary + ".metadata.json"), Metadata());
}

// The usage is what a publisher reads to know what goes on the server.
TEST_F(PublishTest, TheUsageNamesTheFilesOfAReleaseAndNoOthers) {
  ASSERT_TRUE(Run("1.0.0", Binary("b")));
  const std::string usage = UsageText();
  std::size_t suffixes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Release("1.0.0", ""))) {
    const std::string name = entry.path().filename().string();
    if (name == "ko-service.exe") continue;
    ++suffixes;
    EXPECT_NE(usage.find(" " + name.substr(std::string("ko-service.exe").size())), std::string::npos) << name;
  }
  EXPECT_EQ(suffixes, 4u);
  // No file the tool does not write: every signature named is the statement's.
  std::size_t signatures = 0;
  for (auto at = usage.find(".sig"); at != std::string::npos; at = usage.find(".sig", at + 1)) ++signatures;
  std::size_t statement_signatures = 0;
  for (auto at = usage.find(".release.json.sig"); at != std::string::npos; at = usage.find(".release.json.sig", at + 1)) {
    ++statement_signatures;
  }
  EXPECT_EQ(signatures, statement_signatures) << usage;
}

TEST_F(PublishTest, WithoutAConfigurationTheMetadataNamesNone) {
  ASSERT_TRUE(Publish({.binary_path = Binary("b"), .version = "1.0.0", .key_path = key_, .base_url = "http://h",
                       .tree_dir = tree_}));
  auto metadata = backend::DecodeComponentMetadata(Metadata());
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->config_name, "");
  EXPECT_EQ(metadata->config.api_url, "");
  EXPECT_EQ(metadata->download_url_v2, "http://h/releases/korvex-service/1.0.0/ko-service.exe");
  // Nor does the statement: the backend may then hand each host its own.
  auto statement = release::DecodeStatement(ReadWholeFile(Release("1.0.0") + ".release.json").value_or(""));
  ASSERT_TRUE(statement) << statement.error().message();
  EXPECT_EQ(statement->config, std::nullopt);
  EXPECT_EQ(statement->expires, std::nullopt);
}

// The configuration's digest is over the bytes the hosts write, which are
// not the file's: only "api_url" survives, re-encoded compactly with the
// HTML-safe escapes; the metadata as a host reads it passes the host's check.
TEST_F(PublishTest, TheStatementNamesTheConfigurationAsTheHostsWriteIt) {
  const std::string api_url = "https://agents.example/a?b=1&c=<d>\xe2\x80\xa8\"\xc3\xa9";
  ASSERT_TRUE(WriteWholeFile(config_, "{\n  \"region\": \"eu\",\n  \"api_url\": \"https://agents.example/a?b=1&c=<d>"
                                      "\\u2028\\\"\xc3\xa9\"\n}\n"));
  ASSERT_TRUE(Run("1.0.0", Binary("b")));
  auto statement = release::DecodeStatement(ReadWholeFile(Release("1.0.0") + ".release.json").value_or(""));
  ASSERT_TRUE(statement) << statement.error().message();
  ASSERT_TRUE(statement->config.has_value());
  const std::string written = backend::EncodeAgentConfig({.api_url = api_url});
  EXPECT_EQ(written, R"({"api_url":"https://agents.example/a?b=1\u0026c=\u003cd\u003e\u2028\")"
                     "\xc3\xa9\"}");
  EXPECT_EQ(statement->config->name, "ko-service.json");
  EXPECT_EQ(statement->config->sha256, testing::Sha256Of(written));

  auto metadata = backend::DecodeComponentMetadata(Metadata());
  ASSERT_TRUE(metadata) << metadata.error().message();
  EXPECT_EQ(metadata->config.api_url, api_url);
  const Status checked =
      backend::CheckConfiguration(*statement, metadata->config_name, backend::EncodeAgentConfig(metadata->config));
  EXPECT_TRUE(checked.has_value()) << checked.error().message();
}

TEST_F(PublishTest, TheStatementCarriesTheExpiryAsked) {
  const std::chrono::sys_seconds expires =
      std::chrono::sys_days(std::chrono::year(2027) / 2 / 1) + std::chrono::hours(6);
  ASSERT_TRUE(Publish({.binary_path = Binary("b"), .version = "1.0.0", .key_path = key_, .base_url = kBase,
                       .tree_dir = tree_, .expires = expires}));
  const std::string bytes = ReadWholeFile(Release("1.0.0") + ".release.json").value_or("");
  EXPECT_NE(bytes.find(R"("expires":"2027-02-01T06:00:00Z")"), std::string::npos) << bytes;
  EXPECT_EQ(release::DecodeStatement(bytes)->expires, expires);
  EXPECT_TRUE(Signed(bytes, ReadWholeFile(Release("1.0.0") + ".release.json.sig").value_or("")));

  // --expires-days N: now + N days, to the second.
  std::ostringstream out;
  std::ostringstream err;
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_EQ(RunReleaseTool(std::vector<std::string>{"publish", "--binary", Binary("c"), "--version", "1.1.0", "--key",
                                                    key_, "--base-url", kBase, "--out", tree_, "--expires-days", "7"},
                           out, err),
            0)
      << err.str();
  const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto stated = release::DecodeStatement(ReadWholeFile(Release("1.1.0") + ".release.json").value_or(""));
  ASSERT_TRUE(stated) << stated.error().message();
  ASSERT_TRUE(stated->expires.has_value());
  EXPECT_GE(*stated->expires, before + std::chrono::days(7));
  EXPECT_LE(*stated->expires, after + std::chrono::days(7));
}

TEST_F(PublishTest, ANewVersionKeepsTheOlderOnesAndAVersionsBinaryNeverChanges) {
  ASSERT_TRUE(Run("1.0.0", Binary("one")));
  const std::vector<std::string> first = Files();
  std::vector<std::string> first_bytes;
  for (const auto& file : first) first_bytes.push_back(ReadWholeFile(tree_ + "/" + file).value_or(""));
  const std::string first_metadata = Metadata();

  ASSERT_TRUE(Run("1.1.0", Binary("two")));
  EXPECT_EQ(backend::DecodeComponentMetadata(Metadata())->version, "1.1.0");
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (first[i] == kMetadataPath) continue;
    EXPECT_EQ(ReadWholeFile(tree_ + "/" + first[i]), first_bytes[i]) << first[i];
  }
  EXPECT_EQ(ReadWholeFile(Release("1.1.0")), "two");

  // The same binary again points the metadata back at its version.
  ASSERT_TRUE(Run("1.0.0", Binary("one")));
  EXPECT_EQ(Metadata(), first_metadata);
  EXPECT_EQ(release::DecodeStatement(ReadWholeFile(Release("1.0.0") + ".release.json").value_or(""))->sha256,
            testing::Sha256Of("one"));

  // Another binary under a published version is refused, and nothing moves.
  auto refused = Run("1.0.0", Binary("three"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "version 1.0.0 is published already with another ko-service.exe (SHA-256 " +
                                           Sha256Hex("one") + "); a version's binary never changes");
  EXPECT_EQ(ReadWholeFile(Release("1.0.0")), "one");
  EXPECT_EQ(Metadata(), first_metadata);
}

TEST_F(PublishTest, TheMetadataIsReplacedWholeAndOnlyOnceTheReleaseIsThere) {
  ASSERT_TRUE(Run("1.0.0", Binary("one")));
  const std::string first_metadata = Metadata();
  // A server that opened the document before the next release goes on
  // reading the old one whole: the new one takes its name by a rename.
  const std::string metadata_path = tree_ + "/" + kMetadataPath;
  const int reader = ::open(metadata_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  ASSERT_TRUE(Run("1.1.0", Binary("two")));
  std::string seen(first_metadata.size() + 100, '\0');
  const ssize_t n = ::read(reader, seen.data(), seen.size());
  ::close(reader);
  ASSERT_GE(n, 0);
  seen.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(seen, first_metadata);
  EXPECT_EQ(backend::DecodeComponentMetadata(Metadata())->version, "1.1.0");
  for (const auto& file : Files()) EXPECT_FALSE(file.ends_with(".partial")) << file;

  // A release that cannot be written whole (here its last file) leaves the
  // metadata naming the previous one.
  const std::string second_metadata = Metadata();
  std::filesystem::create_directories(Release("1.2.0", "ko-service.exe.release.json.sig.partial"));
  auto failed = Run("1.2.0", Binary("three"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("cannot write " + Release("1.2.0") + ".release.json.sig"))
      << failed.error().message();
  EXPECT_EQ(Metadata(), second_metadata);
}

// The command line: status 1 or 2 with one line on standard error, and the
// tree untouched.
TEST_F(PublishTest, RefusesWhatIsWrongWithOneLineAndTheRightStatus) {
  const std::string binary = Binary("b");
  ASSERT_TRUE(WriteWholeFile(dir_.Join("not-json.json"), "{\"api_url\": "));
  ASSERT_TRUE(WriteWholeFile(dir_.Join("no-url.json"), "{\"url\": \"https://a.example/\"}"));
  const std::string updater_config = Binary("c", "korvex-service-updater.json");
  const auto publish = [&](std::vector<std::string> changes) {
    std::map<std::string, std::string> options = {{"--binary", binary}, {"--version", "1.0.0"}, {"--key", key_},
                                                  {"--base-url", "http://h/"}, {"--out", tree_}};
    std::vector<std::string> extra;
    for (const auto& change : changes) {
      const auto equals = change.find('=');
      const std::string name = change.substr(0, equals);
      if (equals == std::string::npos) {
        options.erase(name);
      } else if (options.contains(name)) {
        options[name] = change.substr(equals + 1);
      } else {
        extra.push_back(change);
      }
    }
    std::vector<std::string> args = {"publish"};
    for (const auto& [name, value] : options) args.insert(args.end(), {name, value});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const struct {
    std::vector<std::string> args;
    int status;
    std::string error;  // a part of the line
  } kCases[] = {
      {publish({"--key=" + dir_.Join("missing.pem")}), 1,
       "the signing key " + dir_.Join("missing.pem") + " cannot be read"},
      {publish({"--key=" + binary}), 1, "is not usable"},
      {publish({"--binary=" + dir_.Join("missing.exe")}), 1,
       "the binary " + dir_.Join("missing.exe") + " cannot be read"},
      {publish({"--binary=" + dir_.path()}), 1, "the binary " + dir_.path() + " cannot be read"},
      {publish({"--binary=" + updater_config}), 1, "the hosts would refuse this release"},
      {publish({"--version=v1.0.0"}), 1, "the version \"v1.0.0\" is not a semantic version"},
      {publish({"--version=1.0.0.1"}), 1, "is not a semantic version"},
      {publish({"--version=1.0.0-"}), 1, "is not a semantic version"},
      {publish({"--version=../1.0.0"}), 1, "is not a semantic version"},
      {publish({"--base-url=ftp://h/"}), 1, "the base address ftp://h/ is not an http:// or https:// address"},
      {publish({"--base-url=h:8080"}), 1, "is not an http:// or https:// address"},
      {publish({"--base-url=https://"}), 1, "names no host"},
      {publish({"--base-url=http://h/?tenant=1"}), 1, "has a query or a fragment"},
      {publish({"--base-url=http://h/#x"}), 1, "has a query or a fragment"},
      {publish({"--base-url=http://h/a b"}), 1, "holds a blank"},
      {publish({"--config=" + dir_.Join("not-json.json"), "--config-name=ko.json"}), 1, "is not a JSON object"},
      {publish({"--config=" + dir_.Join("no-url.json"), "--config-name=ko.json"}), 1, "has no \"api_url\" string"},
      {publish({"--config=" + config_, "--config-name=ko-service.exe"}), 1, "the hosts would refuse this release"},
      {publish({"--config=" + config_}), 2, "--config and --config-name go together"},
      {publish({"--expires-days=0"}), 2, "--expires-days 0 is not a whole number of days from 1 to 3650"},
      {publish({"--expires-days=3651"}), 2, "--expires-days 3651 is not a whole number of days"},
      {publish({"--expires-days=-1"}), 2, "--expires-days -1 is not a whole number of days"},
      {publish({"--expires-days=+7"}), 2, "--expires-days +7 is not a whole number of days"},
      {publish({"--expires-days=7d"}), 2, "--expires-days 7d is not a whole number of days"},
      {publish({"--expires-days= 7"}), 2, "is not a whole number of days"},
      {publish({"--expires-days="}), 2, "is not a whole number of days"},
      {publish({"--expires-days=99999999999"}), 2, "is not a whole number of days"},
      {{"refresh", "--out", tree_}, 2, "--key is required"},
      {{"refresh", "--key", key_}, 2, "--out is required"},
      {{"refresh", "--key", key_, "--out", tree_, "--expires-days", "0"}, 2, "--expires-days 0 is not"},
      {{"refresh", "--key", key_, "--out", tree_, "--binary", binary}, 2, "unknown option --binary"},
      {{"refresh", "--key", key_, "--out", tree_}, 1, "cannot be read"},
      {publish({"--key"}), 2, "--key is required"},
      {publish({"--version="}), 2, "--version is required"},
      {publish({"--bogus=1"}), 2, "unknown option --bogus"},
      {{"keygen", "--key", dir_.Join("a.pem"), "--key=" + dir_.Join("b.pem")}, 2, "--key is given twice"},
      {{"publish", "--binary"}, 2, "--binary needs a value"},
      {{"publish", "extra"}, 2, "unexpected argument extra"},
      {{}, 2, "no command given"},
      {{"release"}, 2, "unknown command release"},
      {{"keygen"}, 2, "--key is required"},
  };
  for (const auto& c : kCases) {
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(RunReleaseTool(c.args, out, err), c.status) << c.error;
    const std::string line = err.str();
    EXPECT_TRUE(line.starts_with("korvex-release: ")) << line;
    EXPECT_EQ(std::ranges::count(line, '\n'), 1) << line;
    EXPECT_TRUE(line.ends_with("\n")) << line;
    EXPECT_NE(line.find(c.error), std::string::npos) << c.error << " not in: " << line;
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(std::filesystem::exists(tree_)) << c.error;
  }
}

// Refresh: the statement of the release the metadata names, signed again
// with a new expiry; nothing else of the tree changes.
class RefreshTest : public PublishTest {
 protected:
  // Every file of the tree with its bytes.
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> tree;
    for (const auto& file : Files()) tree[file] = ReadWholeFile(tree_ + "/" + file).value_or("");
    return tree;
  }
  std::string Statement(const std::string& version) const {
    return ReadWholeFile(Release(version) + ".release.json").value_or("");
  }
  std::string Signature(const std::string& version) const {
    return ReadWholeFile(Release(version) + ".release.json.sig").value_or("");
  }
  // The statement of a version replaced by these bytes, signed by the key.
  void Restate(const std::string& version, const std::string& bytes, const std::string& key) {
    auto signature = SignStatement(ReadWholeFile(key).value_or(""), bytes);
    ASSERT_TRUE(signature) << signature.error().message();
    ASSERT_TRUE(WriteSignedStatement(Release(version), bytes, *signature));
  }

  const std::chrono::sys_seconds first_ = std::chrono::sys_days(std::chrono::year(2027) / 2 / 1);
  const std::chrono::sys_seconds second_ =
      std::chrono::sys_days(std::chrono::year(2027) / 3 / 1) + std::chrono::seconds(9);
};

TEST_F(RefreshTest, SignsTheServedStatementAgainWithTheNewExpiryAndKeepsTheRest) {
  ASSERT_TRUE(Run("1.0.0", Binary("one")));
  ASSERT_TRUE(Run("1.1.0", Binary("two")));
  auto before = Tree();
  auto original = release::DecodeStatement(Statement("1.1.0"));
  ASSERT_TRUE(original) << original.error().message();
  ASSERT_TRUE(original->config.has_value());

  for (const auto expires : {first_, second_}) {
    SCOPED_TRACE(release::FormatUtcTime(expires));
    auto refreshed = Refresh({.key_path = key_, .tree_dir = tree_, .expires = expires});
    ASSERT_TRUE(refreshed) << refreshed.error().message();
    EXPECT_EQ(refreshed->statement_path, Release("1.1.0") + ".release.json");
    EXPECT_EQ(refreshed->version, "1.1.0");
    const std::string bytes = Statement("1.1.0");
    EXPECT_TRUE(Signed(bytes, Signature("1.1.0"))) << bytes;
    release::Statement expected = *original;
    expected.expires = expires;
    EXPECT_EQ(bytes, release::EncodeStatement(expected));
    // The metadata, the binaries, the digests and the older release as they were.
    auto after = Tree();
    for (const auto& suffix : {".release.json", ".release.json.sig"}) {
      after.erase("releases/korvex-service/1.1.0/ko-service.exe" + std::string(suffix));
      before.erase("releases/korvex-service/1.1.0/ko-service.exe" + std::string(suffix));
    }
    EXPECT_EQ(after, before);
  }
}

TEST_F(RefreshTest, KeepsMembersItDoesNotKnow) {
  ASSERT_TRUE(Run("1.0.0", Binary("one")));
  std::string bytes = Statement("1.0.0");
  bytes.insert(1, R"("channel":"stable","expires":"2026-01-01T00:00:00Z",)");
  Restate("1.0.0", bytes, key_);
  ASSERT_TRUE(Refresh({.key_path = key_, .tree_dir = tree_, .expires = first_}));
  const std::string renewed = Statement("1.0.0");
  EXPECT_TRUE(Signed(renewed, Signature("1.0.0")));
  EXPECT_TRUE(renewed.ends_with(R"(,"expires":"2027-02-01T00:00:00Z","channel":"stable"})"
                                "\n"))
      << renewed;
}

// What a refresh must not sign, and the tree untouched.
TEST_F(RefreshTest, RefusesWhatItShouldNotSign) {
  ASSERT_TRUE(Keygen(dir_.Join("other.pem")));
  const std::string metadata_path = tree_ + "/" + kMetadataPath;
  const auto edit_metadata = [&](std::string_view from, std::string_view to) {
    std::string text = ReadWholeFile(metadata_path).value_or("");
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    ASSERT_TRUE(WriteWholeFile(metadata_path, text));
  };
  const struct {
    const char* what;
    std::function<void()> change;
    std::string key;    // empty: the publisher's
    std::string error;  // a part of the message
  } kCases[] = {
      {"signed by another key", [&] { Restate("1.0.0", Statement("1.0.0"), dir_.Join("other.pem")); },
       "", "is not signed by the key"},
      {"refreshed with another key", [] {}, "other.pem", "is not signed by the key"},
      {"a statement changed after signing",
       [&] {
         std::string bytes = Statement("1.0.0");
         bytes.replace(bytes.find("\"size\":3"), 9, "\"size\":4");
         ASSERT_TRUE(WriteWholeFile(Release("1.0.0") + ".release.json", bytes));
       },
       "", "is not signed by the key"},
      {"a signed statement of another version",
       [&] {
         std::string bytes = Statement("1.0.0");
         bytes.replace(bytes.find("1.0.0"), 5, "0.9.0");
         Restate("1.0.0", bytes, key_);
       },
       "", "describes korvex-service 0.9.0 ko-service.exe, not the metadata's 1.0.0 ko-service.exe"},
      {"a configuration changed in the metadata",
       [&] { edit_metadata("https://agents.example/", "https://elsewhere.example/"); }, "",
       "is not the one the publisher signed"},
      {"another configuration file named",
       [&] { edit_metadata("\"ko-service.json\"", "\"agent.json\""); }, "",
       "it names the configuration file \"ko-service.json\", the metadata \"agent.json\""},
      // Download_url_v2 alone is the binary's address.
      {"the old address elsewhere",
       [&] {
         edit_metadata("tenant/releases/korvex-service/1.0.0/ko-service.exe\",\n  \"Download_url_v2",
                       "tenant/ko-service.exe\",\n  \"Download_url_v2");
       },
       "", ""},
      {"a binary outside the releases",
       [&] {
         edit_metadata("tenant/releases/korvex-service/1.0.0/ko-service.exe\",\n  \"Filename",
                       "tenant/ko-service.exe\",\n  \"Filename");
       },
       "", "names the binary \"https://cdn.example/tenant/ko-service.exe\", not one of this tree"},
      {"a version that climbs", [&] { edit_metadata("\"Version\": \"1.0.0\"", "\"Version\": \"../1.0.0\""); },
       "", "names the version \"../1.0.0\", not a semantic version"},
      {"no statement",
       [&] { std::filesystem::remove(Release("1.0.0") + ".release.json"); }, "",
       "the release statement " + Release("1.0.0") + ".release.json cannot be read"},
      {"no metadata", [&] { std::filesystem::remove(metadata_path); }, "",
       "the metadata document " + metadata_path + " cannot be read"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(tree_);
    ASSERT_TRUE(Run("1.0.0", Binary("one")));
    c.change();
    const auto before = Tree();
    auto refreshed =
        Refresh({.key_path = c.key.empty() ? key_ : dir_.Join(c.key), .tree_dir = tree_, .expires = first_});
    if (c.error.empty()) {
      EXPECT_TRUE(refreshed) << refreshed.error().message();
      continue;
    }
    ASSERT_FALSE(refreshed);
    EXPECT_NE(refreshed.error().message().find(c.error), std::string::npos) << refreshed.error().message();
    EXPECT_EQ(Tree(), before);
  }
}

TEST_F(RefreshTest, TheCommandPrintsTheStatementAndItsExpiry) {
  ASSERT_TRUE(Run("1.0.0", Binary("one")));
  for (const auto& [days, expected_days] : {std::pair<std::string, int>{"", 30}, {"7", 7}}) {
    SCOPED_TRACE(days);
    std::vector<std::string> args = {"refresh", "--key", key_, "--out", tree_};
    if (!days.empty()) args.insert(args.end(), {"--expires-days", days});
    std::ostringstream out;
    std::ostringstream err;
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    ASSERT_EQ(RunReleaseTool(args, out, err), 0) << err.str();
    const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto statement = release::DecodeStatement(Statement("1.0.0"));
    ASSERT_TRUE(statement) << statement.error().message();
    ASSERT_TRUE(statement->expires.has_value());
    EXPECT_GE(*statement->expires, before + std::chrono::days(expected_days));
    EXPECT_LE(*statement->expires, after + std::chrono::days(expected_days));
    EXPECT_EQ(out.str(), Release("1.0.0") + ".release.json " + release::FormatUtcTime(*statement->expires) + "\n");
    EXPECT_EQ(err.str(), "");
  }
}

// Staged releases: the stage in the statement at publish, changed by
// rollout, and halt's way back to the version below.
class StageTest : public RefreshTest {
 protected:
  struct Ran {
    int status;
    std::string out;
    std::string err;
  };
  Ran Tool(std::vector<std::string> args) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = RunReleaseTool(args, out, err);
    return {status, out.str(), err.str()};
  }
  Ran Rollout(const std::string& version, std::vector<std::string> args) {
    args.insert(args.begin(), {"rollout", "--key", key_, "--out", tree_, "--version", version});
    return Tool(std::move(args));
  }
  // Publishes through the command line, with the configuration.
  Ran PublishTool(const std::string& version, const std::string& content, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"publish", "--binary", Binary(content), "--version", version, "--key", key_,
                                     "--base-url", kBase, "--out", tree_, "--config", config_, "--config-name",
                                     "ko-service.json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Tool(std::move(args));
  }
  std::optional<release::Statement> Stated(const std::string& version) const {
    auto statement = release::DecodeStatement(Statement(version));
    EXPECT_TRUE(statement) << statement.error().message();
    return statement ? std::optional(*statement) : std::nullopt;
  }
  static std::chrono::sys_seconds Now() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  }

  const std::chrono::sys_seconds start_ =
      std::chrono::sys_days(std::chrono::year(2027) / 1 / 15) + std::chrono::hours(9) + std::chrono::minutes(30);
};

TEST_F(StageTest, PublishWritesTheStageIntoTheSignedStatement) {
  const Ran staged = PublishTool("1.0.0", "one", {"--rollout-hours", "48", "--rollout-start", "2027-01-15T09:30:00Z"});
  ASSERT_EQ(staged.status, 0) << staged.err;
  EXPECT_EQ(staged.out, std::string(kBase) + "/releases/korvex-service/1.0.0/ko-service.exe\n"
                        "rollout from 2027-01-15T09:30:00Z over 48 hours\n");
  const std::string bytes = Statement("1.0.0");
  EXPECT_TRUE(bytes.ends_with(R"(,"rollout":{"start":"2027-01-15T09:30:00Z","hours":48}})"
                              "\n"))
      << bytes;
  EXPECT_TRUE(Signed(bytes, Signature("1.0.0")));
  EXPECT_EQ(Stated("1.0.0")->rollout, (release::Rollout{start_, std::chrono::hours(48)}));

  // Without a start: from now, to the second.
  const auto before = Now();
  const Ran now = PublishTool("1.1.0", "two", {"--rollout-hours=0"});
  const auto after = Now();
  ASSERT_EQ(now.status, 0) << now.err;
  const auto rollout = Stated("1.1.0")->rollout;
  ASSERT_TRUE(rollout.has_value());
  EXPECT_EQ(rollout->hours, std::chrono::hours(0));
  EXPECT_GE(rollout->start, before);
  EXPECT_LE(rollout->start, after);
  // Without --rollout-hours, no stage, and the address alone is printed.
  const Ran plain = PublishTool("1.2.0", "three");
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, std::string(kBase) + "/releases/korvex-service/1.2.0/ko-service.exe\n");
  EXPECT_EQ(Stated("1.2.0")->rollout, std::nullopt);
}

TEST_F(StageTest, RolloutSignsTheVersionsStatementAgainAndTouchesNothingElse) {
  ASSERT_TRUE(Publish({.binary_path = Binary("one"), .version = "1.0.0", .key_path = key_, .base_url = kBase,
                       .tree_dir = tree_, .config_path = config_, .config_name = "ko-service.json",
                       .expires = first_}));
  ASSERT_TRUE(Run("1.1.0", Binary("two")));  // the served one: 1.0.0 is found by its kept metadata
  const release::Statement original = *Stated("1.0.0");
  auto others = Tree();
  const auto statement_pair = [](std::map<std::string, std::string>& tree) {
    for (const auto& suffix : {".release.json", ".release.json.sig"}) {
      tree.erase("releases/korvex-service/1.0.0/ko-service.exe" + std::string(suffix));
    }
  };
  statement_pair(others);

  // A stage, then another, then none; the expiry renewed as a refresh renews it.
  const std::string path = Release("1.0.0") + ".release.json";
  const struct {
    std::vector<std::string> args;
    std::optional<release::Rollout> rollout;
    std::string out;  // before the expiry
  } kSteps[] = {
      {{"--hours", "24", "--start", "2027-01-15T09:30:00Z"}, release::Rollout{start_, std::chrono::hours(24)},
       path + ": rollout from 2027-01-15T09:30:00Z over 24 hours"},
      {{"--hours=8760", "--start=2027-01-15T09:30:00Z"}, release::Rollout{start_, std::chrono::hours(8760)},
       path + ": rollout from 2027-01-15T09:30:00Z over 8760 hours"},
      {{"--now"}, std::nullopt, path + ": no rollout, every host may take it"},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.out);
    const auto before = Now();
    const Ran ran = Rollout("1.0.0", step.args);
    const auto after = Now();
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    const std::string bytes = Statement("1.0.0");
    EXPECT_TRUE(Signed(bytes, Signature("1.0.0"))) << bytes;
    auto stated = release::DecodeStatement(bytes);
    ASSERT_TRUE(stated) << stated.error().message();
    ASSERT_TRUE(stated->expires.has_value());
    EXPECT_GE(*stated->expires, before + std::chrono::days(30));
    EXPECT_LE(*stated->expires, after + std::chrono::days(30));
    release::Statement expected = original;
    expected.rollout = step.rollout;
    expected.expires = stated->expires;
    EXPECT_EQ(bytes, release::EncodeStatement(expected));
    EXPECT_EQ(ran.out, step.out + ", expires " + release::FormatUtcTime(*stated->expires) + "\n");
    // The binary, its digest, both metadata documents and the other version as they were.
    auto after_tree = Tree();
    statement_pair(after_tree);
    EXPECT_EQ(after_tree, others);
  }
}

TEST_F(StageTest, RolloutAddsAnExpiryOnlyWhenAsked) {
  ASSERT_TRUE(Run("1.0.0", Binary("one")));
  const Ran staged = Rollout("1.0.0", {"--hours", "6"});
  ASSERT_EQ(staged.status, 0) << staged.err;
  EXPECT_EQ(Stated("1.0.0")->expires, std::nullopt);
  EXPECT_EQ(staged.out.find("expires"), std::string::npos) << staged.out;
  const auto before = Now();
  const Ran asked = Rollout("1.0.0", {"--now", "--expires-days", "7"});
  const auto after = Now();
  ASSERT_EQ(asked.status, 0) << asked.err;
  const auto stated = Stated("1.0.0");
  EXPECT_EQ(stated->rollout, std::nullopt);
  ASSERT_TRUE(stated->expires.has_value());
  EXPECT_GE(*stated->expires, before + std::chrono::days(7));
  EXPECT_LE(*stated->expires, after + std::chrono::days(7));
}

TEST_F(StageTest, HaltServesTheMetadataOfTheVersionBelowAgain) {
  std::map<std::string, std::string> served;  // each version's metadata as publish served it
  for (const std::string version : {"1.0.0", "1.2.0-rc.1", "1.2.0"}) {
    ASSERT_TRUE(Run(version, Binary("b" + version)));
    served[version] = Metadata();
  }
  auto releases = Tree();
  releases.erase(kMetadataPath);
  for (const std::string version : {"1.2.0-rc.1", "1.0.0"}) {
    const std::string halted = backend::DecodeComponentMetadata(Metadata())->version;
    const Ran ran = Tool({"halt", "--out", tree_});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, tree_ + "/" + kMetadataPath + ": " + version + " in place of " + halted + "\n");
    EXPECT_EQ(Metadata(), served[version]);
    auto after = Tree();
    after.erase(kMetadataPath);
    EXPECT_EQ(after, releases);  // every version's files stay
  }
  // Nothing below the first: status 1, one line, the metadata as it was.
  TempDir stderr_dir;
  Command command(CommandSetup{.program = testing::BinaryPath("korvex-release"), .args = {"halt", "--out", tree_},
                               .collect_stdout = true, .stderr_path = stderr_dir.Join("stderr")});
  auto status = RunCommand(command);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(command.output(), "");
  EXPECT_EQ(ReadWholeFile(stderr_dir.Join("stderr")),
            "korvex-release: no version below 1.0.0 is published in " + tree_ + " to go back to\n");
  EXPECT_EQ(Metadata(), served["1.0.0"]);
}

// "Below" is by version, not by the order of publishing: a fix published
// for an older line is not where a halt of the newest goes.
TEST_F(StageTest, HaltGoesToTheHighestVersionBelowWhateverTheOrderOfPublishing) {
  ASSERT_TRUE(Run("1.0.0", Binary("one")));
  const std::string first = Metadata();
  ASSERT_TRUE(Run("2.0.0", Binary("two")));
  ASSERT_TRUE(Run("1.0.1", Binary("three")));  // served now
  const std::string fix = Metadata();
  ASSERT_EQ(Tool({"halt", "--out", tree_}).status, 0);
  EXPECT_EQ(Metadata(), first);
  // Publishing again points the metadata back too, and halt then goes below it.
  ASSERT_TRUE(Run("2.0.0", Binary("two")));
  ASSERT_EQ(Tool({"halt", "--out", tree_}).status, 0);
  EXPECT_EQ(Metadata(), fix);
}

// Arguments and trees a stage's command refuses, the tree untouched.
TEST_F(StageTest, RefusesWhatIsWrongWithOneLineAndTheRightStatus) {
  const auto publish = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"publish", "--binary", Binary("c"), "--version", "1.1.0", "--key", key_,
                                     "--base-url", kBase, "--out", tree_};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const auto rollout = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"rollout", "--key", key_, "--out", tree_};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const struct {
    std::vector<std::string> args;
    std::function<void()> change;  // to the tree of 1.0.0, before the command
    int status;
    std::string error;  // a part of the line
  } kCases[] = {
      {publish({"--rollout-hours", "8761"}), {}, 2,
       "--rollout-hours 8761 is not a whole number of hours from 0 to 8760"},
      {publish({"--rollout-hours", "-1"}), {}, 2, "--rollout-hours -1 is not a whole number of hours"},
      {publish({"--rollout-hours", "+1"}), {}, 2, "--rollout-hours +1 is not a whole number of hours"},
      {publish({"--rollout-hours", "1.5"}), {}, 2, "--rollout-hours 1.5 is not a whole number of hours"},
      {publish({"--rollout-hours", "24h"}), {}, 2, "--rollout-hours 24h is not a whole number of hours"},
      {publish({"--rollout-hours="}), {}, 2, "is not a whole number of hours"},
      {publish({"--rollout-hours", "99999999999999999999"}), {}, 2, "is not a whole number of hours"},
      {publish({"--rollout-start", "2027-01-15T09:30:00Z"}), {}, 2, "--rollout-start needs --rollout-hours"},
      {publish({"--rollout-hours", "1", "--rollout-start", "2027-01-15T09:30:00+01:00"}), {}, 2,
       "--rollout-start 2027-01-15T09:30:00+01:00 is not a UTC time written as 2027-02-01T00:00:00Z"},
      {publish({"--rollout-hours", "1", "--rollout-start", "2027-01-15"}), {}, 2, "is not a UTC time"},
      {publish({"--rollout-hours", "1", "--rollout-start", "now"}), {}, 2, "is not a UTC time"},
      {rollout({"--hours", "1"}), {}, 2, "--version is required"},
      {{"rollout", "--out", tree_, "--version", "1.0.0", "--now"}, {}, 2, "--key is required"},
      {{"rollout", "--key", key_, "--version", "1.0.0", "--now"}, {}, 2, "--out is required"},
      {rollout({"--version", "1.0.0"}), {}, 2, "either --hours or --now is required, and not both"},
      {rollout({"--version", "1.0.0", "--hours", "1", "--now"}), {}, 2, "either --hours or --now"},
      {rollout({"--version", "1.0.0", "--now", "--start", "2027-01-15T09:30:00Z"}), {}, 2, "--start needs --hours"},
      {rollout({"--version", "1.0.0", "--now=yes"}), {}, 2, "--now takes no value"},
      {rollout({"--version", "1.0.0", "--now", "--now"}), {}, 2, "--now is given twice"},
      {rollout({"--version", "1.0.0", "--hours", "8761"}), {}, 2, "--hours 8761 is not a whole number of hours"},
      {rollout({"--version", "1.0.0", "--hours", "1", "--start", "2027-02-30T00:00:00Z"}), {}, 2,
       "--start 2027-02-30T00:00:00Z is not a UTC time"},
      {rollout({"--version", "1.0.0", "--now", "--expires-days", "0"}), {}, 2, "--expires-days 0 is not"},
      {rollout({"--version", "1.0.0", "--now", "--binary", "x"}), {}, 2, "unknown option --binary"},
      {rollout({"--version", "../1.0.0", "--now"}), {}, 1, "the version \"../1.0.0\" is not a semantic version"},
      {rollout({"--version", "1.0.1", "--now"}), {}, 1, "version 1.0.1 is not published in " + tree_},
      {rollout({"--version", "1.0.0", "--now"}),
       [&] { Restate("1.0.0", Statement("1.0.0"), dir_.Join("other.pem")); }, 1, "is not signed by the key"},
      {rollout({"--version", "1.0.0", "--now"}),
       [&] {
         std::string text = Metadata();
         text.replace(text.find("https://agents.example/"), 23, "https://elsewhere.example/");
         ASSERT_TRUE(WriteWholeFile(tree_ + "/" + kMetadataPath, text));
       },
       1, "is not the one the publisher signed"},
      // The served document is the version's: the kept copy is not needed.
      {rollout({"--version", "1.0.0", "--now"}),
       [&] { std::filesystem::remove(Release("1.0.0") + ".metadata.json"); }, 0, ""},
      {{"halt"}, {}, 2, "--out is required"},
      {{"halt", "--out", tree_, "--key", key_}, {}, 2, "unknown option --key"},
      {{"halt", "--out", tree_}, [&] { std::filesystem::remove(tree_ + "/" + kMetadataPath); }, 1,
       "the metadata document " + tree_ + "/" + kMetadataPath + " cannot be read"},
  };
  ASSERT_TRUE(Keygen(dir_.Join("other.pem")));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    std::filesystem::remove_all(tree_);
    ASSERT_TRUE(Run("1.0.0", Binary("one")));
    if (c.change) c.change();
    const auto before = Tree();
    const Ran ran = Tool(c.args);
    EXPECT_EQ(ran.status, c.status) << ran.err;
    if (c.status == 0) continue;
    EXPECT_TRUE(ran.err.starts_with("korvex-release: ")) << ran.err;
    EXPECT_EQ(std::ranges::count(ran.err, '\n'), 1) << ran.err;
    EXPECT_NE(ran.err.find(c.error), std::string::npos) << ran.err;
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(Tree(), before);
  }
}

// A version published before each kept its metadata: halt will not guess
// what named it.
TEST_F(StageTest, HaltRefusesAVersionBelowWithoutItsKeptMetadata) {
  ASSERT_TRUE(Run("1.0.0", Binary("one")));
  ASSERT_TRUE(Run("1.1.0", Binary("two")));
  std::filesystem::remove(Release("1.0.0") + ".metadata.json");
  const std::string served = Metadata();
  const Ran ran = Tool({"halt", "--out", tree_});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "korvex-release: version 1.0.0 keeps no copy of its metadata document (it was published "
                     "before they were kept): publish it again to go back to it\n");
  EXPECT_EQ(Metadata(), served);
  // Nor will rollout, for a version not served.
  const Ran staged = Rollout("1.0.0", {"--now"});
  EXPECT_EQ(staged.status, 1);
  EXPECT_NE(staged.err.find("version 1.0.0 is not published in"), std::string::npos) << staged.err;
}

TEST(ReleaseToolProgram, ExitsWithTheToolsStatusAndPrintsWhatItMade) {
  TempDir dir;
  const auto run = [&](std::vector<std::string> args) {
    Command command(CommandSetup{.program = testing::BinaryPath("korvex-release"), .args = std::move(args),
                                 .collect_stdout = true, .stderr_path = dir.Join("stderr")});
    auto status = RunCommand(command);
    EXPECT_TRUE(status) << status.error().message();
    return std::pair{status.value_or(-1), command.output()};
  };
  const auto [made, public_key] = run({"keygen", "--key", dir.Join("k.pem")});
  EXPECT_EQ(made, 0);
  ASSERT_TRUE(public_key.ends_with("\n"));
  EXPECT_EQ(PublicKeyOf(dir.Join("k.pem")), public_key.substr(0, public_key.size() - 1));
  EXPECT_EQ(ReadWholeFile(dir.Join("stderr")), "");

  EXPECT_EQ(run({"keygen", "--key", dir.Join("k.pem")}).first, 1);
  EXPECT_EQ(ReadWholeFile(dir.Join("stderr")),
            "korvex-release: " + dir.Join("k.pem") + " exists already; it is never overwritten\n");
  EXPECT_EQ(run({"publish"}).first, 2);
  EXPECT_EQ(run({"--help"}), std::pair(0, UsageText()));
}

}  // namespace
}  // namespace korvex::release_tool
