// Choosing the proxy for one HTTP request from the environment's proxy variables.
#pragma once

#include <functional>
#include <string>

namespace kestrow {

// The proxy variables as read once from the environment. For each, the upper-case name wins
// when it is set and not empty, else the lower-case one is used.
struct ProxyEnvironment {
  std::string httpsProxy;  // HTTPS_PROXY or https_proxy: for https locations
  std::string httpProxy;   // HTTP_PROXY or http_proxy: for plain http locations
  std::string noProxy;     // NO_PROXY or no_proxy: hosts reached directly
};

// Reads the three pairs of variables through getVariable, which gives nullptr for an unset one.
ProxyEnvironment readProxyEnvironment(const std::function<const char*(const char*)>& getVariable);

// Whether host (a name or an IP address, IPv6 without brackets) on port is listed in noProxy: a
// list of entries separated by commas and blanks. "*" lists every host. An IP address or a CIDR
// block ("10.0.0.0/8", "fd00::/8") lists the addresses it covers. A name lists itself and every
// name below it; a leading "." or "*." is ignored, so ".example.com" also lists example.com. A
// name may end in ":<port>", which then limits it to that port. Names compare without regard
// to letter case and to a final ".".
bool isListedInNoProxy(const std::string& host, int port, const std::string& noProxy);

// The proxy for a request to scheme://host:port: the https or http variable by scheme, or ""
// (a direct connection) when that variable is empty, the host is listed in the no-proxy variable
// or the scheme is neither.
std::string proxyFor(const ProxyEnvironment& environment, const std::string& scheme,
                     const std::string& host, int port);

}  // namespace kestrow
