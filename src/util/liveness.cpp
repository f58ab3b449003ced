#include "util/liveness.hpp"

#include <fcntl.h>

#include <charconv>
#include <sstream>
#include <string>
#include <thread>

#include "util/fs.hpp"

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

bool waitForProcessToEnd(int lockedFd, pid_t holder, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    // The lock's release is the sure sign; the exit flag, read between short waits for it, the
    // early one.
    if (waitForLockRelease(lockedFd, holder, std::chrono::milliseconds(100))) return true;
    if (hasBegunExit(holder)) return true;
    if (Clock::now() >= deadline) return false;
  }
}

}  // namespace kestrow
