/*
 * Checks ProxyFromEnvironment against a table: the row's variables are set, the URL is looked up,
 * and the result must equal the expected text, where empty means a direct connection. Two
 * ScopedEnv objects per pass, one for a clean start and one for the row, keep the rows apart. The
 * environment belongs to the whole process, so nothing else may change it while a row runs.
 */
#include <gtest/gtest.h>

#include "base/environment.h"
#include "net/http_transport.h"
#include "support/scoped_env.h"

namespace korvex::net {
namespace {

using korvex::testing::ScopedEnv;

TEST(ProxyFromEnvironment, SchemeVariablesBypassListAndLoopback) {
  const struct {
    const char* what;
    std::vector<ScopedEnv::Setting> env;
    // An http URL without a port counts as port 80, so the list entry "b.example:8080" does not
    // cover it and the proxy stays.
    const char* url;
    const char* proxy;
    // For rows that give the two spellings of a variable different values: where names ignore
    // letter case they are one variable and cannot hold both.
    bool needs_case_sensitive_names = false;
  } kCases[] = {
      {"nothing set", {}, "http://backend.example/x", ""},
      {"http", {{"HTTP_PROXY", "http://p:3128"}}, "http://backend.example/x", "http://p:3128"},
      {"lower case", {{"http_proxy", "http://p:3128"}}, "http://backend.example/x", "http://p:3128"},
      {"upper case first", {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:2"}}, "http://b.example",
       "http://up:1", true},
      {"https has its own", {{"HTTP_PROXY", "http://p:1"}}, "https://backend.example/x", ""},
      {"https", {{"HTTPS_PROXY", "http://s:2"}}, "https://backend.example/x", "http://s:2"},
      // As written: the transport reads it as an http:// proxy.
      {"no scheme", {{"HTTP_PROXY", "p.example:8080"}}, "http://b.example", "p.example:8080"},
      {"credentials kept", {{"HTTP_PROXY", "http://u:pw@p:1"}}, "http://b.example", "http://u:pw@p:1"},
      {"localhost direct", {{"HTTP_PROXY", "http://p:1"}}, "http://localhost:8080/x", ""},
      {"no_proxy absolute host", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "http://api.example.com./x", ""},
      {"no_proxy absolute entry", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com."}},
       "http://example.com/x", ""},
      {"127.x direct", {{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.2/x", ""},
      {"::1 direct", {{"HTTP_PROXY", "http://p:1"}}, "http://[::1]:80/x", ""},
      {"no_proxy star", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "http://b.example", ""},
      {"no_proxy domain covers subdomain", {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "example.com"}},
       "http://api.example.com/x", ""},
      {"no_proxy leading dot", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", " other, .example.com"}},
       "http://api.example.com/x", ""},
      {"no_proxy leading dot, not the domain", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}},
       "http://example.com/x", "http://p:1"},
      {"either list", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "other.org"}, {"no_proxy", "b.example"}},
       "http://b.example/x", "", true},
      {"no_proxy suffix is not a label", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "ample.com"}},
       "http://example.com/x", "http://p:1"},
      {"no_proxy port must match", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "b.example:8080"}},
       "http://b.example/x", "http://p:1"},
      {"no_proxy port matches", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "b.example:8080"}},
       "http://b.example:8080/x", ""},
      {"no_proxy network", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.2.3.4/x", ""},
      {"no_proxy other network", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://11.2.3.4/x",
       "http://p:1"},
      {"no_proxy letter case", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "B.Example"}}, "http://b.EXAMPLE/x", ""},
  };
  // Windows folds the letter case of variable names: one variable, not two.
  const bool case_sensitive_names = [] {
    // The name is set in upper case and looked up in lower case: a hit means that case is folded.
    // The result is taken before probe is destroyed at the end of the lambda.
    ScopedEnv probe({ScopedEnv::Setting("KORVEX_CASE_PROBE", "1")});
    return !GetEnv("korvex_case_probe").has_value();
  }();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Skipped before the row's environment is set up; the row does not count as a failure.
    if (c.needs_case_sensitive_names && !case_sensitive_names) continue;
    // Built before env so that the row's settings go on top; destruction runs in reverse, env
    // first.
    ScopedEnv clean(ScopedEnv::NoProxy());
    ScopedEnv env(c.env);
    EXPECT_EQ(ProxyFromEnvironment(c.url), c.proxy);
  }
}

}  // namespace
}  // namespace korvex::net
