#include "base/process.h"

namespace korvex {
struct Command::Impl {};
Command::Command(CommandSpec spec) : spec_(std::move(spec)) {}
Command::~Command() = default;
Status Command::Start() { return Fail("not implemented"); }
Result<int> Command::Wait() { return Fail("not implemented"); }
Status Command::Kill() { return Fail("not implemented"); }
bool Command::started() const { return false; }
}  // namespace korvex
