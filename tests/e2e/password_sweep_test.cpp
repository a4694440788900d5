// Every proxy credential the updater can meet, each with its own user name
// and password, and then every byte the real executable wrote searched for
// them: standard output, standard error, and every file under the install
// directory, rotated and compressed logs included (unpacked). Runs: a whole
// pass through a stored proxy (a real tinyproxy) while every discovery
// source also carries credentials; a pass with the stored proxy cleared, so
// that discovery picks the environment's proxy (a second tinyproxy); one
// with a wrong password there; two with addresses written without a scheme,
// one refused by the proxy and one where nothing listens; under Wine one
// more whose proxy comes from
// the user's Internet settings, next to an unreachable auto-configuration
// script whose address carries credentials too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/path.h"
#include "base/process.h"
#include "base/utf8_path.h"
#include "crypto/base64.h"
#include "log/rotating_file.h"
#include "support/agent_backend.h"
#include "support/binary_path.h"
#include "support/gzip.h"
#include "support/http_test_server.h"
#include "support/registry_sandbox.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_socket.h"
#include "support/tinyproxy.h"
#include "support/updater_run.h"
#include "support/user_proxy_settings.h"
#include "support/wait_for.h"

namespace korvex::testing {
namespace {


struct Credential {
  std::string user;
  std::string password;
};

// Accepted by the proxies (tinyproxy takes letters and digits only).
const Credential kStored{"swStoredUsr", "St0redPw1"};
const Credential kHttpsUpper{"swEnvHttpsU", "EnvHttpsUPw2"};
// The rest carry an "@", so that their encoded form differs.
// Never accepted: each names a proxy that is not used, or is refused.
const Credential kHttpsLower{"swEnvHttpsL", "EnvHttpsL@Pw3"};
const Credential kHttp{"swEnvHttpU", "EnvHttp@Pw4"};
const Credential kHttpLower{"swEnvHttpL", "EnvHttpL@Pw5"};
const Credential kAll{"swEnvAllU", "EnvAll@Pw6"};
const Credential kAllLower{"swEnvAllL", "EnvAllL@Pw7"};
const Credential kWrong{"swEnvHttpsU", "Wr0ng@Pw8"};
const Credential kIeNamed{"swIeNamedU", "IeNamed@Pw9"};
const Credential kIeScript{"swIeScriptU", "IeScript@Pw10"};
// Written without a scheme, as Windows and the environment often do.
const Credential kNoScheme{"swNoSchemeU", "NoScheme@Pw11"};
const Credential kRefused{"swRefusedU", "Refused@Pw12"};

std::string PercentEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string UrlWith(const Credential& credential, std::uint16_t port) {
  return "http://" + PercentEncode(credential.user) + ":" + PercentEncode(credential.password) + "@127.0.0.1:" +
         std::to_string(port);
}

std::string HostPortWith(const Credential& credential, std::uint16_t port) {
  return PercentEncode(credential.user) + ":" + PercentEncode(credential.password) + "@127.0.0.1:" +
         std::to_string(port);
}

// Every form in which a credential could leak.
std::vector<std::string> Forms(const Credential& credential) {
  const std::string pair = credential.user + ":" + credential.password;
  return {credential.user,
          credential.password,
          PercentEncode(credential.password),
          crypto::Base64Encode({reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()})};
}

// The file's bytes (at most the last `tail` of them), through the
// library's buffered streams: the logs here reach tens of MiB.
std::string ReadFile(const std::string& path, std::uintmax_t tail = UINTMAX_MAX) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uintmax_t>(in.tellg());
  const std::uintmax_t start = size > tail ? size - tail : 0;
  in.seekg(static_cast<std::streamoff>(start));
  std::string bytes(static_cast<std::size_t>(size - start), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class PasswordSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Tinyproxy::Available()) GTEST_SKIP() << "the host's tinyproxy cannot be run here";
    auto stored = Tinyproxy::Start(kStored.user, kStored.password);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    stored_proxy_ = std::move(*stored);
    auto discovered = Tinyproxy::Start(kHttpsUpper.user, kHttpsUpper.password);
    ASSERT_TRUE(discovered.has_value()) << discovered.error().message();
    env_proxy_ = std::move(*discovered);

    ASSERT_TRUE(registry_.SeedInstallPath(install_.path()));
    ASSERT_TRUE(registry_.SetDword("SOFTWARE\\Korvex", "AutoProxyEnabled", 1));
    ASSERT_TRUE(WriteWholeFile(JoinPath({install_.path(), "korvex-service-updater.json"}),
                               R"({"api_url":")" + backend_.url("/") + R"("})"));
    (void)OfferAgent(backend_, "1.0.0");
  }

  std::string LogPath() const { return JoinPath({install_.path(), "logs", "updater", "log.txt"}); }
  // The log's last 256 KiB: all of it but while it is filled up to rotate.
  std::string Log() const { return ReadFile(LogPath(), 256 * 1024); }

  // Runs the service task until `text` is logged once more than before (at
  // most 90 s) and `also` holds, then ends it. Keeps what it wrote.
  void RunUntilLogged(const std::string& text, const std::function<bool()>& also = [] { return true; }) {
    const std::size_t before = Count(Log(), text);
    const std::string err_path = scratch_.Join("stderr.txt");
    Command updater(CommandSetup{.program = BinaryPath(KORVEX_UPDATER_TARGET),
                                 .collect_stdout = true,
                                 .stderr_path = err_path});
    ASSERT_TRUE(updater.Start().has_value());
    (void)WaitFor([&] { return Count(Log(), text) > before && also(); }, std::chrono::seconds(90));
    (void)updater.Kill();
    (void)updater.Wait();
    written_ += updater.output() + ReadWholeFile(err_path).value_or("");
    EXPECT_GT(Count(Log(), text), before) << "not logged: " << text << "\n" << Log();
  }

  void SetProxyOption(const std::string& value) {
    const UpdaterRun run = RunUpdater({"-proxyURI", value});
    EXPECT_EQ(run.status, 0) << run.err;
    written_ += run.out + run.err;
  }

  std::vector<std::filesystem::path> LogDirEntries(std::string_view suffix) const {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(PathFromUtf8(JoinPath({install_.path(), "logs", "updater"})), ec)) {
      const std::string name = Utf8FromPath(entry.path().filename());
      if (name != "log.txt" && name.ends_with(suffix)) found.push_back(entry.path());
    }
    return found;
  }

  // Every byte of every file under the install directory, compressed files
  // unpacked. Counts the compressed ones.
  std::string AllFiles(int& compressed) const {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(PathFromUtf8(install_.path()))) {
      if (!entry.is_regular_file()) continue;
      std::string bytes = ReadFile(Utf8FromPath(entry.path()));
      if (entry.path().extension() == ".gz") {
        const auto unpacked = Gunzip(bytes);
        EXPECT_TRUE(unpacked.has_value()) << Utf8FromPath(entry.path()) << " is not whole gzip data";
        if (unpacked) {
          ++compressed;
          bytes = *unpacked;
        }
      }
      all += bytes;
    }
    return all;
  }

  ScopedEnv no_proxy_{ScopedEnv::NoProxy()};
  RegistrySandbox registry_;
  TempDir install_;
  TempDir scratch_;
  HttpTestServer backend_;
  std::unique_ptr<Tinyproxy> stored_proxy_;
  std::unique_ptr<Tinyproxy> env_proxy_;
  std::string written_;  // standard output and error of every run
};

TEST_F(PasswordSweep, NoCredentialOfAnyProxySourceIsEverWritten) {
  const std::uint16_t unused = 9;  // discard: never reached
  // Lower case first: where the names are one variable (Windows), the upper
  // case value is the one that stays.
  ScopedEnv discovery({{"https_proxy", UrlWith(kHttpsLower, unused)},
                       {"HTTPS_PROXY", UrlWith(kHttpsUpper, env_proxy_->port())},
                       {"http_proxy", UrlWith(kHttpLower, unused)},
                       {"HTTP_PROXY", UrlWith(kHttp, unused)},
                       {"all_proxy", UrlWith(kAllLower, unused)},
                       {"ALL_PROXY", UrlWith(kAll, unused)},
                       {"NO_PROXY", "irrelevant.example,*.other.example"}});
  UserProxySettings user_settings;
  if (UserProxySettings::Supported()) {
    ASSERT_TRUE(user_settings.Seed(UserProxySettings::kNamedProxy | UserProxySettings::kScript,
                                   UrlWith(kIeNamed, env_proxy_->port()), "",
                                   UrlWith(kIeScript, 1) + "/proxy.pac"));
  }

  // 1. The stored proxy wins over every discovery source.
  SetProxyOption(UrlWith(kStored, stored_proxy_->port()));
  RunUntilLogged("successfully installed ko-service.exe in version 1.0.0");
  ASSERT_EQ(backend_.requests().size(), 5u);  // metadata, statement, its signature, binary, digest
  EXPECT_EQ(Count(env_proxy_->Log(), kMetadataPath), 0u) << "a request bypassed the stored proxy";

  // 2. Stored proxy cleared: discovery picks HTTPS_PROXY. The log is filled
  // up to its limit first, so that this run rotates it and the first run's
  // lines end up compressed.
  {
    std::ofstream log_file(PathFromUtf8(LogPath()), std::ios::binary | std::ios::app);
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(PathFromUtf8(LogPath())));
    log_file << std::string(static_cast<std::size_t>(log::kDefaultMaxLogSize - size - 16), '.');
    ASSERT_TRUE(log_file.flush().good());
  }
  SetProxyOption("");
  // The pass ends with the agent's "-status" after this entry. The updater
  // is ended only once that query is over: under Wine a child caught
  // starting while its parent is terminated can stay behind for good,
  // holding the test's output pipe. A running image cannot be opened for
  // writing, so an openable binary means the query ended.
  RunUntilLogged("korvex-service is up to date with version 1.0.0", [this] {
    const std::string journal = ReadWholeFile(JoinPath({install_.path(), "fake-agent-journal.txt"})).value_or("");
    return LogDirEntries(".txt").empty() && !LogDirEntries(".gz").empty() &&
           journal.find("-status") != std::string::npos &&
           std::ofstream(PathFromUtf8(JoinPath({install_.path(), "ko-service.exe"})), std::ios::binary | std::ios::app)
               .is_open();
  });
  // The metadata, and the target's statement with its signature.
  EXPECT_EQ(backend_.requests().size(), 8u);
  // WinHTTP may ask once without credentials and answer the proxy's 407;
  // the backend still sees the one request.
  EXPECT_GE(Count(env_proxy_->Log(), kMetadataPath), 1u) << env_proxy_->Log();

  // 3. A wrong password on the discovered proxy: the error paths log.
  {
    ScopedEnv wrong({{"HTTPS_PROXY", UrlWith(kWrong, env_proxy_->port())}});
    RunUntilLogged("Status: 40");
  }

  // 4. Scheme-less addresses: one the proxy refuses (wrong credentials),
  // one where nothing listens, so that the transport's own error texts are
  // swept too.
  {
    ScopedEnv wrong({{"HTTPS_PROXY", HostPortWith(kNoScheme, env_proxy_->port())}});
    RunUntilLogged("Status: 40");
  }
  {
    const auto closed = UnusedLoopbackPort();
    ASSERT_TRUE(closed.has_value()) << closed.error().message();
    ScopedEnv refused({{"HTTPS_PROXY", HostPortWith(kRefused, *closed)}});
    RunUntilLogged(std::string(kMetadataPath) + "\": ");
  }

  // 5. Windows: no environment proxy, so the user's Internet settings name
  // it (refused: wrong credentials) after the script fails.
  if (UserProxySettings::Supported()) {
    ScopedEnv none(ScopedEnv::NoProxy());
    RunUntilLogged("Status: 40");
    EXPECT_NE(Log().find("No proxy discovered via AutoConfigUrl"), std::string::npos) << Log();
  }
  EXPECT_EQ(backend_.requests().size(), 8u);

  int compressed = 0;
  const std::string everything = written_ + AllFiles(compressed);
  EXPECT_GE(compressed, 1) << "the log did not rotate";
  EXPECT_NE(everything.find("successfully installed"), std::string::npos) << "the first run's lines are missing";
  for (const Credential& credential :
       {kStored, kHttpsUpper, kHttpsLower, kHttp, kHttpLower, kAll, kAllLower, kWrong, kIeNamed, kIeScript,
        kNoScheme, kRefused}) {
    for (const std::string& form : Forms(credential)) {
      SCOPED_TRACE(form);
      const std::size_t at = everything.find(form);
      if (at != std::string::npos) {
        ADD_FAILURE() << "written: ..." << everything.substr(at - std::min<std::size_t>(at, 200), 400);
      }
    }
  }
}

}  // namespace
}  // namespace korvex::testing
