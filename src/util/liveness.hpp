// Whether another process has ended, as far as we can tell without being its parent: a daemon
// that keeps an fcntl write lock on its pid file for as long as it lives (as QEMU does) has ended
// once it lets go of that lock, or once the kernel marks it as exiting.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "util/guards.hpp"

namespace kestrow {

// The pid of the process that holds an fcntl record lock conflicting with a write lock on the
// whole of the file open on fd, or 0 when no holder can be named: the query fails, nothing holds
// a lock, the lock is an open file description lock (which has no owning process), or the holder
// lives outside our pid namespace. fd may be read-only. Since we hold no lock on the file
// ourselves, closing fd afterwards releases nothing.
pid_t writeLockHolder(int fd);

// Waits, for at most limit, until holder no longer holds a lock on the file open on fd, and
// returns whether it let go in time. Asking through a descriptor keeps asking about the same
// file even after its path has been unlinked (a daemon may remove its pid file well before it
// ends) or reused.
bool waitForLockRelease(int fd, pid_t holder, std::chrono::milliseconds limit);

// Whether process pid has begun to exit (the kernel's PF_EXITING): it runs no more code of its
// own, though it may still be closing its files. False when there is no such process.
bool hasBegunExit(pid_t pid);

// A pidfd of holder, opened while holder still holds a lock on the file open on lockedFd: it
// names that process and never another that gets its pid once it has ended. An invalid
// descriptor when holder has let go of the lock or no longer exists. Raises
// "pidfd_open <holder>: <reason>" when the system cannot open one.
UniqueFd openLockHolder(int lockedFd, pid_t holder);

// Whether the process of the pidfd has ended (exited, a zombie at most).
bool hasEnded(int pidfd);

// Sends signal to the process of the pidfd; false when it has already ended, so that the signal
// reached nobody. Raises "pidfd_send_signal <pid>: <reason>" on any other failure.
bool signalProcess(int pidfd, pid_t pid, int signal);

// Waits, for at most limit, until holder, the process of pidfd, has ended: it has let go of its
// lock on the file open on lockedFd, it has begun to exit, or it is gone. Returns whether it
// ended in time. An exiting process may take a while to close its files (a VM's memory to free,
// its disk to flush) before its locks go; it runs nothing more meanwhile, so waiting for that
// would only make the caller slower. The pidfd tells the end even when another process has
// since taken holder's pid (and even the lock).
bool waitForProcessToEnd(int lockedFd, pid_t holder, int pidfd, std::chrono::milliseconds limit);

}  // namespace kestrow
