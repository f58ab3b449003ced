// Whole-file flock locks, which the kernel releases when the holder's last descriptor closes,
// also when a signal kills it, and files that are removed only by whoever holds their lock.
#pragma once

#include <string>

namespace kestrow {

// Waits until fd's file is locked exclusively for us; returns 0 or the errno of the failure.
int lockExclusive(int fd);

// lockExclusive without the wait: EWOULDBLOCK when another open file description holds a lock on
// the file, also one of our own process. The lock lasts until every descriptor of fd's open file
// description is closed, so fd must be close-on-exec and never handed to a child that outlives
// us.
int tryLockExclusive(int fd);

// Whether path still names the file open on fd: the holder that we waited for may have removed
// or renamed it, and then our lock is on a file that nobody else will look for.
bool namesFile(const std::string& path, int fd);

// Removes path if no one holds its lock, taking the lock for the moment of the removal; what
// cannot be opened or locked stays, which also keeps what another run is still using. Returns
// whether path is gone (also when it was gone before).
bool removeUnlessLocked(const std::string& path);

}  // namespace kestrow
