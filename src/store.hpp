// The store: the fixed directory tree below /var/lib/kestrow that holds all of the tool's state,
// the rule a VM name obeys, the paths of each VM's files, and the list command.
#pragma once

#include <string>
#include <string_view>

namespace kestrow {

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

// Makes imagesDir, then vmsDir, with missing parents, mode 0755. Raises
// "mkdir <directory>: <reason>" on the first failure.
void ensureDirs();

// Prints the entry names of vmsDir sorted as byte strings, one per line. Never fails.
void listVMs();

}  // namespace kestrow
