// A TCP port on the loopback address, held by a listening socket while the caller needs it.
#pragma once

#include "util/fs.hpp"

namespace kestrow {

struct LoopbackPort {
  int port = 0;
  UniqueFd socket;  // listening on 127.0.0.1:port until reset or destroyed
};

// Opens a TCP socket listening on 127.0.0.1 with a port the system chooses. Raises
// "<op> 127.0.0.1:0: <reason>" (op socket, bind, listen or getsockname) when that fails.
LoopbackPort listenOnLoopback();

}  // namespace kestrow
