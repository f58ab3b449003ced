// Sockets: a TCP port on the loopback address, held by a listening socket while the caller needs
// it, and a line-by-line exchange with a local server over a Unix socket, bounded in time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/fs.hpp"

namespace kestrow {

struct LoopbackPort {
  int port = 0;
  UniqueFd socket;  // listening on 127.0.0.1:port until reset or destroyed
};

// Opens a TCP socket listening on 127.0.0.1 with a port the system chooses. Raises
// "<op> 127.0.0.1:0: <reason>" (op socket, bind, listen or getsockname) when that fails.
LoopbackPort listenOnLoopback();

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
