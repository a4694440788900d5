// Proxy addresses: ParseURL, SplitHostPort and the loopback test on any
// text, and the environment path with a password in the address: neither
// its diagnostics nor the proxy it makes may show a piece of the password.
//
// Input: PREFIX \n USER \n PASSWORD \n HOST, read as the address
// PREFIX USER:PASSWORD@HOST. Only password pieces holding a "~" are looked
// for: no message template or fixed text has one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "fuzz_support.h"
#include "pkg/api/proxy/provider.h"
#include "base/proxy_address.h"
#include "pkg/api/proxy/url.h"

namespace {

using namespace korvex;
using namespace korvex::api::proxy;

std::vector<std::string> g_lines;

void CheckHidden(std::string_view password, std::string_view allowed, std::string_view shown, const char* where) {
  constexpr std::size_t kWindow = 4;
  for (std::size_t i = 0; i + kWindow <= password.size(); ++i) {
    const std::string_view piece = password.substr(i, kWindow);
    if (piece.find('~') == std::string_view::npos || allowed.find(piece) != std::string_view::npos) continue;
    const std::string quoted = Quote(piece);
    const std::string_view escaped = std::string_view(quoted).substr(1, quoted.size() - 2);
    KORVEX_FUZZ_CHECK(shown.find(piece) == std::string_view::npos && shown.find(escaped) == std::string_view::npos,
                      "%s shows \"%s\" of the password: %s", where, fuzz::Printable(piece).c_str(),
                      fuzz::Printable(shown).c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool sink_set = [] {
    setDiagnosticSinkForTesting([](std::string_view line) { g_lines.emplace_back(line); });
    return true;
  }();
  (void)sink_set;
  const auto text = fuzz::AsText(data, size);

  for (std::string_view scheme : {"", "http"}) {
    auto url = ParseURL(text, scheme);
    if (!url) continue;
    (void)SplitHostPort(&*url);
    (void)NewProxy(&*url, "Fuzz");
  }
  const Url target = ParseTargetURL(text, "https");
  KORVEX_FUZZ_CHECK(!target.host.empty(), "a target without a host");
  (void)IsLoopbackHost(text);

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

  if (password.find('~') == std::string_view::npos) return 0;
  g_lines.clear();

  provider source;
  source.getEnv = [&](std::string_view name) { return name == "HTTPS_PROXY" ? address : std::string(); };
  const ProxyPtr found = source.readSystemEnvProxy("https", ParseTargetURL("backend.example", "https"));

  std::string allowed = std::string(prefix) + "\n" + std::string(user) + "\n" + MaskCredentials(address) + "\n" +
                        MaskCredentials(prefixScheme(address, ""));
  if (found != nullptr) allowed += "\n" + found->Username().first;
  for (const std::string& line : g_lines) CheckHidden(password, allowed, line, "a diagnostic");
  if (auto read = http::ParseProxyAddress(address); !read) {
    CheckHidden(password, allowed, read.error().message(), "a proxy address error");
  }
  if (found != nullptr) {
    CheckHidden(password, allowed, found->String(), "String()");
    CheckHidden(password, allowed, found->toMap().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                "toMap()");
    if (auto json = found->MarshalJSON()) CheckHidden(password, allowed, *json, "MarshalJSON()");
  }
  return 0;
}
