#include "release_tool/refresh.h"

#include <string_view>
#include <vector>

#include "release/version.h"
#include "backend/metadata.h"
#include "backend/release_verifier.h"
#include "base/file_io.h"
#include "base/path.h"
#include "base/strings.h"
#include "crypto/ecdsa_p256.h"
#include "crypto/ecdsa_p256_signing.h"
#include "crypto/sha256.h"
#include "install/install_dir.h"
#include "release/statement.h"
#include "release_tool/keygen.h"
#include "release_tool/publish.h"
#include "release_tool/signed_statement.h"

namespace korvex::release_tool {
namespace {

// The metadata document Publish writes is a few hundred bytes.
constexpr std::size_t kMaxMetadataBytes = 4 * 1024 * 1024;

Result<crypto::Sha256Digest> DigestOf(std::string_view bytes) {
  auto hash = crypto::Sha256::Create();
  if (!hash) return Fail(hash.error());
  if (auto updated = hash->Update(bytes); !updated) return Fail(updated.error());
  return hash->Finish();
}

// The metadata's release, when it is one of this tree's: its version and
// file name are what a host would accept, and its address ends in their
// place below the releases folder.
Result<backend::ComponentMetadata> ReadRelease(const std::string& metadata_path) {
  auto text = ReadWholeFile(metadata_path, kMaxMetadataBytes);
  if (!text) return Fail(Error::Wrap("the metadata document " + metadata_path + " cannot be read", text.error()));
  auto metadata = backend::DecodeComponentMetadata(*text);
  if (!metadata) return Fail(Error::Wrap("the metadata document " + metadata_path + " does not decode",
                                         metadata.error()));
  const auto refuse = [&](const std::string& why) {
    return Fail("the metadata document " + metadata_path + " " + why);
  };
  if (!release::Version::Parse(metadata->version).valid()) {
    return refuse("names the version " + Quote(metadata->version) + ", not a semantic version");
  }
  if (auto names = install::CheckAgentFileNames(metadata->filename, metadata->config_name); !names) {
    return Fail(Error::Wrap("the metadata document " + metadata_path + " names what hosts refuse", names.error()));
  }
  const std::string place = "/" + std::string(kReleasesPath) + "/" + metadata->version + "/" + metadata->filename;
  if (!metadata->download_url_v2.ends_with(place)) {
    return refuse("names the binary " + Quote(metadata->download_url_v2) + ", not one of this tree");
  }
  return metadata;
}

}  // namespace

Result<Refreshed> Refresh(const RefreshRequest& request) {
  auto key = ReadSigningKey(request.key_path);
  if (!key) return Fail(key.error());
  auto public_key = crypto::P256PublicKeyOfPem(*key);
  if (!public_key) return Fail(public_key.error());
  auto metadata = ReadRelease(JoinPath({request.tree_dir, kMetadataPath}));
  if (!metadata) return Fail(metadata.error());

  const std::string binary = JoinPath({request.tree_dir, kReleasesPath, metadata->version, metadata->filename});
  const std::string statement_path = binary + std::string(release::kStatementSuffix);
  const std::string signature_path = binary + std::string(release::kStatementSignatureSuffix);
  auto bytes = ReadWholeFile(statement_path, release::kMaxStatementBytes);
  if (!bytes) return Fail(Error::Wrap("the release statement " + statement_path + " cannot be read", bytes.error()));
  auto signature = ReadWholeFile(signature_path, backend::kSignatureFileLimit);
  if (!signature) return Fail(Error::Wrap("the signature " + signature_path + " cannot be read", signature.error()));

  // Only what this key signed is signed again: a refresh must never vouch
  // for a statement someone else put into the tree.
  auto digest = DigestOf(*bytes);
  if (!digest) return Fail(digest.error());
  const std::vector<std::string> keys = {*public_key};
  auto verified = crypto::SignedByAnyOf(keys, *digest, *signature);
  if (!verified) return Fail(Error::Wrap("the signature " + signature_path + " is not usable", verified.error()));
  if (!*verified) {
    return Fail("the release statement " + statement_path + " is not signed by the key " + request.key_path +
                "; publish the release again to sign it with this key");
  }
  auto statement = release::DecodeStatement(*bytes);
  if (!statement) return Fail(Error::Wrap(statement_path, statement.error()));
  const auto refuse = [&](const std::string& why) {
    return Fail("the release statement " + statement_path + " " + why);
  };
  if (statement->component != release::kAgentComponent || statement->version != metadata->version ||
      statement->file != metadata->filename) {
    return refuse("describes " + statement->component + " " + statement->version + " " + statement->file +
                  ", not the metadata's " + metadata->version + " " + metadata->filename);
  }
  if (auto config = backend::CheckConfiguration(*statement, metadata->config_name,
                                                backend::EncodeAgentConfig(metadata->config));
      !config) {
    return Fail(Error::Wrap("hosts would refuse the release of " + JoinPath({request.tree_dir, kMetadataPath}),
                            config.error()));
  }

  auto renewed = release::ChangeExpiry(*bytes, request.expires);
  if (!renewed) return Fail(Error::Wrap(statement_path, renewed.error()));
  auto renewed_signature = SignStatement(*key, *renewed);
  if (!renewed_signature) return Fail(renewed_signature.error());
  if (auto written = WriteSignedStatement(binary, *renewed, *renewed_signature); !written) {
    return Fail(written.error());
  }
  return Refreshed{.statement_path = statement_path, .version = metadata->version};
}

}  // namespace korvex::release_tool
