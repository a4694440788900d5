#include "release_tool/command_line.h"

#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "release_tool/keygen.h"
#include "release_tool/publish.h"

namespace korvex::release_tool {
namespace {

constexpr char kProgram[] = "korvex-release";

struct Usage {
  std::string why;
};

// "--name VALUE" and "--name=VALUE", each option at most once, all of them
// among `known`.
std::optional<Usage> ParseOptions(std::span<const std::string> args, const std::set<std::string_view>& known,
                                  std::map<std::string, std::string>& options) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--") || arg.size() == 2) return Usage{"unexpected argument " + arg};
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    if (const auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    if (!known.contains(name)) return Usage{"unknown option --" + name};
    if (!value) {
      if (i + 1 == args.size()) return Usage{"--" + name + " needs a value"};
      value = args[++i];
    }
    if (!options.emplace(name, *value).second) return Usage{"--" + name + " is given twice"};
  }
  return std::nullopt;
}

std::optional<Usage> Require(const std::map<std::string, std::string>& options,
                             std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    const auto it = options.find(std::string(name));
    if (it == options.end() || it->second.empty()) return Usage{"--" + std::string(name) + " is required"};
  }
  return std::nullopt;
}

std::string Get(const std::map<std::string, std::string>& options, const std::string& name) {
  const auto it = options.find(name);
  return it == options.end() ? std::string() : it->second;
}

int UsageError(std::ostream& err, const Usage& usage) {
  err << kProgram << ": " << usage.why << " (" << kProgram << " --help shows the usage)\n";
  return 2;
}

int Failed(std::ostream& err, const Error& error) {
  err << kProgram << ": " << error.message() << "\n";
  return 1;
}

}  // namespace

std::string UsageText() {
  return R"(usage:
  korvex-release keygen --key FILE
      Makes a new P-256 key pair: the private key goes to FILE as PEM, mode
      0600 (never over an existing file); the public key is printed as the
      Base64 that KORVEX_UPDATE_PUBLIC_KEYS takes.
  korvex-release pubkey --key FILE
      Prints that Base64 public key again for the private key in FILE.
  korvex-release publish --binary FILE --version VERSION --key FILE
                         --base-url URL --out DIR
                         [--config FILE --config-name NAME]
      Adds the release to the tree DIR, which a static web server serves at
      URL as the whole backend: the binary, its .sha256, its signed release
      statement .release.json and that statement's signature .release.json.sig
      under releases/korvex-service/VERSION/, then the metadata document at
      api/v1/infrastructure/internal/korvex-service/download.
      --config gives the agent's configuration (a JSON object with "api_url"),
      --config-name its file name on the hosts. Prints the download address.
exit status: 0 done, 1 failed (one line on standard error), 2 wrong usage.
)";
}

int RunReleaseTool(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return UsageError(err, {"no command given"});
  const std::string& command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    out << UsageText();
    return 0;
  }
  std::map<std::string, std::string> options;
  const auto rest = args.subspan(1);
  if (command == "keygen" || command == "pubkey") {
    if (auto usage = ParseOptions(rest, {"key"}, options)) return UsageError(err, *usage);
    if (auto usage = Require(options, {"key"})) return UsageError(err, *usage);
    auto key = command == "keygen" ? Keygen(options["key"]) : PublicKeyOf(options["key"]);
    if (!key) return Failed(err, key.error());
    out << *key << "\n";
    return 0;
  }
  if (command == "publish") {
    if (auto usage = ParseOptions(rest, {"binary", "version", "key", "base-url", "out", "config", "config-name"},
                                  options)) {
      return UsageError(err, *usage);
    }
    if (auto usage = Require(options, {"binary", "version", "key", "base-url", "out"})) return UsageError(err, *usage);
    if (options.contains("config") != options.contains("config-name")) {
      return UsageError(err, {"--config and --config-name go together"});
    }
    auto published = Publish({.binary_path = options["binary"],
                              .version = options["version"],
                              .key_path = options["key"],
                              .base_url = options["base-url"],
                              .tree_dir = options["out"],
                              .config_path = Get(options, "config"),
                              .config_name = Get(options, "config-name")});
    if (!published) return Failed(err, published.error());
    out << published->download_url << "\n";
    return 0;
  }
  return UsageError(err, {"unknown command " + command});
}

}  // namespace korvex::release_tool
