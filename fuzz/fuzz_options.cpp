// The command line: arguments cut at NUL bytes. The options it yields,
// written back as "-name=value" arguments, must parse to the same options.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "updater/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex::updater;
  const auto text = korvex::fuzz::AsText(data, size);
  std::vector<std::string> args;
  if (!text.empty()) {
    for (std::string_view piece : korvex::fuzz::Split(text, '\0', 64)) args.emplace_back(piece);
  }
  const ParseResult parsed = ParseOptions(args, "updater");
  const std::string usage = Usage("updater");
  switch (parsed.kind) {
    case ParseResult::Kind::kHelp:
      KORVEX_FUZZ_CHECK(parsed.text == usage, "help is not the usage");
      return 0;
    case ParseResult::Kind::kError:
      KORVEX_FUZZ_CHECK(parsed.text.size() > usage.size() && parsed.text.ends_with("\n" + usage),
                        "an error without the usage");
      return 0;
    case ParseResult::Kind::kRun:
      break;
  }
  const Options& o = parsed.options;
  // Only what was set is written back (a switch written off counts as not
  // given).
  std::vector<std::string> written = {std::string("-status=") + (o.status ? "true" : "false"),
                                      std::string("--version=") + (o.version ? "1" : "0")};
  if (o.proxy_uri) written.push_back("-proxyURI=" + *o.proxy_uri);
  if (o.service) written.push_back("--service=" + o.service->text);
  written.insert(written.end(), {"not-an-option", "-ignored"});
  const ParseResult again = ParseOptions(written, "updater");
  KORVEX_FUZZ_CHECK(again.kind == ParseResult::Kind::kRun && again.options.proxy_uri == o.proxy_uri &&
                        again.options.service == o.service && again.options.status == o.status &&
                        again.options.version == o.version,
                    "the options do not survive being written back");
  return 0;
}
