// Sockets: a TCP port on the loopback address, held by a listening socket while the caller needs
// it, the same port held on the IPv6 loopback address, and a line-by-line exchange with a local
// server over a Unix socket, bounded in time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/guards.hpp"

namespace kestrow {

struct LoopbackPort {
  int port = 0;
  UniqueFd socket;  // listening on 127.0.0.1:port until reset or destroyed
};

// Opens a TCP socket listening on 127.0.0.1 with a port the system chooses. Raises
// "<op> 127.0.0.1:0: <reason>" (op socket, bind, listen or getsockname) when that fails.
LoopbackPort listenOnLoopback();

// Binds a TCP socket to [::1]:port with IPV6_V6ONLY and without SO_REUSEADDR or SO_REUSEPORT,
// and never listens on it: while it is open, nobody else can bind [::1]:port, with or without
// those options, and a connection to it is refused at once. Close-on-exec. An invalid descriptor
// when the port is taken there (error EADDRINUSE) or the host has no IPv6 loopback (error
// EADDRNOTAVAIL or EAFNOSUPPORT). Raises "<op> [::1]:<port>: <reason>" (op socket, setsockopt
// or bind) on any other failure.
UniqueFd holdIPv6Loopback(int port, int& error);

struct DualLoopbackPort {
  LoopbackPort ipv4;  // listening on 127.0.0.1:port, as listenOnLoopback's
  UniqueFd ipv6Hold;  // holdIPv6Loopback's socket on [::1]:port; invalid without IPv6 loopback
};

// A port free on both loopback addresses, so that a client that tries ::1 before 127.0.0.1 (as
// one does for "localhost") can reach nothing else there. Tries at most maxTries ports, each
// still held while the next is tried; raises listenOnLoopback's and holdIPv6Loopback's errors,
// and "bind [::1]:<last port>: address already in use" when every port tried is taken on ::1.
DualLoopbackPort listenOnBothLoopbacks(int maxTries = 32);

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
