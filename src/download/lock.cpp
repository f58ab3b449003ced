#include "download/lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "util/flock.hpp"
#include "util/fs.hpp"

namespace kestrow {
namespace {

std::string lockPathFor(const std::string& cachePath) {
  PathParts image = splitPath(cachePath);
  return image.directory + "/." + image.name + ".lock";
}

// A regular file of our user's with no other name and no rights for anyone else, as we make it.
bool isOwnLockFile(int fd) {
  struct stat status = {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
         status.st_nlink == 1 && (status.st_mode & 077) == 0;
}

}  // namespace

ImageLock::ImageLock(const std::string& cachePath) : path_(lockPathFor(cachePath)) {
  for (;;) {
    // Read-only is enough for an flock; mode 0600 keeps other users from opening, and so from
    // holding, it.
    int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
    UniqueFd fd(::open(path_.c_str(), flags | O_CREAT | O_EXCL, 0600));
    bool made = static_cast<bool>(fd);
    if (!made) {
      if (errno != EEXIST) return;
      // Non-blocking, so that a FIFO at the name cannot hold up the open.
      fd = UniqueFd(::open(path_.c_str(), flags | O_NONBLOCK));
      if (!fd && errno == ENOENT) continue;  // its holder removed it between our two opens
      if (!fd) return;
      // Only a file that a run of ours made is a lock between runs: anything else at the name
      // (another user's file, which that user could hold locked for ever) goes, and we start
      // again on a file of our own.
      if (!isOwnLockFile(fd.get())) {
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return;
        continue;
      }
    }
    // A file that we have just made is never waited on: whoever got a lock on it in that moment
    // (only root can open it) is taken as a holder like any other, waited for on the next round.
    // The wait happens with every signal as it was, so that ^C ends a create that waits.
    int error = made ? tryLockExclusive(fd.get()) : lockExclusive(fd.get());
    if (error == EWOULDBLOCK) continue;
    if (error != 0) return;
    // The holder we waited for removed the file before it let go; the next holder is whoever
    // locks the file that now stands there.
    if (!namesFile(path_, fd.get())) continue;
    // Unarmed (a path too long for the handler's storage), a termination signal leaves the file
    // to the next run that needs the lock; the lock itself holds all the same.
    std::ignore = removalOnSignal_.arm(path_);
    fd_ = std::move(fd);
    return;
  }
}

ImageLock::~ImageLock() {
  if (!fd_) return;
  // Removed while we hold the lock: a run that gets it after us finds the name gone and starts
  // again on a new file, with the newcomers that lock that one.
  removalOnSignal_.removeNow(path_);
  fd_.reset();
}

bool removeAbandonedImageLock(const std::string& cachePath) {
  return removeUnlessLocked(lockPathFor(cachePath));
}

}  // namespace kestrow
