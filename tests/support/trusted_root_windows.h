// A test root in the machine's root store (under Wine, the prefix's) for the
// object's life, so that WinHTTP and the chain engine trust what it signed.
// A root left behind by a killed test trusts only a key that went with its
// temporary directory, and the next Add of a root of that name removes it.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace korvex::testing {

class TrustedRoot {
 public:
  // Adds the certificate (a DER file, this process's path).
  [[nodiscard]] static Result<std::unique_ptr<TrustedRoot>> Add(const std::string& der_path);
  // Removes it again.
  ~TrustedRoot();
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;

 private:
  TrustedRoot() = default;
  PCCERT_CONTEXT certificate_ = nullptr;
};

}  // namespace korvex::testing
