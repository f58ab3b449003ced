#include "util/liveness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <charconv>
#include <sstream>
#include <string>
#include <thread>

#include "util/error.hpp"
#include "util/fs.hpp"

// The pidfd calls go through syscall(2): glibc 2.36's <sys/pidfd.h> declares its wrappers
// without C linkage, so C++ cannot link them there.

namespace kestrow {

pid_t writeLockHolder(int fd) {
  struct flock query = {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  query.l_start = 0;
  query.l_len = 0;
  if (::fcntl(fd, F_GETLK, &query) != 0) return 0;
  if (query.l_type == F_UNLCK) return 0;
  // -1 marks an open file description lock; 0 a holder our pid namespace cannot see.
  return query.l_pid > 0 ? query.l_pid : 0;
}

bool waitForLockRelease(int fd, pid_t holder, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    if (writeLockHolder(fd) != holder) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool hasBegunExit(pid_t pid) {
  ReadOutcome stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.error) return false;
  // "pid (comm) state ppid pgrp session tty_nr tpgid flags ...": comm may hold blanks and
  // parentheses, so the fields are counted from the last ')'.
  size_t at = stat.contents.rfind(')');
  if (at == std::string::npos) return false;
  std::istringstream fields(stat.contents.substr(at + 1));
  std::string field;
  for (int index = 3; index <= 9; ++index) {
    if (!(fields >> field)) return false;
  }
  unsigned long flags = 0;
  if (std::from_chars(field.data(), field.data() + field.size(), flags).ec != std::errc()) {
    return false;
  }
  constexpr unsigned long processExiting = 0x4;  // PF_EXITING in <linux/sched.h>
  return (flags & processExiting) != 0;
}

UniqueFd openLockHolder(int lockedFd, pid_t holder) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, holder, 0)));
  if (!pidfd) {
    if (errno == ESRCH) return pidfd;
    fatalSys("pidfd_open", std::to_string(holder), errno);
  }
  // The pid named the lock's holder before the pidfd was opened; had the holder ended in
  // between and its pid gone to another process, that process would hold no lock on our file.
  if (writeLockHolder(lockedFd) != holder) return UniqueFd();
  return pidfd;
}

bool hasEnded(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  for (;;) {
    int ready = ::poll(&entry, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    // A pidfd turns readable once its process has exited.
    return ready > 0;
  }
}

bool signalProcess(int pidfd, pid_t pid, int signal) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0) return true;
  if (errno == ESRCH) return false;
  fatalSys("pidfd_send_signal", std::to_string(pid), errno);
}

bool waitForProcessToEnd(int lockedFd, pid_t holder, int pidfd, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    // The lock's release is the sure sign; the exit flag and the pidfd, read between short waits
    // for it, the early one and the one that no reuse of the pid can fool. The flag may be read
    // from another process on a reused pid only once ours has ended, so it is right then too.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const auto slice =
        std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(100));
    if (waitForLockRelease(lockedFd, holder, slice)) return true;
    if (hasEnded(pidfd) || hasBegunExit(holder)) return true;
    if (Clock::now() >= deadline) return false;
  }
}

}  // namespace kestrow
