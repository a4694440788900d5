#include "service/service.h"

namespace korvex::service {
Result<std::unique_ptr<Host>> NewHost(Config, Program&) { return Fail("not implemented"); }
bool Interactive() { return true; }
}  // namespace korvex::service
