// The command line's texts that administrators, installers and their
// scripts rely on: the option names, their help texts, the proxy option's
// default and the usage heading. They are this program's interface, not its
// style: changing one breaks whoever calls or reads it, so it is a contract
// change, never a tidy-up (contract_texts_test.cpp pins each against its
// literal). The parser's error lines, the usage's line layout and the
// program's own options (-apiURL, -pass) are the house's.
#pragma once

#include <string_view>

namespace korvex::updater::contract {

inline constexpr std::string_view kVersionOption = "version";
inline constexpr std::string_view kVersionHelp = "Show the program version";
inline constexpr std::string_view kStatusOption = "status";
inline constexpr std::string_view kStatusHelp = "Show the service status";
inline constexpr std::string_view kServiceOption = "service";
inline constexpr std::string_view kServiceHelp = "Control the system service.";
inline constexpr std::string_view kProxyUriOption = "proxyURI";
inline constexpr std::string_view kProxyUriHelp = "Set proxy URI";
// -proxyURI's value when not given: any other text, even empty, is stored.
inline constexpr std::string_view kProxyUriDefault = "noproxy";

// The two names that ask for the usage text.
inline constexpr std::string_view kHelpShort = "h";
inline constexpr std::string_view kHelpLong = "help";

// The usage text begins kUsageBefore, the program path, kUsageAfter.
inline constexpr std::string_view kUsageBefore = "Usage of ";
inline constexpr std::string_view kUsageAfter = ":\n";

}  // namespace korvex::updater::contract
