#include "updater/options.h"

#include <gtest/gtest.h>

#include "updater/version.h"

namespace korvex::updater {
namespace {

using Kind = ParseResult::Kind;

// For kHelp neither want nor error_line is looked at; the text must then equal the usage.
struct Case {
  std::vector<std::string> args;
  Kind kind;
  Options want;            // compared for kRun
  std::string error_line;  // first line of the text for kError
};

TEST(ParseOptions, CommandLines) {
  const Case cases[] = {
      {{}, Kind::kRun, {}, ""},
      {{"-version"}, Kind::kRun, {.version = true}, ""},
      {{"--version"}, Kind::kRun, {.version = true}, ""},
      {{"-version=false"}, Kind::kRun, {.version = false}, ""},
      // Options of several actions parse together (ChosenAction picks one).
      {{"-status=1", "-version=T"}, Kind::kRun, {.version = true, .status = true}, ""},
      {{"-proxyURI=", "-service", "stop"}, Kind::kRun,
       {.service = ServiceRequest{ServiceAction::kStop, "stop"}, .proxy_uri = ""}, ""},
      {{"-proxyURI=x", "-proxyURI=noproxy", "-service=Stop"}, Kind::kRun,
       {.service = ServiceRequest{ServiceAction::kOther, "Stop"}}, ""},
      {{"-service=", "-apiURL", "https://backend/", "-version", "-status", "-proxyURI=noproxy"}, Kind::kRun,
       {.version = true, .status = true, .api_url = "https://backend/"}, ""},
      {{"-version", "-status=false"}, Kind::kRun, {.version = true}, ""},
      {{"-status", "-status=false", "-service", "stop"}, Kind::kRun, {.service = ServiceRequest{ServiceAction::kStop, "stop"}}, ""},
      {{"-pass", "C:\\K", "-status"}, Kind::kRun, {.status = true, .pass_dir = "C:\\K"}, ""},
      {{"-service", "install"}, Kind::kRun, {.service = ServiceRequest{ServiceAction::kInstall, "install"}}, ""},
      {{"--service=stop"}, Kind::kRun, {.service = ServiceRequest{ServiceAction::kStop, "stop"}}, ""},
      {{"-service", "stop", "-service", "start"}, Kind::kRun, {.service = ServiceRequest{ServiceAction::kStart, "start"}}, ""},
      {{"-proxyURI="}, Kind::kRun, {.proxy_uri = ""}, ""},
      {{"-proxyURI", "http://user:pw@proxy:3128"}, Kind::kRun, {.proxy_uri = "http://user:pw@proxy:3128"}, ""},
      {{"-service=a=b"}, Kind::kRun, {.service = ServiceRequest{ServiceAction::kOther, "a=b"}}, ""},
      {{"-apiURL", "https://backend/"}, Kind::kRun, {.api_url = "https://backend/"}, ""},
      {{"-apiURL="}, Kind::kRun, {.api_url = ""}, ""},
      {{"-pass", "C:\\Korvex"}, Kind::kRun, {.pass_dir = "C:\\Korvex"}, ""},
      {{"-pass"}, Kind::kError, {}, "flag needs an argument: -pass"},
      // A value that looks like an option is still the value.
      {{"-service", "-status"}, Kind::kRun, {.service = ServiceRequest{ServiceAction::kOther, "-status"}}, ""},
      // Parsing stops at the first non-option; "-" and "--" end it too.
      {{"install", "-status"}, Kind::kRun, {}, ""},
      {{"-status", "false", "-version"}, Kind::kRun, {.status = true}, ""},
      {{"--", "-version"}, Kind::kRun, {}, ""},
      {{"-", "-version"}, Kind::kRun, {}, ""},
      {{"-h"}, Kind::kHelp, {}, ""},
      {{"--help", "-bogus"}, Kind::kHelp, {}, ""},
      {{"-bogus"}, Kind::kError, {}, "flag provided but not defined: -bogus"},
      {{"-Version"}, Kind::kError, {}, "flag provided but not defined: -Version"},
      {{"-service"}, Kind::kError, {}, "flag needs an argument: -service"},
      {{"-status=maybe"}, Kind::kError, {}, "invalid boolean value \"maybe\" for -status: parse error"},
      // -version is looked at only once the whole line parsed.
      {{"-version", "-status=maybe"}, Kind::kError, {}, "invalid boolean value \"maybe\" for -status: parse error"},
      {{"-version", "-bogus"}, Kind::kError, {}, "flag provided but not defined: -bogus"},
      {{"---version"}, Kind::kError, {}, "bad flag syntax: ---version"},
      {{"-=x"}, Kind::kError, {}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE("args: " + line);
    const ParseResult got = ParseOptions(c.args, "updater.exe");
    ASSERT_EQ(got.kind, c.kind);
    if (c.kind == Kind::kRun) {
      EXPECT_EQ(got.options.version, c.want.version);
      EXPECT_EQ(got.options.status, c.want.status);
      EXPECT_EQ(got.options.service, c.want.service);
      EXPECT_EQ(got.options.proxy_uri, c.want.proxy_uri);
      EXPECT_EQ(got.options.api_url, c.want.api_url);
      EXPECT_EQ(got.options.pass_dir, c.want.pass_dir);
    } else if (c.kind == Kind::kError) {
      EXPECT_EQ(got.text, c.error_line + "\n" + Usage("updater.exe"));
    } else {
      EXPECT_EQ(got.text, Usage("updater.exe"));
    }
  }
}

// One action a run, the first that applies; the others given with it are
// not taken.
TEST(ChosenAction, OrderOfPrecedence) {
  struct ActionCase {
    std::vector<std::string> args;
    Action want;
  };
  const ActionCase cases[] = {
      {{}, Action::kRunService},
      {{"-version", "-status", "-service", "install", "-proxyURI=http://p:1", "-apiURL=https://b/", "-pass", "D"},
       Action::kPrintVersion},
      {{"-apiURL=https://b/", "-status", "-service", "start", "-proxyURI", "http://p:1"}, Action::kStoreProxy},
      // An empty value clears the setting: a request like any other.
      {{"-proxyURI=", "-status"}, Action::kStoreProxy},
      {{"-proxyURI=NOPROXY", "-service", "stop"}, Action::kStoreProxy},
      {{"-proxyURI", "noproxy", "-status"}, Action::kPrintStatus},
      {{"-pass", "C:\\K", "-apiURL=https://b/", "-status"}, Action::kPass},
      {{"-service", "start", "-status", "--apiURL", "https://b/"}, Action::kWriteConfig},
      {{"-apiURL=", "-status"}, Action::kWriteConfig},
      {{"-status", "-service", "start"}, Action::kPrintStatus},
      {{"-status=false", "-service", "start"}, Action::kControlService},
      {{"-version=false", "-service", "stop"}, Action::kControlService},
      {{"-service=", "-status=0"}, Action::kRunService},
      {{"-proxyURI=noproxy"}, Action::kRunService},
  };
  for (const ActionCase& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE("args: " + line);
    const ParseResult parsed = ParseOptions(c.args, "updater.exe");
    ASSERT_EQ(parsed.kind, Kind::kRun) << parsed.text;
    EXPECT_EQ(ChosenAction(parsed.options), c.want);
  }
}

// The text is a literal because a fault in Usage would appear on both sides of the table's
// comparisons. It also shows that the program's path is kept whole, that switches lack the word
// "string", that empty defaults are left out and that "-pass" is not listed.
TEST(ParseOptions, UsageListsOptionsAlphabeticallyWithHelpAndDefault) {
  EXPECT_EQ(Usage("C:\\Korvex\\updater.exe"),
            "Usage of C:\\Korvex\\updater.exe:\n"
            "  -apiURL string\n"
            "    \tSet the backend's URL in the configuration file\n"
            "  -proxyURI string\n"
            "    \tSet proxy URI (default \"noproxy\")\n"
            "  -service string\n"
            "    \tControl the system service.\n"
            "  -status\n"
            "    \tShow the service status\n"
            "  -version\n"
            "    \tShow the program version\n");
}

// A build's note (one without publisher keys says so) closes every usage
// text: -h's and a parse error's.
TEST(ParseOptions, UsageEndsWithTheBuildsNote) {
  const std::string note = "This build leaves something out.";
  const std::string usage = Usage("updater.exe", note);
  EXPECT_EQ(usage, Usage("updater.exe") + note + "\n");
  EXPECT_EQ(ParseOptions({"-h"}, "updater.exe", note).text, usage);
  const ParseResult error = ParseOptions({"-bogus"}, "updater.exe", note);
  EXPECT_EQ(error.kind, ParseResult::Kind::kError);
  EXPECT_EQ(error.text, "flag provided but not defined: -bogus\n" + usage);
}

// A setting that is not empty must come back unchanged.
TEST(ProgramVersion, EmptyBuildSettingGivesPlaceholder) {
  EXPECT_EQ(ProgramVersionOr(""), "9999.99.99");
  EXPECT_EQ(ProgramVersionOr("1.13.1"), "1.13.1");
}

}  // namespace
}  // namespace korvex::updater
