#include "pkg/api/proxy/provider.h"

namespace korvex::api::proxy {

// For now the file and the environment alone. The Windows discovery
// (WinHTTP: automatic detection, the auto-configuration script, the user's
// settings, the default configuration) replaces this with its own provider
// behind the same NewProvider, asking the file and the environment first.
std::shared_ptr<SystemProvider> NewProvider() { return std::make_shared<fileEnvProvider>(); }

}  // namespace korvex::api::proxy
