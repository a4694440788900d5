#include "support/agent_backend.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/utf8_path.h"
#include "support/digest.h"
#include "support/fake_agent.h"
#include "support/release_signing.h"
#include "support/temp_dir.h"

namespace korvex::testing {
namespace fs = std::filesystem;

// The version goes into the JSON text unescaped, so it must hold no quotes or backslashes.
std::string AgentMetadata(const HttpTestServer& backend, std::string_view version) {
  return R"({"Download_url_v2":")" + backend.url(kAgentRoute) + R"(","Filename":"ko-service.exe","Version":")" +
         std::string(version) + R"(","Config_name":"config.json","Config":{"api_url":"https://api.example"}})";
}

std::string OfferAgent(HttpTestServer& backend, std::string_view version,
                       std::vector<std::pair<std::string, std::string>> baked) {
  // Settings given later win: a baked "version" overrides the offered one.
  baked.insert(baked.begin(), {"version", std::string(version)});
  std::string binary = FakeAgent::BinaryWith(baked);
  backend.Handle("GET", kMetadataPath, HttpResponse::Json(AgentMetadata(backend, version)));
  return ServeRelease(backend, kAgentRoute, binary, version);
}

release::Statement StatementOf(std::string_view bytes, std::string_view version, std::string_view route) {
  const std::size_t slash = route.rfind('/');
  return {.component = std::string(release::kAgentComponent),
          .version = std::string(version),
          .file = std::string(slash == std::string_view::npos ? route : route.substr(slash + 1)),
          .size = bytes.size(),
          .sha256 = Sha256Of(bytes)};
}

void ServeStatement(HttpTestServer& backend, std::string_view route, const std::string& bytes,
                    const std::optional<std::string>& signature) {
  const std::string path(route);
  backend.Handle("GET", path + std::string(release::kStatementSuffix), HttpResponse::Json(bytes));
  backend.Handle("GET", path + std::string(release::kStatementSignatureSuffix),
                 signature ? HttpResponse::Text(200, *signature, "application/octet-stream")
                           : HttpResponse::Text(404, ""));
}

std::string ServeRelease(HttpTestServer& backend, std::string_view route, const std::string& binary,
                         std::string_view version, Authenticode authenticode) {
  const std::string path(route);
  std::string served = authenticode == Authenticode::kSign ? PublisherSigned(binary) : binary;
  backend.Handle("GET", path, HttpResponse::Text(200, served, "application/octet-stream"));
  backend.Handle("GET", path + ".sha256", HttpResponse::Text(200, Sha256Hex(served) + "\n"));
  const std::string statement = release::EncodeStatement(StatementOf(served, version, route));
  ServeStatement(backend, route, statement, ReleaseSigner::BuildKey().Sign(statement));
  return served;
}

Tree Snapshot(const std::string& dir) {
  Tree tree;
  const fs::path root = PathFromUtf8(dir);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string name = Utf8FromPath(it->path().lexically_relative(root));
    // Makes the keys the same on Windows, where relative paths come with backslashes.
    std::ranges::replace(name, '\\', '/');
    tree[name] = it->is_directory() ? "<dir>" : ReadWholeFile(Utf8FromPath(it->path())).value_or("<unreadable>");
  }
  // The loop stops at the first error; this entry sets a partial tree apart from a complete one.
  if (ec) tree["<error>"] = ec.message();
  return tree;
}

}  // namespace korvex::testing
