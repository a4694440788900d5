#include "base/path.h"

namespace korvex {

std::string JoinPath(std::initializer_list<std::string_view> elements) { return WindowsJoin(elements); }

}  // namespace korvex
