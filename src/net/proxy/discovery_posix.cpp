#include "net/proxy/discovery.h"

namespace korvex::api::proxy {

// Linux has no system proxy settings to ask beyond the file and the
// environment.
std::shared_ptr<SystemProvider> NewProvider() { return std::make_shared<fileEnvProvider>(); }

}  // namespace korvex::api::proxy
