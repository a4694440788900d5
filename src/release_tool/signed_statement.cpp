#include "release_tool/signed_statement.h"

#include <utility>

#include "base/staged_file.h"
#include "crypto/ecdsa_p256_signing.h"
#include "crypto/sha256.h"
#include "release/statement.h"

namespace korvex::release_tool {
namespace {

// The bytes under the target's staging name, on the disk, not yet renamed.
Result<StagedFile> Stage(const std::string& path, std::string_view bytes) {
  auto staged = StagedFile::Create(path);
  if (!staged) return Fail(Error::Wrap("cannot write " + path, staged.error()));
  if (auto written = staged->Write(bytes); !written) return Fail(Error::Wrap("cannot write " + path, written.error()));
  if (auto finished = staged->Finish(); !finished) {
    return Fail(Error::Wrap("cannot write " + path, finished.error()));
  }
  return staged;
}

}  // namespace

Result<std::string> SignStatement(const std::string& key_pem, std::string_view statement) {
  auto hash = crypto::Sha256::Create();
  if (!hash) return Fail(Error::Wrap("signing failed", hash.error()));
  if (auto updated = hash->Update(statement); !updated) return Fail(Error::Wrap("signing failed", updated.error()));
  auto digest = hash->Finish();
  if (!digest) return Fail(Error::Wrap("signing failed", digest.error()));
  auto signature = crypto::SignP256Sha256(key_pem, *digest);
  if (!signature) return Fail(Error::Wrap("signing failed", signature.error()));
  return std::move(*signature);
}

Status WriteSignedStatement(const std::string& binary_path, std::string_view statement,
                            std::string_view signature) {
  auto staged_statement = Stage(binary_path + std::string(release::kStatementSuffix), statement);
  if (!staged_statement) return Fail(staged_statement.error());
  auto staged_signature = Stage(binary_path + std::string(release::kStatementSignatureSuffix), signature);
  if (!staged_signature) return Fail(staged_signature.error());
  // Statement first: see the header for why.
  if (auto committed = staged_statement->Commit(); !committed) {
    return Fail(Error::Wrap("cannot write " + staged_statement->target(), committed.error()));
  }
  if (auto committed = staged_signature->Commit(); !committed) {
    return Fail(Error::Wrap("cannot write " + staged_signature->target(), committed.error()));
  }
  return {};
}

}  // namespace korvex::release_tool
