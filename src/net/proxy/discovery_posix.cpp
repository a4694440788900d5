#include "net/proxy/discovery.h"

namespace korvex::proxy {

// Linux has no system proxy settings to ask beyond the file and the
// environment.
std::unique_ptr<SystemProvider> MakeSystemProvider() { return std::make_unique<FileEnvProvider>(); }

}  // namespace korvex::proxy
