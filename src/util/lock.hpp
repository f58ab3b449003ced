// Questions about fcntl record locks that other processes hold on a file, such as the write lock
// a daemon keeps on its pid file for as long as it lives.
#pragma once

#include <sys/types.h>

#include <chrono>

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

}  // namespace kestrow
