#include "util/flock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/guards.hpp"

namespace kestrow {

int lockExclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int tryLockExclusive(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool namesFile(const std::string& path, int fd) {
  struct stat byPath = {};
  struct stat byFd = {};
  return ::stat(path.c_str(), &byPath) == 0 && ::fstat(fd, &byFd) == 0 &&
         byPath.st_dev == byFd.st_dev && byPath.st_ino == byFd.st_ino;
}

bool removeUnlessLocked(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return errno == ENOENT;
  if (tryLockExclusive(fd.get()) != 0) return false;
  // Only a holder of the lock removes the file, so while we hold it the name cannot pass to
  // another file, unless it already had before we took the lock: then another holder took it.
  if (!namesFile(path, fd.get())) return false;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace kestrow
