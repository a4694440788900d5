/*
 * Reads and changes variables through the C library, copying each value out because a later setenv
 * may invalidate getenv's pointer.
 */
#include <cstdlib>
#include <string>

#include "base/environment.h"

namespace korvex {

std::optional<std::string> GetEnv(std::string_view name) {
  // A string_view need not end in a null, so the name is copied first.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void SetEnv(std::string_view name, const std::optional<std::string>& value) {
  const std::string key(name);
  if (value) {
    ::setenv(key.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(key.c_str());
  }
}

}  // namespace korvex
