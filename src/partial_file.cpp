#include "partial_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <tuple>

#include "util/error.hpp"

namespace kestrow {
namespace {

// The signals that end a run on request: a closed terminal, ^C, kill's default.
constexpr int terminationSignals[] = {SIGHUP, SIGINT, SIGTERM};
constexpr size_t signalCount = std::size(terminationSignals);

// The paths that the signal handler removes. The handler may only call async-signal-safe
// functions, so the paths live in fixed storage that it reads without locking; a slot is only
// written while the termination signals are blocked.
struct CleanupSlot {
  volatile sig_atomic_t armed;
  char path[PATH_MAX];
};
constexpr int slotCount = 8;
CleanupSlot cleanupSlots[slotCount];
int armedSlots = 0;
struct sigaction previousActions[signalCount];
bool handlerInstalled[signalCount];

void removeAndReraise(int signalNumber) {
  int savedErrno = errno;
  for (CleanupSlot& slot : cleanupSlots) {
    if (slot.armed) ::unlink(slot.path);
  }
  // With the default action back in place, the signal (pending until this handler returns, as it
  // is blocked while the handler runs) ends the process as it would have without us.
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  ::sigemptyset(&defaultAction.sa_mask);
  ::sigaction(signalNumber, &defaultAction, nullptr);
  ::raise(signalNumber);
  errno = savedErrno;
}

// Blocks the termination signals for its lifetime, so that the slots and the handlers change
// together, and so that no signal falls between creating a file and arming its removal.
class TerminationSignalsBlocked {
 public:
  TerminationSignalsBlocked() {
    sigset_t signals;
    ::sigemptyset(&signals);
    for (int signalNumber : terminationSignals) ::sigaddset(&signals, signalNumber);
    ::pthread_sigmask(SIG_BLOCK, &signals, &previous_);
  }
  TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
  TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;
  ~TerminationSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

void installHandlers() {
  for (size_t i = 0; i < signalCount; ++i) {
    ::sigaction(terminationSignals[i], nullptr, &previousActions[i]);
    // A signal that we were started ignoring (nohup, a background job) cannot end the run, so it
    // needs no clean-up and stays ignored.
    handlerInstalled[i] =
        (previousActions[i].sa_flags & SA_SIGINFO) != 0 || previousActions[i].sa_handler != SIG_IGN;
    if (!handlerInstalled[i]) continue;
    struct sigaction action {};
    action.sa_handler = removeAndReraise;
    ::sigemptyset(&action.sa_mask);
    for (int signalNumber : terminationSignals) ::sigaddset(&action.sa_mask, signalNumber);
    ::sigaction(terminationSignals[i], &action, nullptr);
  }
}

void restoreHandlers() {
  for (size_t i = 0; i < signalCount; ++i) {
    if (handlerInstalled[i]) ::sigaction(terminationSignals[i], &previousActions[i], nullptr);
  }
}

// Arms removal of path on a termination signal; the caller blocks the signals. Returns the slot,
// or -1 when every slot is taken.
int armCleanup(const std::string& path) {
  for (int slot = 0; slot < slotCount; ++slot) {
    if (cleanupSlots[slot].armed) continue;
    std::memcpy(cleanupSlots[slot].path, path.c_str(), path.size() + 1);
    cleanupSlots[slot].armed = 1;
    if (armedSlots++ == 0) installHandlers();
    return slot;
  }
  return -1;
}

void disarmCleanup(int slot) {
  cleanupSlots[slot].armed = 0;
  if (--armedSlots == 0) restoreHandlers();
}

std::string randomSuffix() {
  std::random_device randomDevice;
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(randomDevice()));
  return text;
}

// Removes the files named prefix + anything in directory that no live writer holds locked: what
// is left of runs that were killed before they could clean up.
void removeLeftovers(const std::string& directory, const std::string& prefix) {
  for (const std::string& entry : listDirectory(directory)) {
    if (!entry.starts_with(prefix)) continue;
    std::string path = directory + "/" + entry;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    // What cannot be opened or locked is not ours to judge, so it stays: a writer that is still
    // at work holds its lock, and anything else there is left alone.
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // A leftover that cannot be removed costs only disk space; the new download goes on.
    std::ignore = ::unlink(path.c_str());
  }
}

bool sameFile(const std::string& path, int fd) {
  struct stat byPath {};
  struct stat byFd {};
  return ::stat(path.c_str(), &byPath) == 0 && ::fstat(fd, &byFd) == 0 &&
         byPath.st_dev == byFd.st_dev && byPath.st_ino == byFd.st_ino;
}

}  // namespace

PartialFile::PartialFile(const std::string& destination) : destination_(destination) {
  size_t slash = destination.rfind('/');
  std::string directory = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : destination.substr(0, slash);
  std::string name = slash == std::string::npos ? destination : destination.substr(slash + 1);
  removeLeftovers(directory, name + ".part-");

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
    int slot = armCleanup(candidate);
    if (slot < 0) {
      std::ignore = ::unlink(candidate.c_str());  // nobody has seen it yet
      fatalSys("open", destination, EMFILE);
    }
    // The lock tells removeLeftovers in other runs that this file is in use. One of them may
    // have taken the file in the moment before the lock: then the name no longer leads to our
    // file, and we start again with a new one.
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    if (!sameFile(candidate, fd.get())) {
      disarmCleanup(slot);
      continue;
    }
    fd_ = std::move(fd);
    temporaryPath_ = candidate;
    cleanupSlot_ = slot;
    return;
  }
}

PartialFile::~PartialFile() {
  if (cleanupSlot_ < 0) return;
  if (!committed_) {
    // Removal can only fail if the file is already gone or the directory changed under us;
    // either way there is nothing more to do.
    std::ignore = ::unlink(temporaryPath_.c_str());
  }
  fd_.reset();
  TerminationSignalsBlocked blocked;
  disarmCleanup(cleanupSlot_);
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
