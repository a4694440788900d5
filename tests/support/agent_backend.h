// The test backend's answers for one agent version, and a byte-exact
// picture of a directory tree, for the tests that drive whole passes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "release/statement.h"
#include "support/http_test_server.h"

namespace korvex::testing {

inline constexpr char kMetadataPath[] = "/api/v1/infrastructure/internal/korvex-service/download";
inline constexpr char kAgentRoute[] = "/bin/ko-service.exe";
inline constexpr char kDigestRoute[] = "/bin/ko-service.exe.sha256";
inline constexpr char kStatementRoute[] = "/bin/ko-service.exe.release.json";
inline constexpr char kStatementSignatureRoute[] = "/bin/ko-service.exe.release.json.sig";

// What the publisher states of the bytes as `version` of the agent, under
// the route's last segment as its file name.
[[nodiscard]] release::Statement StatementOf(std::string_view bytes, std::string_view version,
                                             std::string_view route);

// The statement's bytes beside the route, with the signature (none: 404).
void ServeStatement(HttpTestServer& backend, std::string_view route, const std::string& bytes,
                    const std::optional<std::string>& signature);

// The binary at the route as a publisher releases it (PublisherSigned) as
// `version`, with its digest at route + ".sha256" and its statement signed
// by the build's test key beside it. Gives the bytes served.
enum class Authenticode { kSign, kAsIs };
std::string ServeRelease(HttpTestServer& backend, std::string_view route, const std::string& binary,
                         std::string_view version, Authenticode authenticode = Authenticode::kSign);

// The metadata of the agent, the fake agent's executable with the settings
// baked in as its binary (a "version" among them overrides the offered one)
// and the binary's digest and signed statement as routes of the backend.
// Gives the binary served.
std::string OfferAgent(HttpTestServer& backend, std::string_view version,
                       std::vector<std::pair<std::string, std::string>> baked = {});

// The metadata record OfferAgent serves.
[[nodiscard]] std::string AgentMetadata(const HttpTestServer& backend, std::string_view version);

// Every entry under the directory by its relative path ("/" separated):
// a file's bytes, or "<dir>" for a directory.
using Tree = std::map<std::string, std::string>;
[[nodiscard]] Tree Snapshot(const std::string& dir);

}  // namespace korvex::testing
