// Questions about fcntl record locks that other processes hold on a file, such as the write lock
// a daemon keeps on its pid file for as long as it lives.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace kestrow {

// The pid of the process that holds an fcntl record lock conflicting with a write lock on the
// whole of path, or 0 when no holder can be named: the file cannot be opened, nothing holds a
// lock, the lock is an open file description lock (which has no owning process), or the holder
// lives outside our pid namespace.
pid_t writeLockHolder(const std::string& path);

// Waits until holder no longer holds the lock on path (it has ended, or the file is gone), for at
// most limit. Returns whether it was released in time.
bool waitForLockRelease(const std::string& path, pid_t holder, std::chrono::milliseconds limit);

}  // namespace kestrow
