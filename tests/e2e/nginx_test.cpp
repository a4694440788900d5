// The nginx fixture itself: it serves the files a test writes with the
// configuration the test gives, to the product's own client, and reports a
// configuration it refuses in nginx's own words.
#include "support/nginx.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/client.h"
#include "base/utf8_path.h"
#include "support/temp_dir.h"
#include "support/tinyproxy.h"

namespace korvex::testing {
namespace {

using namespace std::chrono_literals;

TEST(NginxFixture, ServesTheTestsFilesWithItsConfiguration) {
  if (!Nginx::Available()) GTEST_SKIP() << "the host's programs cannot be run here";
  TempDir root;
  const std::string folder = root.Join("api/v1/infrastructure/internal/korvex-service");
  std::filesystem::create_directories(PathFromUtf8(folder));
  ASSERT_TRUE(WriteWholeFile(folder + "/download", R"({"Version": "3.1.4", "Filename": "ko-service.exe"})"));
  auto host_root = host::HostPath(root.path());
  ASSERT_TRUE(host_root) << host_root.error().message();
  auto server = Nginx::Start("root " + *host_root + ";\n    default_type application/json;");
  ASSERT_TRUE(server) << server.error().message();

  auto client = backend::BackendClient::Create((*server)->url("/"), {.attempt_limit = 10s});
  ASSERT_TRUE(client);
  auto metadata = (*client)->GetComponentMetadata("korvex-service");
  ASSERT_TRUE(metadata) << metadata.error().message() << "\n" << (*server)->ErrorLog();
  EXPECT_EQ(metadata->version, "3.1.4");
  EXPECT_EQ(metadata->filename, "ko-service.exe");
  auto missing = (*client)->GetComponentMetadata("another");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("Status: 404 Not Found"), std::string::npos) << missing.error().message();
  EXPECT_NE((*server)->AccessLog().find("GET /api/v1/infrastructure/internal/korvex-service/download HTTP/1.1\" 200"),
            std::string::npos)
      << (*server)->AccessLog();
}

TEST(NginxFixture, AConfigurationNginxRefusesIsAnErrorInItsOwnWords) {
  if (!Nginx::Available()) GTEST_SKIP() << "the host's programs cannot be run here";
  const auto started = std::chrono::steady_clock::now();
  auto server = Nginx::Start("no_such_directive on;");
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().message().find("unknown directive \"no_such_directive\""), std::string::npos)
      << server.error().message();
  // Told at once, not after the wait for the port.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace korvex::testing
