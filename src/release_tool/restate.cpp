#include "release_tool/restate.h"

#include <string_view>
#include <vector>

#include "backend/release_verifier.h"
#include "base/file_io.h"
#include "crypto/ecdsa_p256.h"
#include "crypto/ecdsa_p256_signing.h"
#include "crypto/sha256.h"
#include "release_tool/keygen.h"
#include "release_tool/signed_statement.h"

namespace korvex::release_tool {
namespace {

Result<crypto::Sha256Digest> DigestOf(std::string_view bytes) {
  auto hash = crypto::Sha256::Create();
  if (!hash) return Fail(hash.error());
  if (auto updated = hash->Update(bytes); !updated) return Fail(updated.error());
  return hash->Finish();
}

}  // namespace

Result<Restated> RestateRelease(const std::string& key_path, const std::string& tree_dir, const TreeRelease& named,
                                const std::function<void(release::Statement&)>& change) {
  auto key = ReadSigningKey(key_path);
  if (!key) return Fail(key.error());
  auto public_key = crypto::P256PublicKeyOfPem(*key);
  if (!public_key) return Fail(public_key.error());
  const backend::ComponentMetadata& metadata = named.metadata;

  const std::string binary = ReleaseFilePath(tree_dir, metadata.version, metadata.filename);
  const std::string statement_path = binary + std::string(release::kStatementSuffix);
  const std::string signature_path = binary + std::string(release::kStatementSignatureSuffix);
  auto bytes = ReadWholeFile(statement_path, release::kMaxStatementBytes);
  if (!bytes) return Fail(Error::Wrap("the release statement " + statement_path + " cannot be read", bytes.error()));
  auto signature = ReadWholeFile(signature_path, backend::kSignatureFileLimit);
  if (!signature) return Fail(Error::Wrap("the signature " + signature_path + " cannot be read", signature.error()));

  // Only what this key signed is signed again: a restatement must never
  // vouch for a statement someone else put into the tree.
  auto digest = DigestOf(*bytes);
  if (!digest) return Fail(digest.error());
  const std::vector<std::string> keys = {*public_key};
  auto verified = crypto::SignedByAnyOf(keys, *digest, *signature);
  if (!verified) return Fail(Error::Wrap("the signature " + signature_path + " is not usable", verified.error()));
  if (!*verified) {
    return Fail("the release statement " + statement_path + " is not signed by the key " + key_path +
                "; publish the release again to sign it with this key");
  }
  auto statement = release::DecodeStatement(*bytes);
  if (!statement) return Fail(Error::Wrap(statement_path, statement.error()));
  if (statement->component != release::kAgentComponent || statement->version != metadata.version ||
      statement->file != metadata.filename) {
    return Fail("the release statement " + statement_path + " describes " + statement->component + " " +
                statement->version + " " + statement->file + ", not the metadata's " + metadata.version + " " +
                metadata.filename);
  }
  if (auto config = backend::CheckConfiguration(*statement, metadata.config_name,
                                                backend::EncodeAgentConfig(metadata.config));
      !config) {
    return Fail(Error::Wrap("hosts would refuse the release of " + named.path, config.error()));
  }

  auto restated = release::Restate(*bytes, change);
  if (!restated) return Fail(Error::Wrap(statement_path, restated.error()));
  auto restated_signature = SignStatement(*key, *restated);
  if (!restated_signature) return Fail(restated_signature.error());
  if (auto written = WriteSignedStatement(binary, *restated, *restated_signature); !written) {
    return Fail(written.error());
  }
  change(*statement);
  return Restated{.statement_path = statement_path, .statement = std::move(*statement)};
}

}  // namespace korvex::release_tool
