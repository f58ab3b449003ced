#include "util/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/random.hpp"

namespace kestrow {

namespace {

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

// Binds a new TCP socket of family to address (a sockaddr_in or sockaddr_in6) without any reuse
// option, so that no other socket, whatever its options, can share the port with it.
template <typename Address>
UniqueFd holdLoopback(int family, const Address& address, const std::string& name, int& error) {
  error = 0;
  UniqueFd socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) {
    if (family == AF_INET6 && errno == EAFNOSUPPORT) {
      error = errno;
      return socket;
    }
    fatalSys("socket", name, errno);
  }
  if (family == AF_INET6) {
    // Only ::1 itself: without this, the socket would also claim the port on every IPv4 address.
    const int on = 1;
    if (::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
      fatalSys("setsockopt", name, errno);
    }
  }
  // The socket API takes every address family through the generic sockaddr.
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = errno;
    // EADDRNOTAVAIL: lo has no ::1, also when IPv6 is disabled on it.
    if (error == EADDRINUSE || (family == AF_INET6 && error == EADDRNOTAVAIL)) return UniqueFd();
    fatalSys("bind", name, error);
  }
  return socket;
}

constexpr const char* portRangeFile = "/proc/sys/net/ipv4/ip_local_port_range";
constexpr const char* reservedPortsFile = "/proc/sys/net/ipv4/ip_local_reserved_ports";

// "first-last" or "port" (separator '-'), or "first<blanks>last" (separator ' '): the ports,
// from first to last.
std::optional<std::pair<int, int>> parsePortSpan(std::string_view text, char separator) {
  auto number = [](std::string_view digits, int& value) {
    const char* end = digits.data() + digits.size();
    auto [at, error] = std::from_chars(digits.data(), end, value);
    return error == std::errc() && at == end && value >= 1 && value <= 65535;
  };
  const size_t split = text.find(separator);
  int first = 0, last = 0;
  if (split == std::string_view::npos) {
    if (!number(text, first)) return std::nullopt;
    return std::pair(first, first);
  }
  std::string_view rest = text.substr(split + 1);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (!number(text.substr(0, split), first) || !number(rest, last) || first > last) {
    return std::nullopt;
  }
  return std::pair(first, last);
}

std::string readSetting(const char* path) {
  std::string text = readFile(path);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

[[noreturn]] void invalidSetting(const char* path, const std::string& text) {
  fatal(std::string("invalid port range in ") + path + ": " + text);
}

}  // namespace

UniqueFd holdIPv6Loopback(int port, int& error) {
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_port = htons(static_cast<uint16_t>(port));
  loopback.sin6_addr = in6addr_loopback;
  return holdLoopback(AF_INET6, loopback, "[::1]:" + std::to_string(port), error);
}

UniqueFd holdIPv4Loopback(int port, int& error) {
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_port = htons(static_cast<uint16_t>(port));
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return holdLoopback(AF_INET, loopback, "127.0.0.1:" + std::to_string(port), error);
}

std::vector<int> localPortRange() {
  // The tab between the two numbers is what the kernel writes; blanks are what people write.
  std::string range = readSetting(portRangeFile);
  for (char& c : range) {
    if (c == '\t') c = ' ';
  }
  const std::optional<std::pair<int, int>> span = parsePortSpan(range, ' ');
  if (!span) invalidSetting(portRangeFile, range);

  std::vector<bool> reserved(65536, false);
  const std::string reservedText = readSetting(reservedPortsFile);
  for (size_t at = 0; at < reservedText.size();) {
    size_t end = reservedText.find(',', at);
    if (end == std::string::npos) end = reservedText.size();
    const std::optional<std::pair<int, int>> ports =
        parsePortSpan(std::string_view(reservedText).substr(at, end - at), '-');
    if (!ports) invalidSetting(reservedPortsFile, reservedText);
    for (int port = ports->first; port <= ports->second; ++port) {
      reserved[static_cast<size_t>(port)] = true;
    }
    at = end + 1;
  }

  std::vector<int> ports;
  for (int port = span->first; port <= span->second; ++port) {
    if (!reserved[static_cast<size_t>(port)]) ports.push_back(port);
  }
  return ports;
}

LoopbackPort holdFreeLoopbackPort(std::vector<int> ports, bool alsoIPv6, size_t& tries) {
  std::mt19937_64 generator(randomSeed("port choice"));
  std::shuffle(ports.begin(), ports.end(), generator);
  tries = 0;
  for (int port : ports) {
    ++tries;
    LoopbackPort candidate;
    int error = 0;
    candidate.ipv4Hold = holdIPv4Loopback(port, error);
    if (!candidate.ipv4Hold) continue;
    if (alsoIPv6) {
      candidate.ipv6Hold = holdIPv6Loopback(port, error);
      if (error == EADDRINUSE) continue;
    }
    candidate.port = port;
    return candidate;
  }
  return LoopbackPort();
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
