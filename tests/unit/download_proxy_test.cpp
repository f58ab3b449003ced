#include "download_proxy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kestrow {
namespace {

ProxyEnvironment readFrom(const std::map<std::string, std::string>& variables) {
  return readProxyEnvironment([&](const char* name) -> const char* {
    auto entry = variables.find(name);
    return entry == variables.end() ? nullptr : entry->second.c_str();
  });
}

TEST(ReadProxyEnvironment, UpperCaseWinsAndLowerCaseStandsInWhenItIsUnsetOrEmpty) {
  struct Row {
    std::map<std::string, std::string> variables;
    std::string https, http, noProxy;
  };
  const Row rows[] = {
      {{}, "", "", ""},
      {{{"HTTPS_PROXY", "H"},
        {"https_proxy", "h"},
        {"HTTP_PROXY", "P"},
        {"http_proxy", "p"},
        {"NO_PROXY", "N"},
        {"no_proxy", "n"}},
       "H",
       "P",
       "N"},
      {{{"https_proxy", "h"}, {"http_proxy", "p"}, {"no_proxy", "n"}}, "h", "p", "n"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "h"}, {"HTTP_PROXY", ""}, {"NO_PROXY", ""}},
       "h",
       "",
       ""},
      {{{"ALL_PROXY", "A"}, {"all_proxy", "a"}}, "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.https + "|" + row.http + "|" + row.noProxy);
    ProxyEnvironment environment = readFrom(row.variables);
    EXPECT_EQ(environment.httpsProxy, row.https);
    EXPECT_EQ(environment.httpProxy, row.http);
    EXPECT_EQ(environment.noProxy, row.noProxy);
  }
}

TEST(IsListedInNoProxy, NamesAddressesBlocksAndPorts) {
  struct Row {
    std::string host;
    int port;
    std::string noProxy;
    bool listed;
  };
  const Row rows[] = {
      {"example.com", 443, "", false},
      {"example.com", 443, "example.com", true},
      {"www.example.com", 443, "example.com", true},
      {"example.com", 443, ".example.com", true},
      {"www.example.com", 443, ".example.com", true},
      {"www.example.com", 443, "*.example.com", true},
      {"badexample.com", 443, "example.com", false},
      {"example.com.evil.org", 443, "example.com", false},
      {"example.com", 443, "www.example.com", false},
      {"EXAMPLE.com.", 443, "Example.COM", true},
      {"example.com", 443, "example.com.", true},
      {"example.com", 443, "a.org,example.com", true},
      {"example.com", 443, " a.org ,, example.com ", true},
      {"example.com", 443, "a.org\texample.com", true},
      {"example.com", 443, "a.org", false},
      {"example.com", 443, "*", true},
      {"10.1.2.3", 443, "*", true},
      {"example.com", 443, "*example.com", false},
      {"example.com", 443, "example.com:443", true},
      {"example.com", 8443, "example.com:443", false},
      {"example.com", 443, "example.com:x", false},
      {"10.1.2.3", 443, "10.1.2.3", true},
      {"10.1.2.4", 443, "10.1.2.3", false},
      {"10.1.2.3", 443, "10.0.0.0/8", true},
      {"11.1.2.3", 443, "10.0.0.0/8", false},
      {"10.1.2.3", 443, "10.1.2.3/32", true},
      {"10.1.2.3", 443, "0.0.0.0/0", true},
      {"10.1.2.3", 443, "10.0.0.0/33", false},
      {"10.1.2.3", 443, "2.3", false},
      {"example.com", 443, "10.0.0.0/8", false},
      {"127.0.0.1", 8080, "127.0.0.1:8080", true},
      {"127.0.0.1", 80, "127.0.0.1:8080", false},
      {"::1", 443, "::1", true},
      {"[::1]", 443, "::1", true},
      {"::1", 443, "0:0:0:0:0:0:0:1", true},
      {"::1", 8080, "[::1]:8080", true},
      {"::1", 443, "[::1]:8080", false},
      {"fd00::5", 443, "fd00::/8", true},
      {"fe80::1", 443, "fd00::/8", false},
      {"10.1.2.3", 443, "::/0", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host + ":" + std::to_string(row.port) + " in \"" + row.noProxy + "\"");
    EXPECT_EQ(isListedInNoProxy(row.host, row.port, row.noProxy), row.listed);
  }
}

TEST(ProxyFor, ChoosesByScheme) {
  const ProxyEnvironment environment{"http://secure:3128", "http://plain:3128", "direct.org"};
  struct Row {
    ProxyEnvironment environment;
    std::string scheme, host;
    int port;
    std::string expected;
  };
  const Row rows[] = {
      {environment, "https", "example.com", 443, "http://secure:3128"},
      {environment, "HTTPS", "example.com", 443, "http://secure:3128"},
      {environment, "http", "example.com", 80, "http://plain:3128"},
      {environment, "ftp", "example.com", 21, ""},
      {environment, "https", "www.direct.org", 443, ""},
      {environment, "http", "direct.org", 80, ""},
      {{"", "http://plain:3128", ""}, "https", "example.com", 443, ""},
      {{"http://secure:3128", "", ""}, "http", "example.com", 80, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scheme + "://" + row.host);
    EXPECT_EQ(proxyFor(row.environment, row.scheme, row.host, row.port), row.expected);
  }
}

}  // namespace
}  // namespace kestrow
