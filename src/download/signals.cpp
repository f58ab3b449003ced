#include "download/signals.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <tuple>

namespace kestrow {
namespace {

// The signals that end a run on request: a closed terminal, ^C, kill's default.
constexpr int terminationSignals[] = {SIGHUP, SIGINT, SIGTERM};
constexpr size_t signalCount = std::size(terminationSignals);

// The handler may only call async-signal-safe functions, so the paths live in fixed storage that
// it reads without locking; a slot is only written while the termination signals are blocked.
struct Slot {
  volatile sig_atomic_t armed;
  char path[PATH_MAX];
};
// The lock file and the partial file of the one image a run downloads.
Slot slots[2];
struct sigaction previousActions[signalCount];
bool handlerInstalled[signalCount];

void removeAndReraise(int signalNumber) {
  int savedErrno = errno;
  for (Slot& slot : slots) {
    if (slot.armed) ::unlink(slot.path);
  }
  // With the default action back in place, the signal (pending until this handler returns, as it
  // is blocked while the handler runs) ends the process as it would have without us.
  struct sigaction defaultAction = {};
  defaultAction.sa_handler = SIG_DFL;
  ::sigemptyset(&defaultAction.sa_mask);
  ::sigaction(signalNumber, &defaultAction, nullptr);
  ::raise(signalNumber);
  errno = savedErrno;
}

bool anyArmed() {
  for (const Slot& slot : slots) {
    if (slot.armed) return true;
  }
  return false;
}

void installHandlers() {
  for (size_t i = 0; i < signalCount; ++i) {
    ::sigaction(terminationSignals[i], nullptr, &previousActions[i]);
    // A signal that we were started ignoring (nohup, a background job) cannot end the run, so it
    // needs no clean-up and stays ignored.
    handlerInstalled[i] =
        (previousActions[i].sa_flags & SA_SIGINFO) != 0 || previousActions[i].sa_handler != SIG_IGN;
    if (!handlerInstalled[i]) continue;
    struct sigaction action = {};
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

// Blocks the termination signals for its lifetime.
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

}  // namespace

RemovalOnTermination::~RemovalOnTermination() { disarm(); }

bool RemovalOnTermination::arm(const std::string& path) noexcept {
  if (slot_ >= 0 || path.size() >= PATH_MAX) return false;
  TerminationSignalsBlocked blocked;
  for (int slot = 0; slot < static_cast<int>(std::size(slots)); ++slot) {
    if (slots[slot].armed) continue;
    bool first = !anyArmed();
    std::memcpy(slots[slot].path, path.c_str(), path.size() + 1);
    slots[slot].armed = 1;
    if (first) installHandlers();
    slot_ = slot;
    return true;
  }
  return false;
}

UniqueFd RemovalOnTermination::create(const std::string& path, int flags, mode_t mode) noexcept {
  TerminationSignalsBlocked blocked;
  UniqueFd fd(::open(path.c_str(), flags | O_CREAT | O_EXCL, mode));
  // Unarmed (a path too long for the handler's storage), a termination signal leaves the file.
  if (fd) std::ignore = arm(path);
  return fd;
}

void RemovalOnTermination::removeNow(const std::string& path) noexcept {
  TerminationSignalsBlocked blocked;
  // A file already gone is the state we want; one that cannot go is left as a signal would.
  std::ignore = ::unlink(path.c_str());
  disarm();
}

void RemovalOnTermination::disarm() noexcept {
  if (slot_ < 0) return;
  TerminationSignalsBlocked blocked;
  slots[slot_].armed = 0;
  slot_ = -1;
  if (!anyArmed()) restoreHandlers();
}

}  // namespace kestrow
