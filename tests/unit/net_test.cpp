#include "util/net.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "util/fs.hpp"

namespace kestrow {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct SocketPair {
  SocketPair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ours = UniqueFd(ends[0]);
    theirs = UniqueFd(ends[1]);
  }
  UniqueFd ours;
  UniqueFd theirs;
};

void sendRaw(int socket, const std::string& text) {
  ASSERT_EQ(::send(socket, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
}

TEST(ReceiveLineTest, SplitsLinesWhateverTheChunksAndKeepsTheRest) {
  SocketPair pair;
  const Deadline deadline = Clock::now() + milliseconds(2000);
  std::string pending;
  sendRaw(pair.theirs.get(), "{\"QMP\": {}}\r\n{\"ret");
  EXPECT_EQ(receiveLine(pair.ours.get(), pending, deadline), "{\"QMP\": {}}\r");
  sendRaw(pair.theirs.get(), "urn\": {}}\nlast");
  EXPECT_EQ(receiveLine(pair.ours.get(), pending, deadline), "{\"return\": {}}");
  EXPECT_EQ(pending, "last");
  // A line that the end of the stream cuts short is no line.
  pair.theirs.reset();
  EXPECT_EQ(receiveLine(pair.ours.get(), pending, deadline), std::nullopt);
}

TEST(ReceiveLineTest, APeerThatSaysNothingCostsNoMoreThanTheDeadline) {
  SocketPair pair;
  std::string pending;
  const Clock::time_point began = Clock::now();
  EXPECT_EQ(receiveLine(pair.ours.get(), pending, began + milliseconds(200)), std::nullopt);
  const auto took = Clock::now() - began;
  EXPECT_GE(took, milliseconds(200));
  EXPECT_LT(took, milliseconds(2000));
}

TEST(SendTextTest, APeerThatHasGoneIsAFailureNotASignal) {
  SocketPair pair;
  pair.theirs.reset();
  // Without MSG_NOSIGNAL this would end the test binary with SIGPIPE.
  EXPECT_FALSE(sendText(pair.ours.get(), "{\"execute\": \"system_powerdown\"}\n",
                        Clock::now() + milliseconds(2000)));
}

TEST(ConnectUnixSocketTest, AServerThatStoppedAcceptingIsUnreachableAtOnce) {
  ScratchDir scratch(temporaryDirectory(), "kestrow-net-test-");
  const std::string path = scratch.path() + "/control.sock";
  EXPECT_FALSE(connectUnixSocket(path)) << "nothing listens yet";

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // A backlog of 0 queues one connection that nobody accepts, as a stopped server would.
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  UniqueFd queued = connectUnixSocket(path);
  EXPECT_TRUE(queued);
  const Clock::time_point began = Clock::now();
  EXPECT_FALSE(connectUnixSocket(path)) << "the backlog is full";
  EXPECT_LT(Clock::now() - began, milliseconds(1000));

  EXPECT_FALSE(connectUnixSocket("/" + std::string(200, 'x'))) << "longer than a socket path";
}

// errno of a bind of a new TCP socket to address:port with the given option set (0 for none),
// or 0 when it binds.
int bindError(int family, int port, int option) {
  UniqueFd socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (option != 0) {
    EXPECT_EQ(::setsockopt(socket.get(), SOL_SOCKET, option, &on, sizeof on), 0);
  }
  sockaddr_in6 ipv6{};
  sockaddr_in ipv4{};
  const sockaddr* address = reinterpret_cast<const sockaddr*>(&ipv4);
  socklen_t length = sizeof ipv4;
  if (family == AF_INET6) {
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(static_cast<uint16_t>(port));
    ipv6.sin6_addr = in6addr_loopback;
    address = reinterpret_cast<const sockaddr*>(&ipv6);
    length = sizeof ipv6;
  } else {
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(static_cast<uint16_t>(port));
    ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  return ::bind(socket.get(), address, length) == 0 ? 0 : errno;
}

// A port free on both loopback addresses, held on both.
LoopbackPort freePort() {
  size_t tries = 0;
  LoopbackPort probe = holdFreeLoopbackPort(localPortRange(), true, tries);
  EXPECT_NE(probe.port, 0);
  return probe;
}

TEST(HoldIPv6LoopbackTest, NobodyElseBindsThePortOnIPv6LoopbackAndConnectionsAreRefused) {
  LoopbackPort probe = freePort();
  probe.ipv6Hold.reset();
  int error = 0;
  UniqueFd hold = holdIPv6Loopback(probe.port, error);
  if (error == EADDRNOTAVAIL || error == EAFNOSUPPORT) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(hold) << error;
  // Other sockets of ours stand in for another user's here: the hold's options are what count.
  for (int option : {0, SO_REUSEADDR, SO_REUSEPORT}) {
    SCOPED_TRACE(option);
    EXPECT_EQ(bindError(AF_INET6, probe.port, option), EADDRINUSE);
  }
  UniqueFd client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(static_cast<uint16_t>(probe.port));
  address.sin6_addr = in6addr_loopback;
  EXPECT_NE(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
            0);
  EXPECT_EQ(errno, ECONNREFUSED);

  // IPv6 only: once our probe lets go, QEMU can take the port on 127.0.0.1.
  probe.ipv4Hold.reset();
  EXPECT_EQ(bindError(AF_INET, probe.port, 0), 0);

  // A second hold of the same port finds it taken; a released one is free again.
  UniqueFd second = holdIPv6Loopback(probe.port, error);
  EXPECT_FALSE(second);
  EXPECT_EQ(error, EADDRINUSE);
  hold.reset();
  EXPECT_EQ(bindError(AF_INET6, probe.port, 0), 0);
}

TEST(HoldFreeLoopbackPortTest, TakesOnlyAPortFreeOnBothAddressesAndTriesEveryOne) {
  // Four ports of the range, three taken: one on 127.0.0.1, one on ::1, one on both.
  LoopbackPort first = freePort(), second = freePort(), third = freePort(), fourth = freePort();
  int error = 0;
  if (!first.ipv6Hold) GTEST_SKIP() << "no IPv6 loopback here";
  first.ipv6Hold.reset();
  second.ipv4Hold.reset();
  const std::vector<int> ports = {first.port, second.port, third.port, fourth.port};
  fourth = LoopbackPort();
  for (int round = 0; round < 20; ++round) {
    size_t tries = 0;
    LoopbackPort found = holdFreeLoopbackPort(ports, true, tries);
    ASSERT_EQ(found.port, ports[3]);
    EXPECT_GE(tries, 1u);
    EXPECT_LE(tries, 4u);
    // Held on both while the result lives.
    EXPECT_FALSE(holdIPv4Loopback(found.port, error));
    EXPECT_EQ(error, EADDRINUSE);
    EXPECT_FALSE(holdIPv6Loopback(found.port, error));
    EXPECT_EQ(error, EADDRINUSE);
  }
  // While the last is held, none is free: every one was tried.
  size_t tries = 0;
  LoopbackPort held = holdFreeLoopbackPort(ports, true, tries);
  ASSERT_EQ(held.port, ports[3]);
  EXPECT_EQ(holdFreeLoopbackPort(ports, true, tries).port, 0);
  EXPECT_EQ(tries, 4u);
  // Where ::1 does not matter, the one taken there alone will do.
  EXPECT_EQ(holdFreeLoopbackPort(ports, false, tries).port, ports[1]);
}

TEST(HoldFreeLoopbackPortTest, ChoosesAtRandomAmongFreePortsOfBothParities) {
  // With the system's choice of port 0, bind hands out ports of one parity, in an order that
  // another local user can foresee.
  const std::vector<int> range = localPortRange();
  std::set<int> seen;
  bool odd = false, even = false;
  for (int round = 0; round < 40; ++round) {
    size_t tries = 0;
    const int port = holdFreeLoopbackPort(range, true, tries).port;
    ASSERT_NE(port, 0);
    seen.insert(port);
    (port % 2 ? odd : even) = true;
  }
  EXPECT_TRUE(odd && even);
  EXPECT_GT(seen.size(), 30u);
}

}  // namespace
}  // namespace kestrow
