#include "store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "util/error.hpp"
#include "util/flock.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kestrow {

bool isValidVMName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::string vmDir(const std::string& name) { return std::string(vmsDir) + "/" + name; }
std::string pidFile(const std::string& name) { return vmDir(name) + "/vm.pid"; }
std::string diskPath(const std::string& name) { return vmDir(name) + "/disk.qcow2"; }
std::string seedISOPath(const std::string& name) { return vmDir(name) + "/seed.iso"; }
std::string vmPubKeyPath(const std::string& name) { return vmDir(name) + "/pubkey.pub"; }

void VMLock::restrictToOwner(const std::string& name) const {
  struct stat status {};
  if (::fstat(directory_.get(), &status) != 0) fatalSys("stat", vmDir(name), errno);
  if ((status.st_mode & 077) == 0) return;
  if (::fchmod(directory_.get(), status.st_mode & 07700) != 0)
    fatalSys("chmod", vmDir(name), errno);
}

namespace {

enum class LockOutcome { locked, absent, replaced };

// Opens and locks what stands at the VM directory's path. A run that held the lock before us may
// have removed that directory (delete) before it let go; a lock on it would then guard nothing,
// since a new directory of the same name is another file. So the locked directory must still be
// the one at the path.
// On absent, openError is the open's errno.
LockOutcome lockDirectoryAt(const std::string& name, UniqueFd& directory, int& openError) {
  const std::string path = vmDir(name);
  directory.reset();
  // Non-blocking, so that a FIFO put where a VM directory belongs cannot hang the open.
  directory = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!directory) {
    openError = errno;
    return LockOutcome::absent;
  }
  if (int error = tryLockExclusive(directory.get())) {
    if (error == EWOULDBLOCK) fatal("VM is busy: " + name);
    fatalSys("lock", path, error);
  }
  return namesFile(path, directory.get()) ? LockOutcome::locked : LockOutcome::replaced;
}

}  // namespace

std::optional<VMLock> lockVM(const std::string& name) {
  UniqueFd directory;
  int openError = 0;
  for (;;) {
    switch (lockDirectoryAt(name, directory, openError)) {
      case LockOutcome::locked:
        return VMLock(std::move(directory));
      case LockOutcome::absent:
        return std::nullopt;
      case LockOutcome::replaced:
        continue;
    }
  }
}

std::optional<VMLock> makeAndLockVM(const std::string& name) {
  const std::string path = vmDir(name);
  UniqueFd directory;
  int openError = 0;
  for (;;) {
    // vmsDir exists (ensureDirs), so only the VM directory itself can be missing.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    switch (lockDirectoryAt(name, directory, openError)) {
      case LockOutcome::locked:
        return VMLock(std::move(directory));
      case LockOutcome::absent:
        // Removed between our mkdir and our open: make it again. Anything else that keeps it
        // from opening will keep doing so.
        if (openError != ENOENT) return std::nullopt;
        continue;
      case LockOutcome::replaced:
        continue;
    }
  }
}

void ensureDirs() {
  mkdirAll(std::string(imagesDir), 0755);
  mkdirAll(std::string(vmsDir), 0755);
}

void listVMs() {
  std::vector<std::string> names = listDirectory(std::string(vmsDir));
  // std::string compares as unsigned bytes (char_traits<char>::lt), the byte order we want.
  std::sort(names.begin(), names.end());
  std::string listing;
  for (const std::string& name : names) {
    listing += name;
    listing += '\n';
  }
  writeText(listing);
}

}  // namespace kestrow
