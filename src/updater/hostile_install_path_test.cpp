// The installer's "InstallPath" in odd forms, on both builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/path.h"
#include "base/utf8_path.h"
#include "support/agent_backend.h"
#include "support/digest.h"
#include "support/fake_agent.h"
#include "support/http_test_server.h"
#include "support/links.h"
#include "support/log_sink.h"
#include "support/registry_sandbox.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "updater/pauses.h"
#include "updater/update_pass.h"

namespace korvex::updater {
namespace {

using namespace std::chrono_literals;
using korvex::testing::FakeAgent;
using korvex::testing::HttpResponse;
using korvex::testing::HttpTestServer;
using korvex::testing::LogSink;
using korvex::testing::RegistrySandbox;
using korvex::testing::ScopedEnv;
using korvex::testing::TempDir;
using korvex::testing::WriteWholeFile;

constexpr char kMetadataPath[] = "/api/v1/infrastructure/internal/korvex-service/download";

// Windows keeps a directory busy for a moment after the agent's last
// command in it ended; a bounded wait, not a timing check.
bool RemoveWhenFree(const std::string& dir) {
  std::error_code failed;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::remove_all(PathFromUtf8(dir), failed);
    if (!failed) return true;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "cannot remove " << dir << ": " << failed.message();
  return false;
}

// The installer's "InstallPath" in odd but meaningful forms: a whole pass
// installs the agent into the directory it names, and nowhere else.
TEST(HostileInstallPath, OddFormsOfTheSameDirectory) {
  ScopedEnv no_proxy(ScopedEnv::NoProxy());
  TempDir outer;
  const char sep = outer.path().find('\\') != std::string::npos ? '\\' : '/';
  auto other_separators = [](std::string text) {
    for (char& c : text) c = c == '\\' ? '/' : c;
    return text;
  };
  struct Case {
    const char* name;
    std::string dir;     // the directory as the file system knows it
    std::string stored;  // the registry's text for it
  };
  const std::string plain = outer.Join("plain");
  const std::string unicode = outer.Join("Korv\xC3\xA9x \xE2\x98\x83 \xE4\xB8\xAD");
  // Deep, but within what Windows starts a program from (MAX_PATH), the
  // staged release's "korvex-service-updater.staging\\ko.exe.partial" too.
  const std::size_t depth = sep == '\\' ? 74 : 120;
  const std::string deep = outer.Join(std::string(depth, 'd')) + sep + std::string(depth, 'e');
  const std::vector<Case> cases = {
      {"trailing separators", plain, plain + sep + sep},
      {"forward slashes", plain, other_separators(plain)},
      {"dot-dot components", plain, outer.path() + sep + "x" + sep + ".." + sep + "." + sep + "plain"},
      {"repeated separators", plain, outer.path() + sep + sep + sep + "plain"},
      {"non-ASCII", unicode, unicode},
      {"long", deep, deep},
  };
  // POSIX resolves "x/.." through x itself.
  ASSERT_TRUE(MakeDirectories(outer.Join("x")).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(RemoveWhenFree(c.dir));
    ASSERT_TRUE(MakeDirectories(c.dir).has_value());
    RegistrySandbox registry;
    ASSERT_TRUE(registry.SeedInstallPath(c.stored));
    HttpTestServer server;
    const std::string binary = FakeAgent::BinaryWith({{"version", "1.0.0"}});
    server.Handle("GET", kMetadataPath,
                  HttpResponse::Json(R"({"Download_url_v2":")" + server.url("/bin/ko.exe") +
                                     R"(","Filename":"ko.exe","Version":"1.0.0","Config_name":"config.json",)"
                                     R"("Config":{"api_url":"x"}})"));
    const std::string served = korvex::testing::ServeRelease(server, "/bin/ko.exe", binary, "1.0.0");
    ASSERT_TRUE(WriteWholeFile(JoinPath({c.dir, "korvex-service-updater.json"}),
                               R"({"api_url":")" + server.url("/") + R"("})"));
    UpdatePass updater(c.stored, [](std::chrono::milliseconds, std::stop_token) { return true; });
    ASSERT_TRUE(updater.Prepare());
    LogSink log;
    updater.Run();
    const auto lines = log.Lines();
    EXPECT_TRUE(std::ranges::find(lines, "INFO successfully installed ko.exe in version 1.0.0") != lines.end())
        << ::testing::PrintToString(lines);
    EXPECT_EQ(korvex::testing::ReadWholeFile(JoinPath({c.dir, "ko.exe"})), served);
    EXPECT_TRUE(korvex::testing::ReadWholeFile(JoinPath({c.dir, "config.json"})).has_value());
  }
  // Nothing landed beside the directories named.
  std::vector<std::string> top;
  for (const auto& entry : std::filesystem::directory_iterator(PathFromUtf8(outer.path()))) {
    top.push_back(Utf8FromPath(entry.path().filename()));
  }
  std::ranges::sort(top);
  std::vector<std::string> want = {"Korv\xC3\xA9x \xE2\x98\x83 \xE4\xB8\xAD", std::string(depth, 'd'), "plain", "x"};
  std::ranges::sort(want);
  EXPECT_EQ(top, want);
}

// An "InstallPath" reached through a link: one another user owns could lead
// the service elsewhere once checked, so the pass runs nothing, not even the
// installed agent's -version, and says why; one the system's accounts own
// (as /var/run -> /run) leads the pass to its directory as any path would.
// Under Wine, which cannot show a link's owner, both are refused.
TEST(HostileInstallPath, ALinkOnTheWayIsTrustedOnlyWhenTheSystemOwnsIt) {
  using korvex::testing::LinkOwner;
  ScopedEnv no_proxy(ScopedEnv::NoProxy());
  for (const LinkOwner owner : {LinkOwner::kSystem, LinkOwner::kOtherUser}) {
    SCOPED_TRACE(owner == LinkOwner::kSystem ? "the system's" : "another user's");
    if (auto why = korvex::testing::WhyNoLinks(owner); !why.empty()) GTEST_SKIP() << why;
    TempDir outer;
    const std::string real = JoinPath({outer.Join("real"), "Korvex"});
    ASSERT_TRUE(MakeDirectories(real));
    const std::string link = outer.Join("link");
    const korvex::testing::ScopedLink made(outer.Join("real"), link, owner);
    ASSERT_TRUE(made.Made());
    const std::string dir = JoinPath({link, "Korvex"});
    RegistrySandbox registry;
    ASSERT_TRUE(registry.SeedInstallPath(dir));
    FakeAgent agent(real, "ko.exe");
    agent.SetState("installed", "1");
    agent.SetState("running", "1");
    HttpTestServer server;
    server.Handle("GET", kMetadataPath,
                  HttpResponse::Json(R"({"Download_url_v2":")" + server.url("/bin/ko.exe") +
                                     R"(","Filename":"ko.exe","Version":"1.0.0","Config_name":"config.json",)"
                                     R"("Config":{"api_url":"x"}})"));
    korvex::testing::ServeRelease(server, "/bin/ko.exe", FakeAgent::BinaryWith({{"version", "1.0.0"}}), "1.0.0");
    ASSERT_TRUE(WriteWholeFile(JoinPath({real, "korvex-service-updater.json"}),
                               R"({"api_url":")" + server.url("/") + R"("})"));
    UpdatePass updater(dir, [](std::chrono::milliseconds, std::stop_token) { return true; });
    ASSERT_TRUE(updater.Prepare());
    agent.ClearJournal();
    LogSink log;
    updater.Run();
    const auto lines = log.Lines();
    if (owner == LinkOwner::kSystem && korvex::testing::LinksShowTheirOwner()) {
      EXPECT_FALSE(agent.Journal().empty());
      EXPECT_FALSE(std::ranges::any_of(lines, [](const std::string& line) { return line.find("nothing is run") != std::string::npos; }))
          << ::testing::PrintToString(lines);
    } else {
      EXPECT_EQ(agent.Journal(), std::vector<std::string>{});
      const std::string refused = "ERRO nothing is run from " + dir + ": " + korvex::testing::RefusalOfOthersLink(link);
      EXPECT_TRUE(std::ranges::find(lines, refused) != lines.end()) << ::testing::PrintToString(lines);
    }
  }
}

}  // namespace
}  // namespace korvex::updater
