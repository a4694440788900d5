#include "net/url.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvex::net {
namespace {

using namespace std::string_literals;

TEST(Url, ParsesPartsAndFormatsBack) {
  const auto url = Url::Parse("HTTPS://us%20er:p%40ss@Example.com:8443/a%20b/c?x=1&y=%zz#frag%20ment");
  ASSERT_TRUE(url.has_value()) << url.error().message();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "us er");
  EXPECT_EQ(url->password, "p@ss");
  EXPECT_EQ(url->host, "Example.com");
  EXPECT_EQ(url->port, "8443");
  EXPECT_EQ(url->path, "/a b/c");
  EXPECT_EQ(url->query, "x=1&y=%zz");
  EXPECT_EQ(url->fragment, "frag%20ment");
  EXPECT_EQ(url->ToString(), "https://us%20er:p%40ss@Example.com:8443/a%20b/c?x=1&y=%zz#frag%20ment");
}

TEST(Url, RoundTrips) {
  for (const char* text : {"", "https://h", "https://h/", "http://[::1]:80/x", "relative/path", "/abs/path",
                           "mailto:someone@example.com", "http:/x", "file:///c/x", "http://h?", "//h/p",
                           "http://u@h/", "https://h/a;b,c=d@e:f$+&",
                           // A colon in the host with an empty port after it: dropping
                           // the last ":" made the host's colon read as a port.
                           "https://a:b:/", "https://a:b:80/",
                           // A port without a host.
                           "//:99/path", "http://:8080",
                           // A path beginning "//" without an authority keeps
                           // its second slash escaped (a fuzzing finding).
                           "h-:/%2FFF2FFF@%DBFFhttpFs://user", "/%2Fx"}) {
    SCOPED_TRACE(text);
    const auto url = Url::Parse(text);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->ToString(), text);
  }
}

TEST(Url, Errors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {":foo", R"(invalid URL ":foo": the scheme before ":" is empty)"},
      {"http://h:8x/", R"(invalid URL "http://h:8x/": port "8x" is not a number)"},
      {"http://[::1]x/", R"(invalid URL "http://[::1]x/": "x" after the host is not a port)"},
      {"http://h/%zz", R"(invalid URL "http://h/%zz": "%zz" is not a valid escape)"},
      {"http://h/%4", R"(invalid URL "http://h/%4": "%4" is not a valid escape)"},
      {"http://h/#%g1", R"(invalid URL "http://h/#%g1": "%g1" is not a valid escape)"},
      {"http://%41/", R"(invalid URL "http://%41/": "%41" is not allowed in a host name)"},
      {"1a:b/c", R"(invalid URL "1a:b/c": first path segment "1a:b" holds a colon)"},
      {"http://h/\n", R"(invalid URL "http://h/\n": control character "\n" is not allowed)"},
      {"http://[::1/", R"(invalid URL "http://[::1/": host "[::1" has no closing "]")"},
      {"http://h o/", R"(invalid URL "http://h o/": " " is not allowed in a host name)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = Url::Parse(c.text);
    ASSERT_FALSE(url.has_value()) << url->ToString();
    EXPECT_EQ(url.error().message(), c.error);
  }
}

TEST(Url, PathIsEscapedAndARelativePathGetsASlashAfterTheHost) {
  Url url;
  url.scheme = "https";
  url.host = "h";
  url.path = "a b/c?d%e/\xC3\xA9";
  EXPECT_EQ(url.ToString(), "https://h/a%20b/c%3Fd%25e/%C3%A9");
  // A relative reference whose first segment holds a colon would read as a scheme.
  EXPECT_EQ((Url{.path = "c:d/e"}).ToString(), "./c:d/e");
}

TEST(Url, ResolveReference) {
  // The normal and abnormal examples of RFC 3986 5.4, and the Location forms servers send.
  const auto base = Url::Parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  const std::pair<std::string, std::string> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/../h", "http://a/b/c/h"},
      {"https://other:8443/x/../y?z", "https://other:8443/y?z"},
      {"/next%20step", "http://a/next%20step"},
  };
  for (const auto& [reference, expected] : cases) {
    SCOPED_TRACE(reference);
    const auto resolved = ResolveReference(*base, reference);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
    EXPECT_EQ(resolved->ToString(), expected);
  }

  const auto host_only = Url::Parse("http://h:1");
  ASSERT_TRUE(host_only.has_value());
  EXPECT_EQ(ResolveReference(*host_only, "x")->ToString(), "http://h:1/x");
  EXPECT_FALSE(ResolveReference(*base, "http://h:x/").has_value());
}

// Errors never show user information, however the password defeats the
// parser: the raw text is masked before it is quoted, and a piece the
// parser names inside it reads "<masked>".
TEST(Url, ErrorsShowNoUserInformation) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"http://u:s3cret@h:x", R"(invalid URL "http://<username>:<password>@h:x": port "x" is not a number)"},
      // A "/" in the password ends the authority: the port is a piece of it.
      {"http://u:pa/ss@h:1", R"(invalid URL "http://<username>:<password>@h:1": port "<masked>" is not a number)"},
      {"http://u:s%zz@h", R"(invalid URL "http://<username>:<password>@h": "<masked>" is not a valid escape)"},
      {"http://u:p w@h/",
       R"(invalid URL "http://<username>:<password>@h/": the user information holds a character that must be )"
       R"(percent-escaped)"},
      // A "#" or a quote in the password: the parser quotes the text cut there.
      {"http://u:pa#ss@h:1", R"(invalid URL "http://<username>:<password>@": port "<masked>" is not a number)"},
      {"http://u:p\"q#x@h", R"(invalid URL "http://<username>:<password>@": port "<masked>" is not a number)"},
      {"http://u:pw@h/#%zz", R"(invalid URL "http://<username>:<password>@h/#%zz": "%zz" is not a valid escape)"},
      {"//u@x:sec~ret@h:7x", R"(invalid URL "//<username>:<password>@h:7x": port "7x" is not a number)"},
      // Control bytes and escapes after the user information: the host is
      // quoted with escapes, the password not at all (a fuzzing finding).
      {"//htu:o\0\xff~s ~\0~~~~~~~~~~~~~~~~~\\xf@u\ns ~\xff~"s,
       R"(invalid URL "//<username>:<password>@u\ns ~\xff~": control character "<masked>" is not allowed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = Url::Parse(c.text);
    ASSERT_FALSE(url.has_value()) << url->ToString();
    EXPECT_EQ(url.error().message(), c.error);
  }
}

// One reading of a port for every caller: the transports, proxy addresses,
// the proxy providers' host and port.
TEST(ParsePort, DigitsUpTo65535WithLeadingZeros) {
  const struct {
    std::string_view text;
    std::optional<std::uint16_t> number;
    PortFault fault = PortFault::kNotANumber;
  } kCases[] = {
      {"0", 0},          {"1", 1},           {"80", 80},          {"65535", 65535},
      {"0080", 80},      {"0000065535", 65535},
      {"65536", std::nullopt, PortFault::kOutOfRange},
      {"99999", std::nullopt, PortFault::kOutOfRange},
      // Would wrap a 32-bit or 64-bit sum.
      {"4294967376", std::nullopt, PortFault::kOutOfRange},
      {"184467440737095516160080", std::nullopt, PortFault::kOutOfRange},
      {"", std::nullopt},  {"+80", std::nullopt}, {"-1", std::nullopt},  {" 80", std::nullopt},
      {"80 ", std::nullopt}, {"8 0", std::nullopt}, {"80x", std::nullopt}, {"0x50", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    const auto port = ParsePort(c.text);
    if (c.number) {
      ASSERT_TRUE(port.has_value());
      EXPECT_EQ(*port, *c.number);
    } else {
      ASSERT_FALSE(port.has_value());
      EXPECT_EQ(port.error(), c.fault);
    }
  }
}

TEST(ParsePort, AUrlsPortFallsBackToItsSchemesDefault) {
  const struct {
    std::string_view url;
    std::optional<std::uint16_t> port;
  } kCases[] = {
      {"http://h/", 80},         {"https://h/", 443},        {"HTTPS://h/", 443},
      {"socks5://h", 1080},      {"ftp://h/", 0},            {"https://h:8443/", 8443},
      {"http://[::1]:0081/", 81}, {"http://h:0/", 0},         {"http://h:65536/", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.url));
    const auto url = Url::Parse(c.url);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->PortNumber(), c.port);
  }
}

TEST(MaskUserinfo, AddressesAndFreeText) {
  EXPECT_EQ(MaskUserinfo("http://user:secret@127.0.0.1:3128"), "http://<username>:<password>@127.0.0.1:3128");
  EXPECT_EQ(MaskUserinfo("user@proxy:3128"), "<username>@proxy:3128");
  EXPECT_EQ(MaskUserinfo("http://proxy:3128"), "http://proxy:3128");
  // A library's text that quotes an address.
  EXPECT_EQ(MaskUserinfoInText("Unsupported proxy syntax in '//user:pw@proxy:8080': bad"),
            "Unsupported proxy syntax in '//<username>:<password>@proxy:8080': bad");
  EXPECT_EQ(MaskUserinfoInText(R"(GET "https://u:p@h/x": reset (http://v:q@p:1))"),
            R"(GET "https://<username>:<password>@h/x": reset (http://<username>:<password>@p:1))");
  EXPECT_EQ(MaskUserinfoInText("Failed to connect to proxy.invalid port 3128"),
            "Failed to connect to proxy.invalid port 3128");
}

}  // namespace
}  // namespace korvex::net
