// Sockets: a TCP port held on both loopback addresses while the caller needs it, and a
// line-by-line exchange with a local server over a Unix socket, bounded in time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/guards.hpp"

namespace kestrow {

// Binds a TCP socket to [::1]:port with IPV6_V6ONLY and without SO_REUSEADDR or SO_REUSEPORT,
// and never listens on it: while it is open, nobody else can bind [::1]:port, with or without
// those options, and a connection to it is refused at once. Close-on-exec. An invalid descriptor
// when the port is taken there (error EADDRINUSE) or the host has no IPv6 loopback (error
// EADDRNOTAVAIL or EAFNOSUPPORT). Raises "<op> [::1]:<port>: <reason>" (op socket, setsockopt
// or bind) on any other failure.
UniqueFd holdIPv6Loopback(int port, int& error);

// Binds a TCP socket to 127.0.0.1:port the same way, without listening: nobody else can bind
// the port there while it is open, and it shows in no list of listening sockets. An invalid
// descriptor when the port is taken there (error EADDRINUSE). Raises "<op> 127.0.0.1:<port>:
// <reason>" on any other failure.
UniqueFd holdIPv4Loopback(int port, int& error);

struct LoopbackPort {
  int port = 0;       // 0 when no port was found
  UniqueFd ipv4Hold;  // holdIPv4Loopback's socket on 127.0.0.1:port
  UniqueFd ipv6Hold;  // holdIPv6Loopback's socket on [::1]:port, where one was asked for and
                      // the host has an IPv6 loopback
};

// The ports the system hands out when a program binds port 0: net.ipv4.ip_local_port_range
// without net.ipv4.ip_local_reserved_ports, which the administrator keeps for services. Raises
// the read error of either file, or "invalid port range in <file>: <text>".
std::vector<int> localPortRange();

// A port free on 127.0.0.1 and held there; with alsoIPv6, free on ::1 as well (where the host has
// an IPv6 loopback) and held there too, so that a client that tries ::1 before 127.0.0.1 (as one
// does for "localhost") can reach nothing else there. Tries every one of ports in an order drawn
// at random, so that nobody can tell in advance which port comes next, and sets tries to the
// number tried; port 0 when none is free.
LoopbackPort holdFreeLoopbackPort(std::vector<int> ports, bool alsoIPv6, size_t& tries);

using Deadline = std::chrono::steady_clock::time_point;

// Connects a stream socket to the Unix socket at path without waiting: a server whose backlog is
// full (one that has stopped accepting) counts as unreachable. An invalid descriptor on failure.
UniqueFd connectUnixSocket(const std::string& path);

// Writes all of text to the socket before deadline; false when that fails or time runs out.
bool sendText(int socket, std::string_view text, Deadline deadline);

// The next line from the socket, without its line feed, read before deadline; nothing at the end
// of the stream, on an error or when time runs out. pending keeps what arrived after the line.
std::optional<std::string> receiveLine(int socket, std::string& pending, Deadline deadline);

}  // namespace kestrow
