#include "updater/options.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/strings.h"
#include "updater/contract_texts.h"

namespace korvex::updater {
namespace {

struct OptionDef {
  std::string_view name;
  // Decides how the parser reads a value: a switch takes one only after "=", a text option also
  // from the next argument.
  bool is_switch;
  std::string_view help;
  std::string_view default_text;  // shown in the usage when not empty
  bool hidden = false;             // the program's own, left out of the usage
};

// Kept in alphabetical order: the usage lists them so.
constexpr OptionDef kOptions[] = {
    {"apiURL", false, "Set the backend's URL in the configuration file", ""},
    {"pass", false, "", "", true},
    {contract::kProxyUriOption, false, contract::kProxyUriHelp, contract::kProxyUriDefault},
    {contract::kServiceOption, false, contract::kServiceHelp, ""},
    {contract::kStatusOption, true, contract::kStatusHelp, ""},
    {contract::kVersionOption, true, contract::kVersionHelp, ""},
};

// The match is exact and minds case, so "Version" is not found. The result points into the
// constant table and stays valid.
const OptionDef* Find(std::string_view name) {
  for (const OptionDef& def : kOptions) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// Other spellings give nothing, the empty text of "-status=" included, and the parser makes an
// error of that.
std::optional<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) return false;
  return std::nullopt;
}

std::optional<ServiceRequest> ServiceRequestOf(std::string text) {
  if (text.empty()) return std::nullopt;
  static constexpr std::pair<std::string_view, ServiceAction> kActions[] = {
      {"start", ServiceAction::kStart},         {"stop", ServiceAction::kStop},
      {"restart", ServiceAction::kRestart},     {"install", ServiceAction::kInstall},
      {"uninstall", ServiceAction::kUninstall},
  };
  ServiceRequest request{.text = std::move(text)};
  for (const auto& [name, action] : kActions) {
    if (request.text == name) request.action = action;
  }
  return request;
}

void Assign(Options& options, std::string_view name, std::string value) {
  if (name == "apiURL") {
    options.api_url = std::move(value);
  } else if (name == contract::kProxyUriOption) {
    // The default given outright is the option not given.
    options.proxy_uri = value == contract::kProxyUriDefault ? std::nullopt : std::optional(std::move(value));
  } else if (name == contract::kServiceOption) {
    options.service = ServiceRequestOf(std::move(value));
  } else if (name == "pass") {
    options.pass_dir = std::move(value);
  }
}

void AssignSwitch(Options& options, std::string_view name, bool on) {
  if (name == contract::kStatusOption) options.status = on;
  else if (name == contract::kVersionOption) options.version = on;
}

}  // namespace

std::string Usage(std::string_view program, std::string_view note) {
  std::string text = std::string(contract::kUsageBefore) + std::string(program) + std::string(contract::kUsageAfter);
  for (const OptionDef& def : kOptions) {
    if (def.hidden) continue;
    text += "  -" + std::string(def.name);
    if (!def.is_switch) text += " string";
    text += "\n    \t" + std::string(def.help);
    if (!def.default_text.empty()) text += " (default " + Quote(def.default_text) + ")";
    text += "\n";
  }
  if (!note.empty()) text += std::string(note) + "\n";
  return text;
}

Action ChosenAction(const Options& options) {
  if (options.version) return Action::kPrintVersion;
  if (options.proxy_uri) return Action::kStoreProxy;
  if (options.pass_dir) return Action::kPass;
  if (options.api_url) return Action::kWriteConfig;
  if (options.status) return Action::kPrintStatus;
  if (options.service) return Action::kControlService;
  return Action::kRunService;
}

ParseResult ParseOptions(const std::vector<std::string>& args, std::string_view program, std::string_view note) {
  ParseResult result;
  const auto fail = [&](std::string message) {
    result.kind = ParseResult::Kind::kError;
    result.text = std::move(message) + "\n" + Usage(program, note);
    return result;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
    }
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }

    std::string_view name = body;
    std::optional<std::string_view> value;
    if (const auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }

    const OptionDef* def = Find(name);
    if (def == nullptr) {
      if (name == contract::kHelpShort || name == contract::kHelpLong) {
        result.kind = ParseResult::Kind::kHelp;
        result.text = Usage(program, note);
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    if (def->is_switch) {
      bool on = true;
      if (value) {
        const auto parsed = ParseBool(*value);
        if (!parsed) {
          return fail("invalid boolean value " + Quote(*value) + " for -" + std::string(name) + ": parse error");
        }
        on = *parsed;
      }
      AssignSwitch(result.options, name, on);
      continue;
    }

    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    Assign(result.options, name, std::string(*value));
  }
  return result;
}

}  // namespace korvex::updater
