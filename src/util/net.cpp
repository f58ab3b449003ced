#include "util/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/error.hpp"

namespace kestrow {

namespace {

constexpr const char* anyLoopbackPort = "127.0.0.1:0";

// Waits until the socket is ready for events or the deadline passes; false on timeout or error.
bool waitReady(int socket, short events, Deadline deadline) {
  for (;;) {
    // Rounded up, so that the wait never ends before the deadline.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{socket, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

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

UniqueFd holdIPv6Loopback(int port, int& error) {
  const std::string address = "[::1]:" + std::to_string(port);
  error = 0;
  UniqueFd socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) {
    if (errno == EAFNOSUPPORT) {
      error = errno;
      return socket;
    }
    fatalSys("socket", address, errno);
  }
  // Only ::1 itself: without this, the socket would also claim the port on every IPv4 address.
  const int on = 1;
  if (::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
    fatalSys("setsockopt", address, errno);
  }
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_port = htons(static_cast<uint16_t>(port));
  loopback.sin6_addr = in6addr_loopback;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) != 0) {
    error = errno;
    // EADDRNOTAVAIL: lo has no ::1, also when IPv6 is disabled on it.
    if (error == EADDRINUSE || error == EADDRNOTAVAIL) return UniqueFd();
    fatalSys("bind", address, error);
  }
  return socket;
}

DualLoopbackPort listenOnBothLoopbacks(int maxTries) {
  // The ports found taken on ::1 stay held on 127.0.0.1 until we are done, so that the system
  // offers another port each time.
  std::vector<LoopbackPort> rejected;
  for (int tries = 0; tries < maxTries; ++tries) {
    DualLoopbackPort candidate{listenOnLoopback(), UniqueFd()};
    int error = 0;
    candidate.ipv6Hold = holdIPv6Loopback(candidate.ipv4.port, error);
    if (error != EADDRINUSE) return candidate;
    rejected.push_back(std::move(candidate.ipv4));
  }
  const int lastPort = rejected.empty() ? 0 : rejected.back().port;
  fatalSys("bind", "[::1]:" + std::to_string(lastPort), EADDRINUSE);
}

UniqueFd connectUnixSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return UniqueFd();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return socket;
  while (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
         0) {
    if (errno != EINTR) return UniqueFd();
  }
  return socket;
}

bool sendText(int socket, std::string_view text, Deadline deadline) {
  while (!text.empty()) {
    if (!waitReady(socket, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL: a server that has gone away must not end us with SIGPIPE.
    ssize_t count = ::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count < 0) return false;
    text.remove_prefix(static_cast<size_t>(count));
  }
  return true;
}

std::optional<std::string> receiveLine(int socket, std::string& pending, Deadline deadline) {
  for (;;) {
    if (size_t end = pending.find('\n'); end != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return line;
    }
    if (!waitReady(socket, POLLIN, deadline)) return std::nullopt;
    char buffer[4096];
    ssize_t count = ::recv(socket, buffer, sizeof buffer, 0);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count <= 0) return std::nullopt;
    pending.append(buffer, static_cast<size_t>(count));
  }
}

}  // namespace kestrow
