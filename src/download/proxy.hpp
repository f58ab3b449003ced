// The proxy of a download, from the environment's proxy variables. Which variable names the proxy
// of a request is ours to choose: libcurl reads only the lower-case http_proxy, and our users set
// either. Which hosts are reached directly libcurl decides, from the no-proxy list we hand it.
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

// The proxy for a request to a location of scheme (in any letter case): the https or the http
// variable, or "" (a direct connection) when that variable is empty or the scheme is neither.
std::string proxyFor(const ProxyEnvironment& environment, const std::string& scheme);

// The no-proxy list as libcurl's CURLOPT_NOPROXY reads it. Entries are separated by commas and
// blanks. "*" lists every host. A name lists itself and every name below it, without regard to
// letter case and a final "."; a leading "." or "*." is ignored. An IPv4 address or block
// ("10.0.0.0/8") lists the addresses it covers; an IPv6 address, also in brackets or another
// spelling of it, lists itself. Each entry that libcurl would read otherwise is written in its
// terms here; an entry with a port, and an IPv6 block, list nothing.
std::string noProxyForLibcurl(const std::string& noProxy);

}  // namespace kestrow
