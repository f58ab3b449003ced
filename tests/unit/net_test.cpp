#include "util/net.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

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

}  // namespace
}  // namespace kestrow
