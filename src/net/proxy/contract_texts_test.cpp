#include "net/proxy/contract_texts.h"

#include <gtest/gtest.h>

#include <string_view>

namespace korvex::proxy {
namespace {

// A failure here changes what operators and support scripts find in the
// diagnostics and the log: make it on purpose or not at all.
TEST(DiscoveryContractTexts, PinnedToTheirLiterals) {
  struct Case {
    std::string_view declared;
    std::string_view literal;
  };
  const Case cases[] = {
      {contract::kNotFound, "No proxy found"},
      {contract::kSourceConfigurationFile, "ConfigurationFile"},
      {contract::kSourceEnvironment, "Environment[%s]"},
      {contract::kSourceAutoDetect, "WinHTTP:AutoDetect"},
      {contract::kSourceAutoConfigUrl, "WinHTTP:AutoConfigUrl"},
      {contract::kSourceNamedProxy, "WinHTTP:NamedProxy"},
      {contract::kSourceWinHttpDefault, "WinHTTP:WinHttpDefault"},
      {contract::kQueryAgent, "korvex_updater"},
      {contract::kConfigFileUnreadable, "[proxy.Provider.readConfigFileProxy]: %s\n"},
      {contract::kConfigFileEntrySkipped,
       "[proxy.Provider.readConfigFileProxy]: invalid config file proxy, skipping \"%s\": \"%s\"\n"},
      {contract::kEnvValueUnparsable, "[proxy.Provider.readSystemEnvProxy]: failed to parse \"%s\" value: %s\n"},
      {contract::kEnvBypassChecked, "[proxy.Provider.readSystemEnvProxy]: \"%s\"=\"%s\", targetUrl=%s, bypass=%s"},
      {contract::kConfigFileNotPresent, "proxy configuration file not present: %s"},
      {contract::kConfigFileIsDirectory, "proxy configuration file is a directory: %s"},
      {contract::kConfigFileEmpty, "proxy configuration file empty: %s"},
      {contract::kConfigFileTooLarge, "proxy configuration file too large: %s"},
      {contract::kConfigFileReadFailed, "failed to read proxy configuration file: %s: %s"},
      {contract::kConfigFileDecodeFailed, "failed to unmarshal proxy configuration file: %s: %s"},
      {contract::kUserSettingsFailed, "[proxy.Provider.readWinHttpProxy] Failed to read IE proxy config: %s"},
      {contract::kAutoDetectFailed, "[proxy.Provider.readWinHttpProxy] No proxy discovered via AutoDetect: %s"},
      {contract::kAutoConfigUrlFailed, "[proxy.Provider.readWinHttpProxy] No proxy discovered via AutoConfigUrl, %s: %s"},
      {contract::kDefaultConfigFailed,
       "[proxy.Provider.readWinHttpProxy] Failed to parse WinHttp default proxy info: %s"},
      {contract::kAddressUnparsable, "Failed to parse proxy URL\"%s\""},
      {contract::kCloseHandleFailed, "[proxy.Provider.closeHandle] Failed to close handle \"%s\": %s"},
      {contract::kFreeRecordFailed, "[proxy.Provider.readWinHttp] Failed to free struct \"%s\": %s"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.declared, c.literal);
}

}  // namespace
}  // namespace korvex::proxy
