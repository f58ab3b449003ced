#include "util/lock.hpp"

#include <fcntl.h>

#include <thread>

namespace kestrow {

pid_t writeLockHolder(int fd) {
  struct flock query {};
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

}  // namespace kestrow
