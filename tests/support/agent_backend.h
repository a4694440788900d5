// The test backend's answers for one agent version, and a byte-exact
// picture of a directory tree, for the tests that drive whole passes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_test_server.h"

namespace korvex::testing {

inline constexpr char kMetadataPath[] = "/api/v1/infrastructure/internal/korvex-service/download";
inline constexpr char kAgentRoute[] = "/bin/ko-service.exe";
inline constexpr char kDigestRoute[] = "/bin/ko-service.exe.sha256";
inline constexpr char kSignatureRoute[] = "/bin/ko-service.exe.sig";

// The binary at the route as a publisher releases it (PublisherSigned),
// with its digest at route + ".sha256" and its signature by the build's test
// key at route + ".sig". Gives the bytes served.
enum class Authenticode { kSign, kAsIs };
std::string ServeRelease(HttpTestServer& backend, std::string_view route, const std::string& binary,
                         Authenticode authenticode = Authenticode::kSign);

// The metadata of the agent, the fake agent's executable with the settings
// baked in as its binary (a "version" among them overrides the offered one)
// and the binary's digest and signature as routes of the backend. Gives the binary served.
std::string OfferAgent(HttpTestServer& backend, std::string_view version,
                       std::vector<std::pair<std::string, std::string>> baked = {});

// The metadata record OfferAgent serves.
[[nodiscard]] std::string AgentMetadata(const HttpTestServer& backend, std::string_view version);

// Every entry under the directory by its relative path ("/" separated):
// a file's bytes, or "<dir>" for a directory.
using Tree = std::map<std::string, std::string>;
[[nodiscard]] Tree Snapshot(const std::string& dir);

}  // namespace korvex::testing
