#include "store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

// Takes group's and others' rights from the locked VM directory, if it grants any.
void restrictToOwner(int directory, const std::string& path, TightenFailure onFailure) {
  struct stat status = {};
  if (::fstat(directory, &status) != 0) {
    if (onFailure == TightenFailure::ignore) return;
    fatalSys("stat", path, errno);
  }
  if ((status.st_mode & 077) == 0) return;
  if (::fchmod(directory, status.st_mode & 07700) != 0 && onFailure == TightenFailure::fatal) {
    fatalSys("chmod", path, errno);
  }
}

enum class IfMissing { giveUp, make };

std::optional<VMLock> lockVMDirectory(const std::string& name, IfMissing ifMissing,
                                      TightenFailure onTightenFailure) {
  const std::string path = vmDir(name);
  for (;;) {
    // vmsDir exists (ensureDirs), so only the VM directory itself can be missing.
    if (ifMissing == IfMissing::make && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::nullopt;
    }
    // Non-blocking, so that a FIFO put where a VM directory belongs cannot hang the open.
    UniqueFd directory(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!directory) {
      // Removed between our mkdir and our open: make it again. Anything else that keeps it from
      // opening will keep doing so.
      if (ifMissing == IfMissing::make && errno == ENOENT) continue;
      return std::nullopt;
    }
    if (int error = tryLockExclusive(directory.get())) {
      if (error == EWOULDBLOCK) fatal("VM is busy: " + name);
      fatalSys("lock", path, error);
    }
    // A run that held the lock before us may have removed the directory (delete) before it let
    // go; a lock on it would then guard nothing, since a new directory of the same name is
    // another file. So the locked directory must still be the one at the path.
    if (!namesFile(path, directory.get())) continue;
    restrictToOwner(directory.get(), path, onTightenFailure);
    return VMLock(std::move(directory));
  }
}

}  // namespace

std::optional<VMLock> lockVM(const std::string& name, TightenFailure onTightenFailure) {
  return lockVMDirectory(name, IfMissing::giveUp, onTightenFailure);
}

std::optional<VMLock> makeAndLockVM(const std::string& name) {
  return lockVMDirectory(name, IfMissing::make, TightenFailure::fatal);
}

namespace {

// Makes the store directory at path unless it is there, then makes sure that it is a directory
// of root's (not a link to one) that only root can write to: anyone else who could add, remove
// or rename entries in it could swap what root then reads, writes or boots.
void makeRootsOwnDirectory(const std::string& path) {
  mkdirAll(path, 0755);
  // A path descriptor, so that a user who may not read the directory can still run commands
  // that need no change to it (list, say).
  UniqueFd found(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!found) fatalSys("open", path, errno);
  struct stat status = {};
  if (::fstat(found.get(), &status) != 0) fatalSys("stat", path, errno);
  // A link would make the store whatever its target is, wherever someone can point it.
  if (S_ISLNK(status.st_mode)) fatalSys("open", path, ELOOP);
  if (!S_ISDIR(status.st_mode)) fatalSys("open", path, ENOTDIR);
  bool foreignOwner = status.st_uid != 0;
  bool writableByOthers = (status.st_mode & 022) != 0;
  if (!foreignOwner && !writableByOthers) return;
  // The very directory that was checked, through its own "." (a path descriptor cannot change
  // it).
  UniqueFd directory(::openat(found.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) fatalSys("open", path, errno);
  if (foreignOwner && ::fchown(directory.get(), 0, 0) != 0) fatalSys("chown", path, errno);
  if (writableByOthers && ::fchmod(directory.get(), status.st_mode & 07755) != 0) {
    fatalSys("chmod", path, errno);
  }
}

}  // namespace

void ensureDirs() {
  // The store first, so that nothing is made inside it before it is root's alone.
  makeRootsOwnDirectory(std::string(storeDir));
  makeRootsOwnDirectory(std::string(imagesDir));
  makeRootsOwnDirectory(std::string(vmsDir));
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
