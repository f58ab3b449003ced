#include "util/lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "util/fs.hpp"

namespace kestrow {

pid_t writeLockHolder(const std::string& path) {
  // F_GETLK only tests; it needs no write access, and since we hold no lock on the file ourselves,
  // closing our descriptor afterwards releases nothing.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  struct flock query {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  query.l_start = 0;
  query.l_len = 0;
  if (::fcntl(fd.get(), F_GETLK, &query) != 0) return 0;
  if (query.l_type == F_UNLCK) return 0;
  // -1 marks an open file description lock; 0 a holder our pid namespace cannot see.
  return query.l_pid > 0 ? query.l_pid : 0;
}

bool waitForLockRelease(const std::string& path, pid_t holder, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    if (writeLockHolder(path) != holder) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kestrow
