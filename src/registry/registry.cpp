#include "registry/registry.h"

namespace korvex::registry {

Result<std::string> GetKorvexString(std::string_view valueName, std::uint32_t access) {
  return GetString(kKorvexKey, valueName, access);
}

}  // namespace korvex::registry
