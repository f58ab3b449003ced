#include "store.hpp"

#include <algorithm>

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
