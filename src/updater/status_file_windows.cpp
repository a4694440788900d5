#include "updater/status_file.h"

namespace korvex::updater {

Status LetEveryAccountRead(const std::string&) { return {}; }

}  // namespace korvex::updater
