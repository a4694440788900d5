#include "updater/contract_texts.h"

#include <gtest/gtest.h>

#include <string_view>

namespace korvex::updater {
namespace {

// A failure here is a change of the command line administrators and their
// scripts use: make it on purpose or not at all.
TEST(OptionsContractTexts, PinnedToTheirLiterals) {
  struct Case {
    std::string_view declared;
    std::string_view literal;
  };
  const Case cases[] = {
      {contract::kVersionOption, "version"},
      {contract::kVersionHelp, "Show the program version"},
      {contract::kStatusOption, "status"},
      {contract::kStatusHelp, "Show the service status"},
      {contract::kServiceOption, "service"},
      {contract::kServiceHelp, "Control the system service."},
      {contract::kProxyUriOption, "proxyURI"},
      {contract::kProxyUriHelp, "Set proxy URI"},
      {contract::kProxyUriDefault, "noproxy"},
      {contract::kHelpShort, "h"},
      {contract::kHelpLong, "help"},
      {contract::kUsageBefore, "Usage of "},
      {contract::kUsageAfter, ":\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.declared, c.literal);
}

}  // namespace
}  // namespace korvex::updater
