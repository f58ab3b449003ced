/*
 * Picks the proxy for a request from values read out of the environment beforehand, so the
 * decision itself depends on nothing but its arguments. proxyFor chooses a variable by scheme and
 * then lets isListedInNoProxy overrule it. That function normalizes the host once, parses it as an
 * address where it can, and hands both forms to entryLists for one list entry after another until
 * one matches. An entry that cannot be parsed lists nothing and does not stop the search.
 */
#include "download_proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <optional>
#include <string_view>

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

std::string lowerCase(std::string_view text) {
  std::string lowered(text);
  // The cast matters: std::tolower is undefined for a negative char, which a byte above 127 can
  // be.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

// An IP address as its bytes in network order: 4 for IPv4, 16 for IPv6.
struct Address {
  std::array<unsigned char, 16> bytes{};
  size_t size = 0;
};

std::optional<Address> parseAddress(const std::string& text) {
  Address address;
  if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
    address.size = 4;
    return address;
  }
  if (::inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
    address.size = 16;
    return address;
  }
  return std::nullopt;
}

// Whether the first prefixBits bits of both addresses agree.
bool samePrefix(const Address& a, const Address& b, size_t prefixBits) {
  for (size_t i = 0; i < a.size && prefixBits > 0; ++i) {
    size_t bits = prefixBits < 8 ? prefixBits : 8;
    auto mask = static_cast<unsigned char>(0xff << (8 - bits));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
    prefixBits -= bits;
  }
  return true;
}

std::optional<int> parsePort(std::string_view text) {
  // Also reads prefix lengths. Five digits cannot overflow an int; whether the number is in range
  // is left to the caller.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  return port;
}

std::string withoutFinalDot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

bool entryLists(std::string entry, const std::string& host, const std::optional<Address>& hostIP,
                int port) {
  if (entry == "*") return true;
  if (size_t slash = entry.find('/'); slash != std::string::npos) {
    std::optional<Address> block = parseAddress(entry.substr(0, slash));
    std::optional<int> bits = parsePort(std::string_view(entry).substr(slash + 1));
    if (!block || !bits || !hostIP || hostIP->size != block->size) return false;
    if (static_cast<size_t>(*bits) > block->size * 8) return false;
    return samePrefix(*hostIP, *block, static_cast<size_t>(*bits));
  }
  // Tried before any search for a port, since the last colon of "fd00::1" would otherwise split
  // off a port 1.
  if (std::optional<Address> address = parseAddress(entry)) {
    return hostIP && hostIP->size == address->size && hostIP->bytes == address->bytes;
  }
  // What is left is a name or an address with a port: "example.com:8080", "[::1]:8080".
  std::optional<int> entryPort;
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string::npos) return false;
    std::string_view rest = std::string_view(entry).substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !(entryPort = parsePort(rest.substr(1)))) return false;
    }
    // For "[::1]:8080" close is 4, so three characters remain: "::1".
    entry = entry.substr(1, close - 1);
  } else if (size_t colon = entry.rfind(':'); colon != std::string::npos) {
    if (!(entryPort = parsePort(std::string_view(entry).substr(colon + 1)))) return false;
    entry.resize(colon);
  }
  if (entryPort && *entryPort != port) return false;
  if (std::optional<Address> address = parseAddress(entry)) {
    return hostIP && hostIP->size == address->size && hostIP->bytes == address->bytes;
  }
  // An address is never listed by a name, not even one that looks like its tail.
  if (hostIP) return false;
  if (entry.starts_with("*.")) {
    entry.erase(0, 2);
  } else if (entry.starts_with(".")) {
    entry.erase(0, 1);
  }
  entry = withoutFinalDot(entry);
  // Entries such as "." or ":8080" leave no name and list nothing.
  if (entry.empty()) return false;
  return host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                           host[host.size() - entry.size() - 1] == '.');
}

}  // namespace

ProxyEnvironment readProxyEnvironment(const std::function<const char*(const char*)>& getVariable) {
  // Filled by position: the order must stay that of the struct's fields, as three strings swapped
  // would still compile.
  return {variable(getVariable, "HTTPS_PROXY", "https_proxy"),
          variable(getVariable, "HTTP_PROXY", "http_proxy"),
          variable(getVariable, "NO_PROXY", "no_proxy")};
}

bool isListedInNoProxy(const std::string& host, int port, const std::string& noProxy) {
  std::string normalHost = withoutFinalDot(lowerCase(host));
  if (normalHost.size() >= 2 && normalHost.front() == '[' && normalHost.back() == ']') {
    normalHost = normalHost.substr(1, normalHost.size() - 2);
  }
  std::optional<Address> hostIP = parseAddress(normalHost);
  std::string list = lowerCase(noProxy);
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find_first_of(", \t", start);
    if (end == std::string::npos) end = list.size();
    // Adjacent separators, as in "a, b", give an empty piece, which is skipped.
    if (end > start && entryLists(list.substr(start, end - start), normalHost, hostIP, port)) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

std::string proxyFor(const ProxyEnvironment& environment, const std::string& scheme,
                     const std::string& host, int port) {
  std::string lowerScheme = lowerCase(scheme);
  const std::string* proxy = lowerScheme == "https"  ? &environment.httpsProxy
                             : lowerScheme == "http" ? &environment.httpProxy
                                                     : nullptr;
  if (proxy == nullptr || proxy->empty()) return "";
  if (isListedInNoProxy(host, port, environment.noProxy)) return "";
  return *proxy;
}

}  // namespace kestrow
