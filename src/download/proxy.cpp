#include "download/proxy.hpp"

#include <arpa/inet.h>

#include <string_view>

#include "util/text.hpp"

namespace kestrow {
namespace {

std::string variable(const std::function<const char*(const char*)>& getVariable,
                     const char* upperName, const char* lowerName) {
  for (const char* name : {upperName, lowerName}) {
    const char* value = getVariable(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// The text of an IPv6 address in the form libcurl gives a location's host ("::1" for
// "0:0:0:0:0:0:0:1"), which it compares as text; "" when text is no IPv6 address.
std::string canonicalIPv6(const std::string& text) {
  unsigned char address[16];
  char canonical[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET6, text.c_str(), address) != 1) return "";
  if (::inet_ntop(AF_INET6, address, canonical, sizeof canonical) == nullptr) return "";
  return canonical;
}

bool isIPv4(const std::string& text) {
  unsigned char address[4];
  return ::inet_pton(AF_INET, text.c_str(), address) == 1;
}

// One entry in libcurl's terms, where libcurl 7.88 reads ours differently.
std::string libcurlEntry(std::string entry) {
  if (entry.starts_with("*.")) return entry.substr(1);
  if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
    entry = entry.substr(1, entry.size() - 2);
  }
  if (std::string address = canonicalIPv6(entry); !address.empty()) return address;
  // libcurl compares a block of no bits as a plain address; two halves cover every address.
  if (entry.ends_with("/0") && isIPv4(entry.substr(0, entry.size() - 2))) {
    return "0.0.0.0/1,128.0.0.0/1";
  }
  return entry;
}

}  // namespace

ProxyEnvironment readProxyEnvironment(const std::function<const char*(const char*)>& getVariable) {
  return {variable(getVariable, "HTTPS_PROXY", "https_proxy"),
          variable(getVariable, "HTTP_PROXY", "http_proxy"),
          variable(getVariable, "NO_PROXY", "no_proxy")};
}

std::string proxyFor(const ProxyEnvironment& environment, const std::string& scheme) {
  std::string lowerScheme = lowerCase(scheme);
  if (lowerScheme == "https") return environment.httpsProxy;
  if (lowerScheme == "http") return environment.httpProxy;
  return "";
}

std::string noProxyForLibcurl(const std::string& noProxy) {
  std::string list;
  size_t start = 0;
  while (start < noProxy.size()) {
    size_t end = noProxy.find_first_of(", \t", start);
    if (end == std::string::npos) end = noProxy.size();
    if (end > start) {
      std::string entry = noProxy.substr(start, end - start);
      // libcurl takes "*" only as the whole list.
      if (entry == "*") return "*";
      list += (list.empty() ? "" : ",") + libcurlEntry(entry);
    }
    start = end + 1;
  }
  return list;
}

}  // namespace kestrow
