// The updater's command line: five options (and one for its own use), each written with one or two
// dashes, values after "=" or as the next argument, switches with an
// optional "=true"/"=false". Parsing stops at the first argument that is not
// an option; the rest is ignored. Any of them may be given together: a run
// takes one action, the first that applies (ChosenAction).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/contract_texts.h"

namespace korvex::updater {

// What -service asks of the updater's own service.
enum class ServiceAction { kStart, kStop, kRestart, kInstall, kUninstall, kOther };

struct ServiceRequest {
  ServiceAction action = ServiceAction::kOther;
  // As given (letter case counts: "Stop" is kOther): the service host takes
  // it, and names an action it does not know by it.
  std::string text;
  friend bool operator==(const ServiceRequest&, const ServiceRequest&) = default;
};

struct Options {
  bool version = false;
  bool status = false;
  // None when not given or given empty.
  std::optional<ServiceRequest> service;
  // The proxy setting to store (an empty one clears it); none when not
  // given or given as its default, "noproxy".
  std::optional<std::string> proxy_uri;
  // The backend's address to write into the configuration file; given
  // empty, it is refused rather than taken for "not given".
  std::optional<std::string> api_url;
  // One update pass in this install directory, then the end: the service
  // runs each pass so, in a process of its own, and names its directory so
  // that the worker logs from its first step. Not in the usage.
  std::optional<std::string> pass_dir;
};

struct ParseResult {
  enum class Kind { kRun, kHelp, kError };
  Kind kind = Kind::kRun;
  Options options;
  // kHelp: the usage text; kError: the error line followed by the usage text.
  std::string text;
};

// What a run does, in the order of precedence.
enum class Action {
  kPrintVersion,    // -version: nothing else is read or written
  kStoreProxy,      // -proxyURI other than "noproxy", "" included
  kPass,            // -pass DIR, the service's own
  kWriteConfig,     // -apiURL
  kPrintStatus,     // -status
  kControlService,  // -service ACTION, not empty
  kRunService,      // nothing of the above: as the service manager starts it
};

// The first action that the options ask for; the others are not taken.
[[nodiscard]] Action ChosenAction(const Options& options);

// Parses the arguments after the program's name. `program` names the
// program in the usage heading ("Usage of %s:"); `note` is the usage's last
// line (see Usage).
[[nodiscard]] ParseResult ParseOptions(const std::vector<std::string>& args, std::string_view program,
                                       std::string_view note = {});

// The usage text: heading, then the options in alphabetical order with
// their help texts and non-empty defaults, then `note` as a line of its own
// when it is not empty (what this build leaves out).
[[nodiscard]] std::string Usage(std::string_view program, std::string_view note = {});

}  // namespace korvex::updater
