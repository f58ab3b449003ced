// The store: the fixed directory tree below /var/lib/kestrow that holds all of the tool's state,
// the rule a VM name obeys, the paths of each VM's files, and the list command.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/guards.hpp"

namespace kestrow {

inline constexpr std::string_view storeDir = "/var/lib/kestrow";
inline constexpr std::string_view imagesDir = "/var/lib/kestrow/images";
inline constexpr std::string_view vmsDir = "/var/lib/kestrow/vms";

// A VM name is one path element: not empty, not "." or "..", no "/".
bool isValidVMName(std::string_view name);

// Pure path computations; name must obey the VM name rule.
std::string vmDir(const std::string& name);
std::string pidFile(const std::string& name);
std::string diskPath(const std::string& name);
std::string seedISOPath(const std::string& name);
std::string vmPubKeyPath(const std::string& name);

// The exclusive hold of one VM: an open descriptor of its directory with a flock on it. create,
// start, stop and delete each hold it for their whole run, so that two runs for one VM never
// interleave; the kernel lets go of it the moment its holder ends, however it ends.
class VMLock {
 public:
  explicit VMLock(UniqueFd directory) : directory_(std::move(directory)) {}

  // The locked VM directory, for the *at() calls and for QEMU's working directory.
  int directoryFd() const { return directory_.get(); }

 private:
  UniqueFd directory_;
};

// What a lock does when the directory cannot be made root's alone (a read-only store, say).
enum class TightenFailure {
  fatal,   // raise the chmod's error before anything else happens
  ignore,  // carry on: stopping a VM must not depend on writing to the store
};

// Locks the VM directory of name; nothing when there is no such directory. Once locked, the
// directory loses group's and others' rights, if an older version left it any: its files (the
// guest's disk among them) are root's alone. Raises "VM is busy: <name>" when another run holds
// the lock, "lock <directory>: <reason>", or "chmod <directory>: <reason>" (unless told to
// ignore it).
std::optional<VMLock> lockVM(const std::string& name,
                             TightenFailure onTightenFailure = TightenFailure::fatal);

// Makes the VM directory of name (mode 0700) unless it exists, then locks it as lockVM does;
// nothing when it cannot be made or opened.
std::optional<VMLock> makeAndLockVM(const std::string& name);

// Makes storeDir, imagesDir and vmsDir, with missing parents, mode 0755, and makes each that is
// there root's and not writable by group or others. Raises "mkdir <directory>: <reason>" on the
// first failure, "open <directory>: <reason>" for one that is a symbolic link ("too many levels
// of symbolic links"), or "chown ..." / "chmod ..." for one that cannot be made root's alone.
void ensureDirs();

// Prints the entry names of vmsDir sorted as byte strings, one per line. Never fails.
void listVMs();

}  // namespace kestrow
