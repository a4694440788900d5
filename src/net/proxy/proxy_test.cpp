#include "net/proxy/proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/proxy/url_parts.h"

namespace korvex::proxy {
namespace {

Result<Proxy> Make(std::string_view address, std::string_view source = "test") {
  auto url = ParseUrl(address, "");
  if (!url) return Fail(url.error());
  return Proxy::Make(*url, source);
}

TEST(ProxyMake, FieldsAndDefaultPort) {
  struct Case {
    std::string address;
    std::string protocol, host;
    std::uint16_t port;
    std::string url;  // text of ToUrl()
  };
  const Case cases[] = {
      {"http://127.0.0.1", "http", "127.0.0.1", 8443, "http://127.0.0.1:8443"},
      {"https://127.0.0.1", "https", "127.0.0.1", 8443, "https://127.0.0.1:8443"},
      {"127.0.0.1:3128", "", "127.0.0.1", 3128, "//127.0.0.1:3128"},
      {"proxy", "", "proxy", 8443, "//proxy:8443"},
      {"socks5://proxy", "socks5", "proxy", 8443, "socks5://proxy:8443"},  // no entry: the empty protocol's
      {"HTTP://proxy:80", "http", "proxy", 80, "http://proxy:80"},
      {"http://proxy:0", "http", "proxy", 8443, "http://proxy:8443"},
      {"http://[::1]", "http", "[::1]", 8443, "http://[::1]:8443"},
      {"http://[::1]:3128", "http", "[::1]", 3128, "http://[::1]:3128"},
      {"http://u:p%40ss@proxy:3128", "http", "proxy", 3128, "http://u:p%40ss@proxy:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto made = Make(c.address);
    ASSERT_TRUE(made) << made.error().message();
    const Proxy& p = *made;
    EXPECT_EQ(p.Protocol(), c.protocol);
    EXPECT_EQ(p.Host(), c.host);
    EXPECT_EQ(p.Port(), c.port);
    EXPECT_EQ(p.Source(), "test");
    EXPECT_EQ(p.ToUrl().ToString(), c.url);
  }
}

TEST(ProxyMake, Failures) {
  EXPECT_EQ(Make("http://:3128").error().message(), "empty host");
  EXPECT_EQ(Make("http://proxy:70000").error().message(),
            R"(SplitHostPort "proxy:70000": port "70000" is above 65535)");
  // An unescaped "/", "?" or "#" in a password would make its first part the
  // host and port; the error must not repeat any of it.
  for (const char* address :
       {"http://u:12/ss@proxy:3128", "http://u:12?ss@proxy", "http://u:12#ss@proxy", "http://u:x@12#ss@proxy"}) {
    SCOPED_TRACE(address);
    const auto made = Make(address);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message().find("12"), std::string::npos) << made.error().message();
  }
}

TEST(DefaultPorts, ExactlyThreeEntriesOf8443) {
  const auto& table = DefaultPorts();
  ASSERT_EQ(table.size(), 3u);
  for (const char* protocol : {"", "http", "https"}) {
    SCOPED_TRACE(protocol);
    ASSERT_TRUE(table.contains(protocol));
    EXPECT_EQ(table.find(protocol)->second, 8443);
  }
}

TEST(Proxy, StringAndMapMaskCredentials) {
  struct Case {
    std::string address;
    std::string string;
    std::string json;
    std::optional<std::string> username;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {"http://alice:s3cret@127.0.0.1:3128", "Environment[HTTPS_PROXY]|http://<username>:<password>@127.0.0.1:3128",
       R"({"host":"127.0.0.1","password":"<password>","port":3128,"protocol":"http",)"
       R"("src":"Environment[HTTPS_PROXY]","username":"alice"})",
       "alice", "s3cret"},
      {"http://alice@127.0.0.1:3128", "Environment[HTTPS_PROXY]|http://<username>@127.0.0.1:3128",
       R"({"host":"127.0.0.1","password":null,"port":3128,"protocol":"http",)"
       R"("src":"Environment[HTTPS_PROXY]","username":"alice"})",
       "alice", std::nullopt},
      {"http://alice:@127.0.0.1:3128", "Environment[HTTPS_PROXY]|http://<username>:<password>@127.0.0.1:3128",
       R"({"host":"127.0.0.1","password":"<password>","port":3128,"protocol":"http",)"
       R"("src":"Environment[HTTPS_PROXY]","username":"alice"})",
       "alice", ""},
      {"http://127.0.0.1:3128", "Environment[HTTPS_PROXY]|http://127.0.0.1:3128",
       R"({"host":"127.0.0.1","password":null,"port":3128,"protocol":"http",)"
       R"("src":"Environment[HTTPS_PROXY]","username":null})",
       std::nullopt, std::nullopt},
      {"127.0.0.1:3128", "Environment[HTTPS_PROXY]|://127.0.0.1:3128",
       R"({"host":"127.0.0.1","password":null,"port":3128,"protocol":"",)"
       R"("src":"Environment[HTTPS_PROXY]","username":null})",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto made = Make(c.address, "Environment[HTTPS_PROXY]");
    ASSERT_TRUE(made) << made.error().message();
    const Proxy& p = *made;
    EXPECT_EQ(p.ToString(), c.string);
    EXPECT_EQ(p.ToJson(), c.json);
    EXPECT_EQ(p.Username(), c.username);
    EXPECT_EQ(p.Password(), c.password);
    EXPECT_EQ(p.ToJsonObject().size(), 6u);
  }
}

}  // namespace
}  // namespace korvex::proxy
