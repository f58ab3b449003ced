#include "partial_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <tuple>

#include "util/error.hpp"
#include "util/flock.hpp"

namespace kestrow {
namespace {

std::string randomSuffix() {
  std::random_device randomDevice;
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(randomDevice()));
  return text;
}

}  // namespace

void removeAbandonedPartialFiles(const std::string& destination) {
  size_t slash = destination.rfind('/');
  std::string directory = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : destination.substr(0, slash);
  std::string prefix =
      (slash == std::string::npos ? destination : destination.substr(slash + 1)) + ".part-";
  for (const std::string& entry : listDirectory(directory)) {
    if (entry.starts_with(prefix)) removeUnlessLocked(directory + "/" + entry);
  }
}

PartialFile::PartialFile(const std::string& destination) : destination_(destination) {
  removeAbandonedPartialFiles(destination);
  for (int attempt = 0;; ++attempt) {
    std::string candidate = destination + ".part-" + randomSuffix();
    if (candidate.size() >= PATH_MAX) fatalSys("open", destination, ENAMETOOLONG);
    TerminationSignalsBlocked blocked;
    UniqueFd fd(::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) {
      int error = errno;
      if (error == EEXIST && attempt < 100) continue;
      fatalSys("open", destination, error);
    }
    if (!removalOnSignal_.arm(candidate)) {
      std::ignore = ::unlink(candidate.c_str());  // nobody has seen it yet
      fatalSys("open", destination, EMFILE);
    }
    // The lock tells the clean-up in other runs that this file is in use (where the file system
    // has no locks, the file is ours all the same). One of them may have taken the file in the
    // moment before the lock: then the name no longer leads to our file, and we start again.
    std::ignore = lockExclusive(fd.get());
    if (!namesFile(candidate, fd.get())) {
      removalOnSignal_.disarm();
      continue;
    }
    fd_ = std::move(fd);
    temporaryPath_ = candidate;
    return;
  }
}

PartialFile::~PartialFile() {
  if (!fd_) return;
  TerminationSignalsBlocked blocked;
  if (!committed_) {
    // Removal can only fail if the file is already gone or the directory changed under us;
    // either way there is nothing more to do.
    std::ignore = ::unlink(temporaryPath_.c_str());
  }
  fd_.reset();
  removalOnSignal_.disarm();
}

int PartialFile::write(const char* data, size_t size) noexcept {
  while (size > 0) {
    ssize_t written = ::write(fd_.get(), data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return 0;
}

void PartialFile::commit() {
  if (::fsync(fd_.get()) != 0) {
    int error = errno;
    fatalSys("write", destination_, error);
  }
  if (::rename(temporaryPath_.c_str(), destination_.c_str()) != 0) {
    int error = errno;
    fatalSys("rename", destination_, error);
  }
  committed_ = true;
}

}  // namespace kestrow
