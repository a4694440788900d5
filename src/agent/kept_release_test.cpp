// A release fetched and verified while the host waits is kept, and the
// pass that may update uses it without a second transfer, after the same
// checks a download gets; a kept release that fails one, or belongs to
// another release, is removed and the binary fetched as usual.
#include "agent/kept_release.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include "agent/release_fetch.h"
#include "agent/version_probe.h"
#include "backend/download.h"
#include "base/file_io.h"
#include "base/json_decode.h"
#include "base/utf8_path.h"
#include "install/staging_dir.h"
#include "support/agent_backend.h"
#include "support/digest.h"
#include "support/fake_agent.h"
#include "support/http_test_server.h"
#include "support/links.h"
#include "support/log_sink.h"
#include "support/temp_dir.h"
#include "updater/release_trust.h"

namespace korvex::agent {
namespace {

using namespace std::chrono_literals;
namespace t = korvex::testing;

constexpr char kName[] = "ko-service.exe";

// One host and its backend, trusting what the build trusts (its test
// publisher keys and, on Windows, its pinned publisher).
class KeptReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = backend::BackendClient::Create(server_.url("/"), backend::ClientSettings{.attempt_limit = 5s});
    ASSERT_TRUE(client.has_value());
    client_ = std::move(*client);
  }

  // The fake agent of `version` served as that release at `route`.
  std::string Serve(const std::string& version, const std::string& route = t::kAgentRoute) {
    return t::ServeRelease(server_, route, t::FakeAgent::BinaryWith({{"version", version}}), version);
  }

  [[nodiscard]] AgentRelease Release(const std::string& version, const std::string& route = t::kAgentRoute) const {
    auto release = AgentRelease::Make(
        {.download_url_v2 = server_.url(route), .filename = kName, .version = version}, dir_.path());
    EXPECT_TRUE(release.has_value()) << release.error().message();
    return std::move(*release);
  }

  // As the pass fetches: this pass's statement first, then the binary.
  FetchedBinary Fetch(const AgentRelease& release, const std::stop_token& stop = {}) {
    auto statement = backend::FetchStatement(*client_, verifier_, release.metadata().download_url_v2,
                                             {.version = release.version(), .file = kName});
    EXPECT_TRUE(statement.has_value()) << statement.error().message();
    return FetchBinary(*client_, verifier_, release, statement.value_or(std::nullopt), stop);
  }

  void FetchAndKeep(const AgentRelease& release) {
    FetchedBinary fetched = Fetch(release);
    ASSERT_TRUE(fetched.binary.has_value()) << fetched.binary.error().message();
    const Status kept = KeepAhead(release, std::move(*fetched.binary), fetched.admission);
    ASSERT_TRUE(kept.has_value()) << kept.error().message();
  }

  // Requests for binaries so far, the small files left out.
  [[nodiscard]] std::size_t BinaryRequests() const {
    const auto requests = server_.requests();
    return static_cast<std::size_t>(std::ranges::count_if(
        requests, [](const t::HttpRequest& r) { return r.path.ends_with(".exe"); }));
  }

  // The kept folder, a binary by its SHA-256; without the fake agent's
  // journal, which its -version writes beside it.
  [[nodiscard]] t::Tree Kept() const {
    t::Tree tree = t::Snapshot(install::KeptDirOf(dir_.path()));
    std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with("fake-agent"); });
    for (auto& [name, content] : tree) {
      if (name.ends_with(".exe")) content = t::Sha256Hex(content);
    }
    return tree;
  }

  t::TempDir dir_;
  t::HttpTestServer server_;
  std::unique_ptr<backend::BackendClient> client_;
  backend::ReleaseVerifier verifier_{updater::BuiltInReleaseTrust()};
};

TEST_F(KeptReleaseTest, AKeptReleaseIsUsedWithoutItsTransferAndCommitsAsADownloadedOne) {
  const std::string served = Serve("2.0.0");
  const AgentRelease release = Release("2.0.0");
  FetchAndKeep(release);
  const std::string kept = KeptBinaryPath(release);
  const t::Tree tree = Kept();
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree.at(kName), t::Sha256Hex(served));
  const json::Value record = json::Value::parse(tree.at(std::string(kName) + ".kept.json"));
  EXPECT_EQ(record, (json::Value{{"url", server_.url(t::kAgentRoute)},
                                 {"version", "2.0.0"},
                                 {"size", served.size()},
                                 {"sha256", t::Sha256Hex(served)},
                                 {"digest_text", t::Sha256Hex(served) + "\n"}}));
  // The next pass clears the staging folder first.
  ASSERT_TRUE(install::ClearStagingDir(dir_.path()));
  EXPECT_EQ(Kept(), tree);

  const std::size_t asked = BinaryRequests();
  const std::size_t all_asked = server_.requests().size();
  t::LogSink log;
  FetchedBinary fetched = Fetch(release);
  ASSERT_TRUE(fetched.binary.has_value()) << fetched.binary.error().message();
  EXPECT_TRUE(fetched.failures.empty());
  EXPECT_EQ(BinaryRequests(), asked) << "the kept binary is fetched again";
  for (std::size_t i = all_asked; i < server_.requests().size(); ++i) {
    EXPECT_TRUE(server_.requests()[i].path.find(".release.json") != std::string::npos)
        << "only this pass's statement is asked: " << server_.requests()[i].path;
  }
  const auto lines = log.Lines();
  EXPECT_NE(std::ranges::find(lines, "INFO Using the release downloaded ahead: " + kept), lines.end());
  for (const auto& line : lines) {
    EXPECT_FALSE(line.starts_with("INFO Downloading") || line.starts_with("WARN")) << line;
  }
  EXPECT_EQ(fetched.admission.written.size, served.size());
  EXPECT_EQ(Kept(), (t::Tree{{kName, t::Sha256Hex(served)}})) << "taken: its record goes, its binary is the caller's";

  ASSERT_TRUE(fetched.binary->Commit());
  EXPECT_EQ(ReadWholeFile(release.exec_path()), served);
  EXPECT_EQ(Kept(), t::Tree{});
  EXPECT_EQ(ProbeInstalledVersion(release.exec_path()).value_or("<failed>"), "2.0.0");
}

// Each refusal of a kept release costs one warning entry and the binary's
// transfer, in the same call: what is handed back is the download.
TEST_F(KeptReleaseTest, AKeptReleaseThatFailsACheckIsRemovedAndTheBinaryDownloaded) {
  const AgentRelease release = Release("2.0.0");
  const std::string kept = KeptBinaryPath(release);
  const std::string record = kept + ".kept.json";
  std::string served;
  const struct {
    const char* what;
    std::function<void()> after_keeping;
    std::string warning;  // the start of the one warning entry
  } kCases[] = {
      {"its bytes changed on the disk",
       [&] {
         std::string bytes = ReadWholeFile(kept).value_or("");
         bytes.back() ^= 1;
         ASSERT_TRUE(t::WriteWholeFile(kept, bytes));
       },
       "WARN the release downloaded ahead is refused and removed: " + kept + " is not the binary that was verified"},
      {"its record cut short",
       [&] {
         const std::string bytes = ReadWholeFile(record).value_or("");
         ASSERT_TRUE(t::WriteWholeFile(record, bytes.substr(0, bytes.size() / 2)));
       },
       "WARN the release downloaded ahead is removed: its record " + record + " cannot be read: unexpected EOF"},
      {"its record gone", [&] { ASSERT_TRUE(RemoveFile(record)); },
       "WARN the release downloaded ahead is removed: " + kept + " has no record"},
      {"its binary gone", [&] { ASSERT_TRUE(RemoveFile(kept)); },
       "WARN the release downloaded ahead is refused and removed: error reading " + kept},
      // The publisher released the version again, with other bytes: this
      // pass's statement judges the kept one.
      {"this pass's statement states other bytes",
       [&] {
         served = t::ServeRelease(server_, t::kAgentRoute,
                                  t::FakeAgent::BinaryWith({{"version", "2.0.0"}, {"status_output", "again"}}),
                                  "2.0.0");
       },
       "WARN the release downloaded ahead is refused and removed: error with the release statement"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    served = Serve("2.0.0");
    FetchAndKeep(release);
    c.after_keeping();
    const std::size_t asked = BinaryRequests();
    t::LogSink log;
    FetchedBinary fetched = Fetch(release);
    ASSERT_TRUE(fetched.binary.has_value()) << fetched.binary.error().message();
    EXPECT_EQ(BinaryRequests(), asked + 1);
    std::vector<std::string> warnings;
    for (const auto& line : log.Lines()) {
      if (!line.starts_with("INFO ")) warnings.push_back(line);
    }
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
    EXPECT_EQ(Kept(), t::Tree{});
    ASSERT_TRUE(fetched.binary->Commit());
    EXPECT_EQ(ReadWholeFile(release.exec_path()), served);
  }
}

// Without publisher keys the digest alone vouches for the bytes: the kept
// binary's own -version still must be the target's.
TEST_F(KeptReleaseTest, AKeptBinaryReportingAnotherVersionIsRemovedAndTheBinaryDownloaded) {
  verifier_ = backend::ReleaseVerifier();
  const std::string served = Serve("2.0.0");
  const AgentRelease release = Release("2.0.0");
  const std::string mislabelled = t::FakeAgent::BinaryWith({{"version", "3.0.0"}});
  ASSERT_TRUE(MakeDirectories(release.StagingDir()));
  auto staged = StagedFile::Create(release.exec_path(), release.StagingDir());
  ASSERT_TRUE(staged.has_value());
  ASSERT_TRUE(staged->Write(mislabelled));
  ASSERT_TRUE(KeepAhead(release, std::move(*staged),
                        {.url = release.metadata().download_url_v2,
                         .written = {.size = mislabelled.size(), .digest = t::Sha256Of(mislabelled)},
                         .digest_text = t::Sha256Hex(mislabelled)}));

  t::LogSink log;
  FetchedBinary fetched = Fetch(release);
  ASSERT_TRUE(fetched.binary.has_value()) << fetched.binary.error().message();
  EXPECT_EQ(BinaryRequests(), 1u);
  std::vector<std::string> warnings;
  for (const auto& line : log.Lines()) {
    if (!line.starts_with("INFO ")) warnings.push_back(line);
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"WARN the release downloaded ahead is refused and removed: the "
                                               "downloaded korvex-service reports version \"3.0.0\", not \"2.0.0\""});
  EXPECT_EQ(Kept(), t::Tree{});
  ASSERT_TRUE(fetched.binary->Commit());
  EXPECT_EQ(ReadWholeFile(release.exec_path()), served);
}

// A stop is no verdict on the release: it stays kept for the next pass,
// which uses it.
TEST_F(KeptReleaseTest, AStopInTheKeptBinarysVersionLeavesItKept) {
  Serve("2.0.0");
  const AgentRelease release = Release("2.0.0");
  FetchAndKeep(release);
  const t::Tree tree = Kept();
  std::stop_source stopping;
  stopping.request_stop();
  FetchedBinary stopped = Fetch(release, stopping.get_token());
  ASSERT_FALSE(stopped.binary.has_value());
  ASSERT_EQ(stopped.failures.size(), 1u);
  EXPECT_TRUE(stopped.failures[0].IsCancelled()) << stopped.failures[0].message();
  EXPECT_EQ(Kept(), tree);

  FetchedBinary fetched = Fetch(release);
  ASSERT_TRUE(fetched.binary.has_value()) << fetched.binary.error().message();
  EXPECT_EQ(BinaryRequests(), 1u) << "fetched once, when it was kept";
}

// Only one release is kept: fetching another removes it, whichever way the
// target moved, and keeping that one leaves it alone in the folder.
TEST_F(KeptReleaseTest, AReleaseKeptForAnotherVersionOrAddressIsRemovedWhenAnotherIsFetched) {
  const struct {
    const char* what;
    const char* kept_version;
    const char* kept_route;
    const char* version;
    const char* route;
  } kCases[] = {
      {"a newer target", "2.0.0", t::kAgentRoute, "3.0.0", t::kAgentRoute},
      {"an older target", "3.0.0", t::kAgentRoute, "2.0.0", t::kAgentRoute},
      {"the version at another address", "2.0.0", t::kAgentRoute, "2.0.0", "/mirror/ko-service.exe"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Serve(c.kept_version, c.kept_route);
    FetchAndKeep(Release(c.kept_version, c.kept_route));
    const std::string served = Serve(c.version, c.route);
    const AgentRelease release = Release(c.version, c.route);
    const std::size_t asked = BinaryRequests();
    t::LogSink log;
    FetchedBinary fetched = Fetch(release);
    ASSERT_TRUE(fetched.binary.has_value()) << fetched.binary.error().message();
    EXPECT_EQ(BinaryRequests(), asked + 1);
    const auto lines = log.Lines();
    const std::string removal = "INFO Removing the release downloaded ahead, version \"" +
                                std::string(c.kept_version) + "\" from " + server_.url(c.kept_route) +
                                ": this pass fetches version \"" + c.version + "\" from " + server_.url(c.route);
    EXPECT_NE(std::ranges::find(lines, removal), lines.end());
    for (const auto& line : lines) EXPECT_TRUE(line.starts_with("INFO ")) << line;
    EXPECT_EQ(Kept(), t::Tree{});

    ASSERT_TRUE(KeepAhead(release, std::move(*fetched.binary), fetched.admission));
    const t::Tree tree = Kept();
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree.at(kName), t::Sha256Hex(served));
    EXPECT_NE(tree.at(std::string(kName) + ".kept.json").find("\"version\":\"" + std::string(c.version) + "\""),
              std::string::npos);
  }
}

// A link in the kept folder's place leads elsewhere: nothing there is used,
// removed or written, and the binary is downloaded.
TEST_F(KeptReleaseTest, AKeptFolderThatIsALinkIsNeitherUsedNorWritten) {
  if (const std::string why = t::WhyNoLinks(t::LinkOwner::kSystem); !why.empty()) GTEST_SKIP() << why;
  Serve("2.0.0");
  const AgentRelease release = Release("2.0.0");
  FetchAndKeep(release);
  const std::string elsewhere = dir_.Join("elsewhere");
  std::error_code moved;
  std::filesystem::rename(PathFromUtf8(install::KeptDirOf(dir_.path())), PathFromUtf8(elsewhere), moved);
  ASSERT_FALSE(moved) << moved.message();
  const t::Tree before = t::Snapshot(elsewhere);
  const t::ScopedLink link(elsewhere, install::KeptDirOf(dir_.path()), t::LinkOwner::kSystem);
  ASSERT_TRUE(link.Made());

  t::LogSink log;
  FetchedBinary fetched = Fetch(release);
  ASSERT_TRUE(fetched.binary.has_value()) << fetched.binary.error().message();
  EXPECT_EQ(BinaryRequests(), 2u);
  const auto lines = log.Lines();
  EXPECT_NE(std::ranges::find(lines, "WARN " + install::KeptDirOf(dir_.path()) +
                                         " is a link, not the updater's own folder: nothing in it is used"),
            lines.end());
  const Status kept = KeepAhead(release, std::move(*fetched.binary), fetched.admission);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().message(), "error keeping the release downloaded ahead: " +
                                        install::KeptDirOf(dir_.path()) +
                                        " is a link, not the updater's own folder");
  EXPECT_EQ(t::Snapshot(elsewhere), before);
}

}  // namespace
}  // namespace korvex::agent
