#include "net/proxy/url_parts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex::proxy {
namespace {

TEST(PrefixScheme, Table) {
  struct Case {
    std::string text, scheme, want;
  };
  const Case cases[] = {
      {"//h:1", "http", "http://h:1"},
      {"//h:1", "", "//h:1"},
      {"x://h:1", "https", "x://h:1"},
      {"socks5://h:1", "", "socks5://h:1"},
      {"h:1", "", "//h:1"},
      {"h:1", "https", "https://h:1"},
      {"u:p@h/x://y", "https", "u:p@h/x://y"},  // "://" anywhere keeps the text
      {"", "", "//"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.scheme);
    EXPECT_EQ(PrefixScheme(c.text, c.scheme), c.want);
  }
}

TEST(ParseUrl, TrimsAndDefaultsTheScheme) {
  auto url = ParseUrl("  127.0.0.1:3128 \t", "");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(url->scheme, "");
  EXPECT_EQ(url->host, "127.0.0.1");
  EXPECT_EQ(url->port, "3128");

  url = ParseUrl("proxy:8080", "https");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(url->scheme, "https");

  url = ParseUrl("HTTP://proxy:8080", "https");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(url->scheme, "http");

  url = ParseUrl("http://proxy:port", "");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(), R"(invalid URL "http://proxy:port": port "port" is not a number)");
}

TEST(ParseTargetUrl, KeepsSchemeAndHostOnly) {
  struct Case {
    std::string text, scheme, want;
  };
  const Case cases[] = {
      {"https://u:p@backend.example:8443/api/v1/x?q=1#f", "", "https://backend.example:8443"},
      {"backend.example/api", "https", "https://backend.example"},
      {"http://[::1]:80/x", "https", "http://[::1]:80"},
      {"https://", "", "https://*"},          // no host
      {"http://h:bad/", "https", "//*"},      // does not parse
      {"\x7f", "", "//*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const net::Url target = ParseTargetUrl(c.text, c.scheme);
    EXPECT_EQ(target.ToString(), c.want);
    EXPECT_FALSE(target.has_user);
    EXPECT_TRUE(target.path.empty());
    EXPECT_TRUE(target.query.empty());
    EXPECT_TRUE(target.fragment.empty());
  }
}

TEST(SplitHostPort, Table) {
  struct Case {
    std::string text;  // parsed with ParseUrl, no default scheme
    std::string host;
    std::uint16_t port;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"http://127.0.0.1:3128", "127.0.0.1", 3128, ""},
      {"http://127.0.0.1", "127.0.0.1", 0, ""},
      {"[::1]", "[::1]", 0, ""},
      {"[::1]:3128", "[::1]", 3128, ""},
      {"h:0", "h", 0, ""},
      {"h:65535", "h", 65535, ""},
      {"h:65536", "", 0, R"(SplitHostPort "h:65536": port "65536" is above 65535)"},
      {"h:70000", "", 0, R"(SplitHostPort "h:70000": port "70000" is above 65535)"},
      {"h:99999999999999999999", "", 0,
       R"(SplitHostPort "h:99999999999999999999": port "99999999999999999999" is above 65535)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = ParseUrl(c.text, "");
    ASSERT_TRUE(url) << url.error().message();
    const auto split = SplitHostPort(*url);
    if (c.error.empty()) {
      ASSERT_TRUE(split) << split.error().message();
      EXPECT_EQ(split->host, c.host);
      EXPECT_EQ(split->port, c.port);
    } else {
      ASSERT_FALSE(split);
      EXPECT_EQ(split.error().message(), c.error);
      ASSERT_NE(split.error().inner(), nullptr);  // the cause stays reachable
    }
  }
  // A host record set by hand (not through the parser) with a non-digit port.
  net::Url odd;
  odd.host = " h";
  odd.port = "8x";
  const auto bad = SplitHostPort(odd);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(SplitHostPort " h:8x": port "8x" is not a number)");
}

TEST(IsLoopbackHost, Table) {
  struct Case {
    std::string host;
    bool want;
  };
  const Case cases[] = {
      {"localhost", true},         {" 127.0.0.1 ", true},        {"127.8.9.10", true},
      {"[::1]", true},             {"::1", true},                {"::ffff:127.0.0.1", true},
      {"[::ffff:127.1.2.3]", true}, {"0:0:0:0:0:0:0:1", true},    {"LOCALHOST", false},
      {"0.0.0.0", false},          {"10.0.0.1", false},          {"::", false},
      {"::2", false},              {"::ffff:10.0.0.1", false},   {"127.0.0.01", false},
      {"127.0.0", false},          {"127.0.0.1.1", false},       {"128.0.0.1", false},
      {"[]", false},               {"[", false},                 {"", false},
      {"1::2::3", false},          {"12345::1", false},          {"::1:", false},
      {"example.com", false},      {"localhost.", false},        {"1:2:3:4:5:6:7:8:9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(net::IsLoopbackHost(c.host), c.want);
  }
}

TEST(MaskCredentials, Table) {
  struct Case {
    std::string address, want;
  };
  const Case cases[] = {
      {"http://user:secret@127.0.0.1:3128", "http://<username>:<password>@127.0.0.1:3128"},
      {"http://user@127.0.0.1:3128", "http://<username>@127.0.0.1:3128"},
      {"http://127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"user:secret@proxy:3128", "<username>:<password>@proxy:3128"},
      {"//user:secret@proxy:3128", "//<username>:<password>@proxy:3128"},
      {"http://a:b@c:d@proxy:1/x", "http://<username>:<password>@proxy:1/x"},
      // Characters that end an authority, unescaped inside a password.
      {"http://user:pa/ss@proxy:1", "http://<username>:<password>@proxy:1"},
      {"http://user:p?a#s@proxy:1", "http://<username>:<password>@proxy:1"},
      {"user:p://w@proxy:1", "<username>:<password>@proxy:1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(MaskCredentials(c.address), c.want);
  }
}

}  // namespace
}  // namespace korvex::proxy
