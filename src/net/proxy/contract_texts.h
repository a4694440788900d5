// The texts of proxy discovery that operators, support scripts and the
// servers asked rely on: its diagnostics (on the diagnostic stream and in the
// log) with their bracketed tags, the not-found text, the source labels a
// proxy carries into the log, and the agent name WinHTTP sends when it
// fetches an auto-configuration script. They are this system's interface,
// not its style: changing one breaks whoever greps or parses them, so it is
// a contract change, never a tidy-up (contract_texts_test.cpp pins each
// against its literal). Each "%s" takes the next value (FillIn, base/strings.h).
#pragma once

#include <string_view>

namespace korvex::proxy::contract {

// A source with nothing to say.
inline constexpr std::string_view kNotFound = "No proxy found";

// Source labels.
inline constexpr std::string_view kSourceConfigurationFile = "ConfigurationFile";
inline constexpr std::string_view kSourceEnvironment = "Environment[%s]";  // the variable's name
inline constexpr std::string_view kSourceAutoDetect = "WinHTTP:AutoDetect";
inline constexpr std::string_view kSourceAutoConfigUrl = "WinHTTP:AutoConfigUrl";
inline constexpr std::string_view kSourceNamedProxy = "WinHTTP:NamedProxy";
inline constexpr std::string_view kSourceWinHttpDefault = "WinHTTP:WinHttpDefault";

// The agent name of every WinHTTP query session.
inline constexpr std::string_view kQueryAgent = "korvex_updater";

// The configuration file and environment, on the diagnostic stream.
// Values: the error.
inline constexpr std::string_view kConfigFileUnreadable = "[proxy.Provider.readConfigFileProxy]: %s\n";
// Values: the protocol, the entry's value with user information masked.
inline constexpr std::string_view kConfigFileEntrySkipped =
    "[proxy.Provider.readConfigFileProxy]: invalid config file proxy, skipping \"%s\": \"%s\"\n";
// Values: the variable's name, the error.
inline constexpr std::string_view kEnvValueUnparsable =
    "[proxy.Provider.readSystemEnvProxy]: failed to parse \"%s\" value: %s\n";
// Values: the list's variable name, its value, the target, "true" or "false".
inline constexpr std::string_view kEnvBypassChecked =
    "[proxy.Provider.readSystemEnvProxy]: \"%s\"=\"%s\", targetUrl=%s, bypass=%s";

// Why the configuration file gave nothing. Values: the cleaned path (then
// the cause, where there is one).
inline constexpr std::string_view kConfigFileNotPresent = "proxy configuration file not present: %s";
inline constexpr std::string_view kConfigFileIsDirectory = "proxy configuration file is a directory: %s";
inline constexpr std::string_view kConfigFileEmpty = "proxy configuration file empty: %s";
inline constexpr std::string_view kConfigFileTooLarge = "proxy configuration file too large: %s";
inline constexpr std::string_view kConfigFileReadFailed = "failed to read proxy configuration file: %s: %s";
inline constexpr std::string_view kConfigFileDecodeFailed = "failed to unmarshal proxy configuration file: %s: %s";

// Windows discovery, in the log. Values: the error.
inline constexpr std::string_view kUserSettingsFailed =
    "[proxy.Provider.readWinHttpProxy] Failed to read IE proxy config: %s";
inline constexpr std::string_view kAutoDetectFailed =
    "[proxy.Provider.readWinHttpProxy] No proxy discovered via AutoDetect: %s";
// Values: the script's address, the error.
inline constexpr std::string_view kAutoConfigUrlFailed =
    "[proxy.Provider.readWinHttpProxy] No proxy discovered via AutoConfigUrl, %s: %s";
inline constexpr std::string_view kDefaultConfigFailed =
    "[proxy.Provider.readWinHttpProxy] Failed to parse WinHttp default proxy info: %s";
// Values: the address with user information masked.
inline constexpr std::string_view kAddressUnparsable = "Failed to parse proxy URL\"%s\"";
// Values: the handle in decimal, the error.
inline constexpr std::string_view kCloseHandleFailed =
    "[proxy.Provider.closeHandle] Failed to close handle \"%s\": %s";
// Values: the record's type name, the error.
inline constexpr std::string_view kFreeRecordFailed =
    "[proxy.Provider.readWinHttp] Failed to free struct \"%s\": %s";

}  // namespace korvex::proxy::contract
