// Hostile proxy settings: bypass lists and patterns built to make a matcher
// backtrack, huge lists, odd hosts and ports, and malformed proxy values
// that carry a password. Results only; the matchers promise polynomial time.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "net/http_transport.h"
#include "net/proxy/discovery.h"
#include "log/diagnostics.h"
#include "net/proxy/url_parts.h"
#include "support/scoped_env.h"

namespace korvex::proxy {
namespace {

std::string Repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

FileEnvSource WithEnv(std::map<std::string, std::string> env) {
  return FileEnvSource("", [env = std::move(env)](std::string_view name) {
    const auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  });
}

TEST(HostileBypassList, PathologicalPatternsAndLists) {
  const std::string long_host = std::string(1000, 'a') + ".example";
  const std::string dotted_host = Repeat("a.", 500) + "example";  // 1007 characters
  const std::string many_misses = Repeat("miss.example,", 5000);
  struct Case {
    std::string name, target, list;
    bool want;
  };
  const Case cases[] = {
      {"1000 stars then a miss", "https://" + long_host, std::string(1000, '*') + "x", false},
      {"1000 stars", "https://" + long_host, std::string(1000, '*'), true},
      {"star-dot chain that almost fits", "https://" + dotted_host, Repeat("*.", 501) + "example", false},
      {"star-dot chain that fits", "https://" + dotted_host, Repeat("*.", 500) + "example", true},
      {"alternating stars and letters", "https://" + long_host, Repeat("*a", 500) + "*b", false},
      {"question marks longer than the host", "https://" + long_host, std::string(1500, '?'), false},
      {"5000 misses, then the host", "https://api.backend.example", many_misses + "backend.example", true},
      {"5000 misses", "https://api.backend.example", many_misses, false},
      {"only empty entries", "https://backend.example", std::string(100000, ','), false},
      {"a huge bracket set", "https://z.example", "[" + Repeat("a-y", 2000) + "].example", false},
      {"IPv6 literal, bracketed entry is the address", "https://[::1]:8443/x", "[::1]", true},
      // A target that does not parse has no host to bypass.
      {"port out of range in the target", "https://backend.example:99999/x", "backend.example", false},
      {"port zero in the target", "https://backend.example:0/x", "backend.example", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsBypassed(ParseTargetUrl(c.target, "https"), c.list, ","), c.want);
  }
}

// The transport's own reading of the environment, for requests without a
// proxy from the hook.
TEST(HostileBypassList, EnvironmentNoProxyOfTheTransport) {
  struct Case {
    std::string name, no_proxy, url, want;
  };
  // Windows caps a variable at 32767 characters.
  const std::string many = Repeat("miss.example,", 2000);
  const Case cases[] = {
      {"2000 misses", many, "https://backend.example/x", "http://p:1"},
      {"2000 misses, then the host", many + "backend.example", "https://backend.example/x", ""},
      {"empty elements", std::string(30000, ','), "https://backend.example/x", "http://p:1"},
      {"bare brackets and colons", "[,],:,[]:,[:]:443,::", "https://backend.example/x", "http://p:1"},
      {"IPv6 with port", "[fe80::1]:443", "https://[fe80::1]/x", ""},
      {"IPv6 other port", "[fe80::1]:8443", "https://[fe80::1]/x", "http://p:1"},
      {"network with a bad prefix length", "10.0.0.0/99,10.0.0.0/-1,10.0.0.0/", "https://10.1.2.3/x", "http://p:1"},
      {"port out of range", "backend.example:99999", "https://backend.example:99999/x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv clean(testing::ScopedEnv::NoProxy());
    testing::ScopedEnv env({{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", c.no_proxy}});
    EXPECT_EQ(net::ProxyFromEnvironment(c.url), c.want);
  }
}

// Whatever is wrong with a proxy value, the diagnostic that says so never
// holds its password, in any piece.
TEST(HostileProxyValue, MalformedValuesNeverShowThePassword) {
  constexpr std::string_view kPassword = "Hid3MePw";
  const std::string values[] = {
      "http://user:Hid3MePw@proxy:bad",
      "http://user:Hid3MePw@proxy:99999",
      "user:Hid3MePw@proxy:99999",
      "http://user:Hid3MePw@[::1",
      "http://user:Hid3MePw@[::1]:0x50",
      "http://user:Hid3MePw%zz@proxy:3128",
      "http://user:Hid3MePw%@proxy:3128",
      "http://user:Hid3MePw@pro xy:3128",
      "http://user:Hid3MePw@proxy:3128/\x01",
      "http://user:Hid3MePw\x7f@proxy:3128",
      "http://user:Hid3MePw\xff\xfe@proxy:3128",
      "http://user:Hid3MePw@@proxy:3128",
      "http://user:Hid3MePw:extra@proxy:3128",
      "://user:Hid3MePw@proxy:3128",
      "ht tp://user:Hid3MePw@proxy:3128",
      "http://user:Hid3MePw@" + std::string(100000, 'h') + ":3128",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value.substr(0, 80));
    std::vector<std::string> lines;
    log::SetDiagnosticSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
    (void)WithEnv({{"HTTPS_PROXY", value}, {"NO_PROXY", "other.example"}}).Get("https", ParseTargetUrl("https://b.example", "https"));
    log::SetDiagnosticSinkForTesting(nullptr);
    for (const auto& line : lines) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line.substr(0, 400);
      EXPECT_EQ(line.find("Hid3"), std::string::npos) << line.substr(0, 400);
    }
    EXPECT_EQ(MaskCredentials(value).find("Hid3"), std::string::npos) << MaskCredentials(value).substr(0, 400);
  }
}

}  // namespace
}  // namespace korvex::proxy
