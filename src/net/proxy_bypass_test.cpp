#include "net/proxy_bypass.h"

#include <gtest/gtest.h>

#include <string>

namespace korvex::net {
namespace {

// The one grammar of NO_PROXY and of Windows' bypass lists.
TEST(BypassListCovers, Table) {
  struct Case {
    std::string list, host, port;
    bool want;
  };
  const Case cases[] = {
      {"example.com", "example.com", "443", true},
      {"example.com", "api.example.com", "443", true},         // and the names below
      {"example.com", "badexample.com", "443", false},         // the dot is required
      {".example.com", "example.com", "443", false},           // only the names below
      {".example.com", "a.b.example.com", "443", true},
      {"*.example.com", "example.com", "443", false},
      {"Example.COM", "api.example.com", "443", true},         // host names know no letter case
      {"example.com", "EXAMPLE.com", "443", true},
      {"10.0.0.*", "10.0.0.7", "8443", true},
      {"10.0.0.*", "10.0.1.7", "443", false},
      {"host[0-9].lan", "host1.lan", "443", true},
      {"host[^0-9].lan", "host1.lan", "443", false},
      {"?.lan", "h.lan", "443", true},
      {"*", "anything.example", "443", true},
      {"example.com:8443", "example.com", "8443", true},      // a port narrows the entry
      {"example.com:8443", "example.com", "443", false},
      {"example.com:8443", "example.com", "", false},
      {"10.0.0.0/8", "10.2.3.4", "443", true},
      {"10.0.0.0/8", "11.2.3.4", "443", false},
      {"10.0.0.0/33", "10.2.3.4", "443", false},
      {"10.0.0.0/8", "backend.example", "443", false},
      {"fd00::/8", "[fd12::1]", "443", true},
      {"fd00::/8", "10.2.3.4", "443", false},
      {"::1", "[::1]", "443", true},                         // an address, whatever its spelling
      {"[::1]:8443", "[::1]", "8443", true},
      {"[0:0::1]", "::1", "443", true},
      {"127.0.0.1", "127.0.0.2", "443", false},
      {"<local>", "localhost", "443", true},
      {"<local>", "127.8.9.10", "443", true},
      {"<local>", "intranet", "443", false},                  // not "names without a dot"
      {" , ,  other.org , example.com ,", "example.com", "443", true},  // trimmed, empty entries skipped
      {"[,example.com", "example.com", "443", false},         // a malformed pattern ends the check
      {"other.org,[z-,example.com", "example.com", "443", false},
      {"example.com,[", "example.com", "443", true},          // a match before it stands
      {"", "example.com", "443", false},
      {"example.com", "example.com.", "443", true},           // one trailing dot: the absolute form
      {"example.com.", "example.com", "443", true},
      {"example.com.", "api.example.com.", "443", true},
      {".example.com.", "api.example.com", "443", true},
      {"example.com.:8443", "example.com.", "8443", true},
      {"<local>", "localhost.", "443", true},
      {"example.com", "example.com..", "443", false},          // only one
      {"example.com.", "badexample.com", "443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + " / " + c.host + ":" + c.port);
    EXPECT_EQ(BypassListCovers(c.list, ",", c.host, c.port), c.want);
  }
  EXPECT_TRUE(BypassListCovers("x.org;example.com", ";", "a.example.com", "443"));
  EXPECT_FALSE(BypassListCovers("x.org,example.com", ";", "a.example.com", "443"));
}

}  // namespace
}  // namespace korvex::net
