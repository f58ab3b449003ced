#include "download/proxy.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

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

// Where libcurl connects for a GET of https://host:port/ with a proxy and noProxy handed over as
// the download hands them: "proxy" or "direct". Nothing leaves the process: a name resolves from
// a table to a documentation address, and the socket callback refuses the connection.
std::string connectionFor(const std::string& host, int port, const std::string& noProxy) {
  bool isIPv6 = host.find(':') != std::string::npos;
  std::string url = "https://" + (isIPv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  CURL* easy = curl_easy_init();
  // An address stands for itself and needs no entry (an IPv6 one would not even parse).
  std::string pinned = host + ":" + std::to_string(port) + ":192.0.2.2";
  curl_slist* resolve = isIPv6 ? nullptr : curl_slist_append(nullptr, pinned.c_str());
  std::string list = noProxyForLibcurl(noProxy);
  std::string seen;
  auto refuse = [](void* context, curlsocktype, curl_sockaddr* address) -> curl_socket_t {
    char text[INET6_ADDRSTRLEN] = "";
    const void* bytes =
        address->family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&address->addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&address->addr)->sin6_addr);
    ::inet_ntop(address->family, bytes, text, sizeof text);
    *static_cast<std::string*>(context) = text;
    return CURL_SOCKET_BAD;
  };
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "http://192.0.2.1:3128");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, list.c_str());
  curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, static_cast<curl_opensocket_callback>(refuse));
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &seen);
  curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(resolve);
  return seen == "192.0.2.1" ? "proxy" : seen.empty() ? "no connection" : "direct";
}

TEST(NoProxyForLibcurl, ListedNamesAddressesAndBlocksAreReachedDirectly) {
  struct Row {
    std::string host;
    std::string noProxy;
    bool listed;
  };
  const Row rows[] = {
      {"example.com", "", false},
      {"example.com", "example.com", true},
      {"www.example.com", "example.com", true},
      {"example.com", ".example.com", true},
      {"www.example.com", ".example.com", true},
      {"www.example.com", "*.example.com", true},
      {"example.com", "*.example.com", true},
      {"badexample.com", "example.com", false},
      {"example.com.evil.org", "example.com", false},
      {"example.com", "www.example.com", false},
      {"EXAMPLE.com", "Example.COM", true},
      {"example.com", "example.com.", true},
      {"example.com", "a.org,example.com", true},
      {"example.com", " a.org ,, example.com ", true},
      {"example.com", "a.org\texample.com", true},
      {"example.com", "a.org", false},
      {"example.com", "*", true},
      {"example.com", "a.org, *", true},
      {"10.1.2.3", "*", true},
      {"example.com", "*example.com", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.4", "10.1.2.3", false},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"10.1.2.3", "10.1.2.3/32", true},
      {"10.1.2.3", "0.0.0.0/0", true},
      {"10.1.2.3", "10.0.0.0/33", false},
      {"10.1.2.3", "2.3", false},
      {"example.com", "10.0.0.0/8", false},
      {"::1", "::1", true},
      {"::1", "[::1]", true},
      {"::1", "0:0:0:0:0:0:0:1", true},
      {"0:0::1", "::1", true},
      {"fd00::5", "FD00::5", true},
      {"fd00::5", "5", false},
      {"fe80::1", "fd00::/8", false},
      {"10.1.2.3", "::/0", false},
      // libcurl 7.88 has neither ports in entries nor IPv6 blocks: such entries list nothing.
      {"example.com", "example.com:443", false},
      {"127.0.0.1", "127.0.0.1:443", false},
      {"::1", "[::1]:443", false},
      {"fd00::5", "fd00::/8", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host + " in \"" + row.noProxy + "\"");
    EXPECT_EQ(connectionFor(row.host, 443, row.noProxy), row.listed ? "direct" : "proxy");
  }
}

TEST(ProxyFor, ChoosesByScheme) {
  const ProxyEnvironment environment{"http://secure:3128", "http://plain:3128", "direct.org"};
  struct Row {
    ProxyEnvironment environment;
    std::string scheme, expected;
  };
  const Row rows[] = {
      {environment, "https", "http://secure:3128"},
      {environment, "HTTPS", "http://secure:3128"},
      {environment, "http", "http://plain:3128"},
      {environment, "ftp", ""},
      {environment, "", ""},
      {{"", "http://plain:3128", ""}, "https", ""},
      {{"http://secure:3128", "", ""}, "http", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scheme);
    EXPECT_EQ(proxyFor(row.environment, row.scheme), row.expected);
  }
}

}  // namespace
}  // namespace kestrow
