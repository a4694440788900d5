// Proxy addresses: ParseUrl, SplitHostPort and the loopback test on any
// text, and the environment path with a password in the address: neither
// its diagnostics, nor the proxy it makes, nor the transports' reading of
// the address may show any of the password.
//
// Input: PREFIX \n USER \n PASSWORD \n HOST, read as the address
// PREFIX USER:PASSWORD@HOST. The check is differential: everything shown is
// made twice, once with "~" and "!" swapped in the password. Both are plain
// characters wherever they stand in an address, so the address parses the
// same way; whatever differs between the two is the password showing. (A
// search for password pieces in the text cannot tell a leak from a host
// whose escaped bytes happen to spell one.)
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "fuzz_support.h"
#include "net/proxy/discovery.h"
#include "log/diagnostics.h"
#include "net/proxy/url_parts.h"
#include "net/proxy_address.h"

namespace {

using namespace korvex;
using namespace korvex::proxy;

std::vector<std::string> g_lines;

// Every text the address gives rise to: the environment provider's
// diagnostics, the proxy it makes, and the transports' error.
std::vector<std::string> Shown(const std::string& address) {
  g_lines.clear();
  const FileEnvSource source("", [&](std::string_view name) {
    return name == "HTTPS_PROXY" ? address : std::string();
  });
  const std::optional<Proxy> found = source.EnvironmentProxy("https", ParseTargetUrl("backend.example", "https"));
  std::vector<std::string> shown = g_lines;
  if (found) {
    // The user name is no secret, and the input's password piece becomes
    // one where it begins "//" after a prefix that reads as a scheme.
    shown.push_back(found->ToString());
    nlohmann::json object = found->ToJsonObject();
    object.erase("username");
    shown.push_back(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    nlohmann::json parsed = nlohmann::json::parse(found->ToJson(), nullptr, false);
    if (parsed.is_object()) parsed.erase("username");
    shown.push_back(parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  if (auto read = net::ParseProxyAddress(address); !read) shown.push_back(read.error().message());
  return shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool sink_set = [] {
    log::SetDiagnosticSinkForTesting([](std::string_view line) { g_lines.emplace_back(line); });
    return true;
  }();
  (void)sink_set;
  const auto text = fuzz::AsText(data, size);

  for (std::string_view scheme : {"", "http"}) {
    auto url = ParseUrl(text, scheme);
    if (!url) continue;
    (void)SplitHostPort(*url);
    (void)Proxy::Make(*url, "Fuzz");
  }
  const net::Url target = ParseTargetUrl(text, "https");
  KORVEX_FUZZ_CHECK(!target.host.empty(), "a target without a host");
  (void)net::IsLoopbackHost(text);

  const auto pieces = fuzz::Split(text, '\n', 4);
  const std::string_view prefix = pieces[0], user = pieces[1], password = pieces[2], host = pieces[3];
  const std::string address = std::string(prefix) + std::string(user) + ":" + std::string(password) + "@" +
                              std::string(host);

  // The exact mask, where the whole text is scheme and authority.
  if (host.find('@') == std::string_view::npos) {
    const std::string plain = "http://" + std::string(user) + ":" + std::string(password) + "@" + std::string(host);
    const std::string masked = MaskCredentials(plain);
    KORVEX_FUZZ_CHECK(masked == "http://<username>:<password>@" + std::string(host), "masked as %s",
                      fuzz::Printable(masked).c_str());
  }

  if (password.find_first_of("~!") == std::string_view::npos) return 0;
  std::string swapped(password);
  for (char& c : swapped) c = c == '~' ? '!' : c == '!' ? '~' : c;
  const auto with = [&](std::string_view secret) {
    return Shown(std::string(prefix) + std::string(user) + ":" + std::string(secret) + "@" + std::string(host));
  };
  const std::vector<std::string> shown = with(password);
  const std::vector<std::string> other = with(swapped);
  KORVEX_FUZZ_CHECK(shown.size() == other.size(), "the password changes what is shown: %zu against %zu texts",
                    shown.size(), other.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    KORVEX_FUZZ_CHECK(shown[i] == other[i], "a text shows the password: %s", fuzz::Printable(shown[i]).c_str());
  }
  return 0;
}
