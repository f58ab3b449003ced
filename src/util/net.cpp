#include "util/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "util/error.hpp"

namespace kestrow {

namespace {

constexpr const char* anyLoopbackPort = "127.0.0.1:0";

}  // namespace

LoopbackPort listenOnLoopback() {
  LoopbackPort result;
  // Close-on-exec, so that no program we start keeps the port from the one it is meant for.
  result.socket = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!result.socket) fatalSys("socket", anyLoopbackPort, errno);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket API takes every address family through the generic sockaddr.
  if (::bind(result.socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
      0) {
    fatalSys("bind", anyLoopbackPort, errno);
  }
  if (::listen(result.socket.get(), 1) != 0) fatalSys("listen", anyLoopbackPort, errno);

  socklen_t length = sizeof address;
  if (::getsockname(result.socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fatalSys("getsockname", anyLoopbackPort, errno);
  }
  result.port = ntohs(address.sin_port);
  return result;
}

}  // namespace kestrow
