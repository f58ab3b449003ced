#include "image_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <tuple>

#include "util/flock.hpp"

namespace kestrow {
namespace {

std::string lockPathFor(const std::string& cachePath) {
  size_t slash = cachePath.rfind('/');
  if (slash == std::string::npos) return "." + cachePath + ".lock";
  return cachePath.substr(0, slash + 1) + "." + cachePath.substr(slash + 1) + ".lock";
}

}  // namespace

ImageLock::ImageLock(const std::string& cachePath) : path_(lockPathFor(cachePath)) {
  for (;;) {
    // Read-only is enough for an flock; mode 0600 keeps other users from holding it.
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd || lockExclusive(fd.get()) != 0) return;
    TerminationSignalsBlocked blocked;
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
  TerminationSignalsBlocked blocked;
  // Removed while we hold the lock: a run that gets it after us finds the name gone and starts
  // again on a new file, with the newcomers that lock that one. A file already gone is as good.
  std::ignore = ::unlink(path_.c_str());
  removalOnSignal_.disarm();
  fd_.reset();
}

void removeAbandonedImageLock(const std::string& cachePath) {
  removeUnlessLocked(lockPathFor(cachePath));
}

}  // namespace kestrow
