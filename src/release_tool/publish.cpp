#include "release_tool/publish.h"

#include <array>
#include <nlohmann/json.hpp>
#include <span>

#include "release/version.h"
#include "backend/metadata.h"
#include "base/file_io.h"
#include "base/path.h"
#include "base/staged_file.h"
#include "base/strings.h"
#include "crypto/file_digest.h"
#include "crypto/sha256.h"
#include "install/install_dir.h"
#include "net/url.h"
#include "release/statement.h"
#include "release_tool/keygen.h"
#include "release_tool/signed_statement.h"

namespace korvex::release_tool {
namespace {

// An agent's configuration is a few lines.
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

// The base address without its trailing "/", checked: http or https, a
// host, and nothing the paths below it could not be appended to.
Result<std::string> CheckBaseUrl(const std::string& text) {
  const auto refuse = [&text](const std::string& why) {
    return Fail("the base address " + text + " " + why);
  };
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) return refuse("holds a blank, a control character or a non-ASCII byte");
  }
  auto url = net::Url::Parse(text);
  if (!url) return refuse("does not parse: " + url.error().message());
  const std::string scheme = AsciiLower(url->scheme);
  if (scheme != "http" && scheme != "https") return refuse("is not an http:// or https:// address");
  if (url->host.empty() || !url->opaque.empty()) return refuse("names no host");
  if (!url->query.empty() || url->force_query || !url->fragment.empty() || text.find('#') != std::string::npos) {
    return refuse("has a query or a fragment, which no path can follow");
  }
  std::string base = text;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// The agent's configuration: a JSON object carrying "api_url", the one
// member the updater writes to the hosts.
Result<nlohmann::ordered_json> ReadConfig(const std::string& path) {
  auto text = ReadWholeFile(path, kMaxConfigBytes);
  if (!text) return Fail(Error::Wrap("the agent's configuration " + path + " cannot be read", text.error()));
  auto value = nlohmann::ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) {
    return Fail("the agent's configuration " + path + " is not a JSON object");
  }
  const auto api_url = value.find("api_url");
  if (api_url == value.end() || !api_url->is_string()) {
    return Fail("the agent's configuration " + path + " has no \"api_url\" string, the one member hosts receive");
  }
  return value;
}

Status WriteStaged(const std::string& path, std::string_view bytes) {
  auto staged = StagedFile::Create(path);
  if (!staged) return Fail(Error::Wrap("cannot write " + path, staged.error()));
  if (auto written = staged->Write(bytes); !written) return Fail(Error::Wrap("cannot write " + path, written.error()));
  if (auto committed = staged->Commit(); !committed) {
    return Fail(Error::Wrap("cannot write " + path, committed.error()));
  }
  return {};
}

// Copies the binary under a staging name and checks that the copy is the
// file that was hashed and signed: a source changing meanwhile is refused.
Status CopyBinary(const std::string& from, const std::string& to, const crypto::FileDigest& expected) {
  auto source = File::Open(from, File::Mode::kRead);
  if (!source) return Fail(Error::Wrap("the binary " + from + " cannot be read", source.error()));
  auto staged = StagedFile::Create(to);
  if (!staged) return Fail(Error::Wrap("cannot write " + to, staged.error()));
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    auto n = source->Read(buffer.data(), buffer.size());
    if (!n) return Fail(Error::Wrap("the binary " + from + " cannot be read", n.error()));
    if (*n == 0) break;
    if (auto written = staged->Write({buffer.data(), *n}); !written) {
      return Fail(Error::Wrap("cannot write " + to, written.error()));
    }
  }
  if (auto finished = staged->Finish(); !finished) return Fail(Error::Wrap("cannot write " + to, finished.error()));
  auto copied = crypto::DigestFile(staged->staging());
  if (!copied) return Fail(Error::Wrap("cannot read back " + staged->staging(), copied.error()));
  if (copied->size != expected.size || copied->digest != expected.digest) {
    return Fail("the binary " + from + " changed while it was published");
  }
  if (auto committed = staged->Commit(); !committed) return Fail(Error::Wrap("cannot write " + to, committed.error()));
  return {};
}

// The configuration the hosts will write, as the statement names it: the
// metadata document read back as the updater reads it, and its Config
// encoded as the updater encodes it, so that the hash is over their bytes.
Result<release::StatedConfig> StatedConfigOf(const std::string& document) {
  auto metadata = backend::DecodeComponentMetadata(document);
  if (!metadata) return Fail(Error::Wrap("the metadata document would not decode", metadata.error()));
  const std::string bytes = backend::EncodeAgentConfig(metadata->config);
  auto hash = crypto::Sha256::Create();
  if (!hash) return Fail(hash.error());
  if (auto updated = hash->Update(bytes); !updated) return Fail(updated.error());
  auto digest = hash->Finish();
  if (!digest) return Fail(digest.error());
  return release::StatedConfig{.name = metadata->config_name, .sha256 = *digest};
}

}  // namespace

Result<Published> Publish(const PublishRequest& request) {
  // Everything is checked before the tree is touched.
  if (!release::Version::Parse(request.version).valid()) {
    return Fail("the version " + Quote(request.version) +
                " is not a semantic version such as 1.4.2 or 1.5.0-rc.1 (without a leading v)");
  }
  if (request.rollout &&
      (request.rollout->hours.count() < 0 || request.rollout->hours.count() > release::kMaxRolloutHours)) {
    return Fail("a rollout lasts from 0 to " + std::to_string(release::kMaxRolloutHours) + " hours, not " +
                std::to_string(request.rollout->hours.count()));
  }
  auto base = CheckBaseUrl(request.base_url);
  if (!base) return Fail(base.error());
  auto key = ReadSigningKey(request.key_path);
  if (!key) return Fail(key.error());
  auto digest = crypto::DigestFile(request.binary_path);
  if (!digest) return Fail(Error::Wrap("the binary " + request.binary_path + " cannot be read", digest.error()));
  const std::string name = SplitPath(request.binary_path).second;
  if (request.config_path.empty() != request.config_name.empty()) {
    return Fail("the agent's configuration and its file name go together");
  }
  if (auto names = install::CheckAgentFileNames(name, request.config_name); !names) {
    return Fail(Error::Wrap("the hosts would refuse this release", names.error()));
  }
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  if (!request.config_path.empty()) {
    auto read = ReadConfig(request.config_path);
    if (!read) return Fail(read.error());
    config = std::move(*read);
  }

  const std::string sha256 = crypto::LowerHex(digest->digest);
  const std::string release_dir = JoinPath({request.tree_dir, kReleasesPath, request.version});
  const std::string binary = JoinPath({release_dir, name});
  auto existing = StatPath(binary);
  if (!existing) return Fail(Error::Wrap("cannot look at " + binary, existing.error()));
  if (existing->exists) {
    auto published = crypto::DigestFile(binary);
    if (!published) return Fail(Error::Wrap("cannot read " + binary, published.error()));
    if (published->digest != digest->digest || published->size != digest->size) {
      return Fail("version " + request.version + " is published already with another " + name +
                  " (SHA-256 " + crypto::LowerHex(published->digest) + "); a version's binary never changes");
    }
  }

  Published published{.download_url = *base + "/" + kReleasesPath + "/" + request.version + "/" + name,
                      .metadata_path = JoinPath({request.tree_dir, kMetadataPath}),
                      .sha256 = sha256};
  nlohmann::ordered_json metadata = {
      {"Download_url", published.download_url}, {"Download_url_v2", published.download_url},
      {"Filename", name},                       {"Version", request.version},
      {"Config_name", request.config_name},     {"Config", std::move(config)},
  };
  const std::string document =
      metadata.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::replace) + "\n";

  release::Statement stated{.component = std::string(release::kAgentComponent),
                            .version = request.version,
                            .file = name,
                            .size = digest->size,
                            .sha256 = digest->digest,
                            .expires = request.expires,
                            .rollout = request.rollout};
  if (!request.config_path.empty()) {
    auto config_stated = StatedConfigOf(document);
    if (!config_stated) return Fail(config_stated.error());
    stated.config = std::move(*config_stated);
  }
  const std::string statement = release::EncodeStatement(stated);
  auto statement_signature = SignStatement(*key, statement);
  if (!statement_signature) return Fail(statement_signature.error());

  if (auto made = MakeDirectories(release_dir); !made) {
    return Fail(Error::Wrap("cannot make " + release_dir, made.error()));
  }
  if (!existing->exists) {
    if (auto copied = CopyBinary(request.binary_path, binary, *digest); !copied) return Fail(copied.error());
  }
  if (auto written = WriteStaged(binary + ".sha256", sha256 + "\n"); !written) return Fail(written.error());
  if (auto written = WriteSignedStatement(binary, statement, *statement_signature); !written) {
    return Fail(written.error());
  }

  // The tree's record of what named this version, for halt.
  if (auto written = WriteStaged(binary + std::string(kKeptMetadataSuffix), document); !written) {
    return Fail(written.error());
  }

  if (auto made = MakeDirectories(SplitPath(published.metadata_path).first); !made) {
    return Fail(Error::Wrap("cannot make the metadata's folder", made.error()));
  }
  // Last: only now does any host learn of the release.
  if (auto written = WriteStaged(published.metadata_path, document); !written) return Fail(written.error());
  return published;
}

}  // namespace korvex::release_tool
