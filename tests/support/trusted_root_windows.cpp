#include "support/trusted_root_windows.h"

#include "support/temp_dir.h"

namespace korvex::testing {
namespace {

// The registry's own store under the machine's "Root": Wine's "Root" system
// store takes a deletion and reports success without passing it on. Opened
// for each change and closed at once, so that the registry holds the change
// before another process looks.
HCERTSTORE OpenMachineRoot() {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
}

// Deletes every certificate of the store that the find type and value match.
void DeleteAll(HCERTSTORE store, DWORD find_type, const void* value) {
  // Deleting frees the context that was found, so each search starts anew.
  while (PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, find_type, value, nullptr)) {
    if (!CertDeleteCertificateFromStore(found)) break;
  }
}

}  // namespace

Result<std::unique_ptr<TrustedRoot>> TrustedRoot::Add(const std::string& der_path) {
  const auto der = ReadWholeFile(der_path);
  if (!der) return Fail("cannot read " + der_path);
  std::unique_ptr<TrustedRoot> root(new TrustedRoot());
  root->certificate_ = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der->data()),
                                                    static_cast<DWORD>(der->size()));
  if (root->certificate_ == nullptr) {
    return Fail(Error::Wrap("not a certificate: " + der_path, Error::System(GetLastError())));
  }
  HCERTSTORE store = OpenMachineRoot();
  if (store == nullptr) return Fail(Error::Wrap("the machine's root store", Error::System(GetLastError())));
  // Roots of the same name left by a test that was killed go first.
  DeleteAll(store, CERT_FIND_SUBJECT_NAME, &root->certificate_->pCertInfo->Subject);
  const BOOL added =
      CertAddCertificateContextToStore(store, root->certificate_, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  const DWORD error = GetLastError();
  CertCloseStore(store, 0);
  if (!added) return Fail(Error::Wrap("adding the test root", Error::System(error)));
  return root;
}

TrustedRoot::~TrustedRoot() {
  if (HCERTSTORE store = OpenMachineRoot()) {
    DeleteAll(store, CERT_FIND_EXISTING, certificate_);
    CertCloseStore(store, 0);
  }
  CertFreeCertificateContext(certificate_);
}

}  // namespace korvex::testing
