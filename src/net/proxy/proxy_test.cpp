#include "net/proxy/proxy.h"

#include <gtest/gtest.h>

#include <string>

#include "net/proxy/url_parts.h"

namespace korvex::api::proxy {
namespace {

Result<ProxyPtr> Make(std::string_view address, std::string_view src = "test") {
  auto url = ParseURL(address, "");
  if (!url) return Fail(url.error());
  return NewProxy(&*url, src);
}

TEST(NewProxy, FieldsAndDefaultPort) {
  struct Case {
    std::string address;
    std::string protocol, host;
    std::uint16_t port;
    std::string url;  // text of URL()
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
    const Proxy& p = **made;
    EXPECT_EQ(p.Protocol(), c.protocol);
    EXPECT_EQ(p.Host(), c.host);
    EXPECT_EQ(p.Port(), c.port);
    EXPECT_EQ(p.Src(), "test");
    EXPECT_EQ(p.URL().ToString(), c.url);
  }
}

TEST(NewProxy, Failures) {
  EXPECT_EQ(NewProxy(nullptr, "x").error().message(), "nil URL");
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
    std::string username;
    bool has_user;
    std::string password;
    bool has_password;
  };
  const Case cases[] = {
      {"http://alice:s3cret@127.0.0.1:3128", "Environment[HTTPS_PROXY]|http://<username>:<password>@127.0.0.1:3128",
       R"({"host":"127.0.0.1","password":"<password>","port":3128,"protocol":"http",)"
       R"("src":"Environment[HTTPS_PROXY]","username":"alice"})",
       "alice", true, "s3cret", true},
      {"http://alice@127.0.0.1:3128", "Environment[HTTPS_PROXY]|http://<username>@127.0.0.1:3128",
       R"({"host":"127.0.0.1","password":null,"port":3128,"protocol":"http",)"
       R"("src":"Environment[HTTPS_PROXY]","username":"alice"})",
       "alice", true, "", false},
      {"http://alice:@127.0.0.1:3128", "Environment[HTTPS_PROXY]|http://<username>:<password>@127.0.0.1:3128",
       R"({"host":"127.0.0.1","password":"<password>","port":3128,"protocol":"http",)"
       R"("src":"Environment[HTTPS_PROXY]","username":"alice"})",
       "alice", true, "", true},
      {"http://127.0.0.1:3128", "Environment[HTTPS_PROXY]|http://127.0.0.1:3128",
       R"({"host":"127.0.0.1","password":null,"port":3128,"protocol":"http",)"
       R"("src":"Environment[HTTPS_PROXY]","username":null})",
       "", false, "", false},
      {"127.0.0.1:3128", "Environment[HTTPS_PROXY]|://127.0.0.1:3128",
       R"({"host":"127.0.0.1","password":null,"port":3128,"protocol":"",)"
       R"("src":"Environment[HTTPS_PROXY]","username":null})",
       "", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto made = Make(c.address, "Environment[HTTPS_PROXY]");
    ASSERT_TRUE(made) << made.error().message();
    const Proxy& p = **made;
    EXPECT_EQ(p.String(), c.string);
    const auto json = p.MarshalJSON();
    ASSERT_TRUE(json) << json.error().message();
    EXPECT_EQ(*json, c.json);
    EXPECT_EQ(p.Username(), std::make_pair(c.username, c.has_user));
    EXPECT_EQ(p.Password(), std::make_pair(c.password, c.has_password));
    EXPECT_EQ(p.toMap().size(), 6u);
  }
}

}  // namespace
}  // namespace korvex::api::proxy
