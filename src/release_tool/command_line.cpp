#include "release_tool/command_line.h"

#include <chrono>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "release/statement.h"
#include "release/utc_time.h"
#include "release_tool/halt.h"
#include "release_tool/keygen.h"
#include "release_tool/publish.h"
#include "release_tool/refresh.h"
#include "release_tool/rollout.h"

namespace korvex::release_tool {
namespace {

constexpr char kProgram[] = "korvex-release";
// refresh without --expires-days.
constexpr int kDefaultExpiryDays = 30;
// Ten years: a statement that should hold longer had better carry no expiry.
constexpr int kMaxExpiryDays = 3650;

struct Usage {
  std::string why;
};

std::chrono::sys_seconds Now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// "--name VALUE" and "--name=VALUE", each option at most once, all of them
// among `known`; a name among `flags` stands alone and is kept with an
// empty value.
std::optional<Usage> ParseOptions(std::span<const std::string> args, const std::set<std::string_view>& known,
                                  std::map<std::string, std::string>& options,
                                  const std::set<std::string_view>& flags = {}) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--") || arg.size() == 2) return Usage{"unexpected argument " + arg};
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    if (const auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    if (flags.contains(name)) {
      if (value) return Usage{"--" + name + " takes no value"};
      value = "";
    } else if (!known.contains(name)) {
      return Usage{"unknown option --" + name};
    }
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

// --expires-days N: now + N days, to the whole second, N from 1 to
// kMaxExpiryDays written as plain digits; without the option, now +
// `default_days`, or none when that is 0.
std::optional<Usage> ReadExpiry(const std::map<std::string, std::string>& options, int default_days,
                                std::optional<std::chrono::sys_seconds>& expires) {
  int days = default_days;
  if (const auto it = options.find("expires-days"); it != options.end()) {
    const std::string& text = it->second;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, days);
    if (text.empty() || text[0] < '0' || text[0] > '9' || error != std::errc() || stop != end || days < 1 ||
        days > kMaxExpiryDays) {
      return Usage{"--expires-days " + text + " is not a whole number of days from 1 to " +
                   std::to_string(kMaxExpiryDays)};
    }
  }
  if (days > 0) expires = Now() + std::chrono::days(days);
  return std::nullopt;
}

// The stage of `hours_option` (0 to release::kMaxRolloutHours, plain
// digits) from `start_option` (a UTC time as statements write it; now,
// to the second, without it). None without `hours_option`.
std::optional<Usage> ReadRollout(const std::map<std::string, std::string>& options, const std::string& hours_option,
                                 const std::string& start_option, std::optional<release::Rollout>& rollout) {
  const auto hours = options.find(hours_option);
  const auto start = options.find(start_option);
  if (hours == options.end()) {
    if (start != options.end()) return Usage{"--" + start_option + " needs --" + hours_option};
    return std::nullopt;
  }
  const std::string& text = hours->second;
  const char* end = text.data() + text.size();
  std::int64_t count = 0;
  const auto [stop, error] = std::from_chars(text.data(), end, count);
  if (text.empty() || text[0] < '0' || text[0] > '9' || error != std::errc() || stop != end ||
      count > release::kMaxRolloutHours) {
    return Usage{"--" + hours_option + " " + text + " is not a whole number of hours from 0 to " +
                 std::to_string(release::kMaxRolloutHours)};
  }
  std::optional<std::chrono::sys_seconds> from = Now();
  if (start != options.end()) {
    from = release::ParseUtcTime(start->second);
    if (!from) {
      return Usage{"--" + start_option + " " + start->second + " is not a UTC time written as 2027-02-01T00:00:00Z"};
    }
  }
  rollout = release::Rollout{.start = *from, .hours = std::chrono::hours(count)};
  return std::nullopt;
}

// What a stage reads as on standard output.
std::string Describe(const std::optional<release::Rollout>& rollout) {
  if (!rollout) return "no rollout, every host may take it";
  return "rollout from " + release::FormatUtcTime(rollout->start) + " over " + std::to_string(rollout->hours.count()) +
         " hours";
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
                         [--config FILE --config-name NAME] [--expires-days N]
                         [--rollout-hours N [--rollout-start TIME]]
      Adds the release to the tree DIR, which a static web server serves at
      URL as the whole backend: the binary, its .sha256, its signed release
      statement .release.json, that statement's signature .release.json.sig
      and a copy of the metadata naming it .metadata.json (for halt) under
      releases/korvex-service/VERSION/, then the metadata document at
      api/v1/infrastructure/internal/korvex-service/download.
      --config gives the agent's configuration (a JSON object with "api_url"),
      --config-name its file name on the hosts; the statement then names both
      (config_name, config_sha256) and hosts refuse another configuration.
      --expires-days makes the statement stale N days (1 to 3650) from now:
      hosts then take nothing from it until it is refreshed.
      --rollout-hours stages the release: hosts take it spread over N hours
      (0 to 8760) from TIME (a UTC time as 2027-02-01T00:00:00Z; default
      now). Prints the download address, and the stage when there is one.
  korvex-release refresh --key FILE --out DIR [--expires-days N]
      Signs the .release.json of the release DIR's metadata document names
      again with "expires" N days (default 30) from now, every other member
      kept, and writes it and its .release.json.sig; nothing else changes.
      The statement must be signed by this key already. Run it from a
      scheduled job well before the expiry. Prints the statement's file and
      its new expiry.
  korvex-release rollout --key FILE --out DIR --version VERSION
                         (--hours N [--start TIME] | --now) [--expires-days N]
      Signs the .release.json of VERSION in DIR again with a new stage: over
      N hours (0 to 8760) from TIME (default now), or with --now no stage,
      so that every host may take it at once. A statement that expires gets
      "expires" N days (default 30) from now, as refresh gives it; with
      --expires-days, one without gets it too. The binary, its .sha256 and
      the metadata stay. The statement must be signed by this key already.
      Prints the statement's file and its stage.
  korvex-release halt --out DIR
      Points DIR's metadata document back at the highest version below the
      one it names, as that version's .metadata.json keeps it. Hosts that
      took the halted version keep it (no host goes below the highest
      version it installed); new hosts install the older one. Prints the
      document's file and both versions.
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
    if (auto usage = ParseOptions(rest,
                                  {"binary", "version", "key", "base-url", "out", "config", "config-name",
                                   "expires-days", "rollout-hours", "rollout-start"},
                                  options)) {
      return UsageError(err, *usage);
    }
    if (auto usage = Require(options, {"binary", "version", "key", "base-url", "out"})) return UsageError(err, *usage);
    if (options.contains("config") != options.contains("config-name")) {
      return UsageError(err, {"--config and --config-name go together"});
    }
    std::optional<std::chrono::sys_seconds> expires;
    if (auto usage = ReadExpiry(options, /*default_days=*/0, expires)) return UsageError(err, *usage);
    std::optional<release::Rollout> rollout;
    if (auto usage = ReadRollout(options, "rollout-hours", "rollout-start", rollout)) return UsageError(err, *usage);
    auto published = Publish({.binary_path = options["binary"],
                              .version = options["version"],
                              .key_path = options["key"],
                              .base_url = options["base-url"],
                              .tree_dir = options["out"],
                              .config_path = Get(options, "config"),
                              .config_name = Get(options, "config-name"),
                              .expires = expires,
                              .rollout = rollout});
    if (!published) return Failed(err, published.error());
    out << published->download_url << "\n";
    if (rollout) out << Describe(rollout) << "\n";
    return 0;
  }
  if (command == "refresh") {
    if (auto usage = ParseOptions(rest, {"key", "out", "expires-days"}, options)) return UsageError(err, *usage);
    if (auto usage = Require(options, {"key", "out"})) return UsageError(err, *usage);
    std::optional<std::chrono::sys_seconds> expires;
    if (auto usage = ReadExpiry(options, kDefaultExpiryDays, expires)) return UsageError(err, *usage);
    auto refreshed = Refresh({.key_path = options["key"], .tree_dir = options["out"], .expires = *expires});
    if (!refreshed) return Failed(err, refreshed.error());
    out << refreshed->statement_path << " " << release::FormatUtcTime(*expires) << "\n";
    return 0;
  }
  if (command == "rollout") {
    if (auto usage =
            ParseOptions(rest, {"key", "out", "version", "hours", "start", "expires-days"}, options, {"now"})) {
      return UsageError(err, *usage);
    }
    if (auto usage = Require(options, {"key", "out", "version"})) return UsageError(err, *usage);
    if (options.contains("now") == options.contains("hours")) {
      return UsageError(err, {"either --hours or --now is required, and not both"});
    }
    if (options.contains("now") && options.contains("start")) return UsageError(err, {"--start needs --hours"});
    std::optional<release::Rollout> rollout;
    if (auto usage = ReadRollout(options, "hours", "start", rollout)) return UsageError(err, *usage);
    std::optional<std::chrono::sys_seconds> expires;
    if (auto usage = ReadExpiry(options, kDefaultExpiryDays, expires)) return UsageError(err, *usage);
    auto changed = ChangeRollout({.key_path = options["key"],
                                  .tree_dir = options["out"],
                                  .version = options["version"],
                                  .rollout = rollout,
                                  .renewed_expiry = *expires,
                                  .add_expiry = options.contains("expires-days")});
    if (!changed) return Failed(err, changed.error());
    out << changed->statement_path << ": " << Describe(changed->statement.rollout);
    if (changed->statement.expires) out << ", expires " << release::FormatUtcTime(*changed->statement.expires);
    out << "\n";
    return 0;
  }
  if (command == "halt") {
    if (auto usage = ParseOptions(rest, {"out"}, options)) return UsageError(err, *usage);
    if (auto usage = Require(options, {"out"})) return UsageError(err, *usage);
    auto halted = Halt(options["out"]);
    if (!halted) return Failed(err, halted.error());
    out << halted->metadata_path << ": " << halted->version << " in place of " << halted->halted << "\n";
    return 0;
  }
  return UsageError(err, {"unknown command " + command});
}

}  // namespace korvex::release_tool
