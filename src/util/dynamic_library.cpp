/*
 * Wraps dlopen and dlsym so that failures are stored instead of raised: the constructor loads the
 * library, and each lookup goes through address().
 */
#include "util/dynamic_library.hpp"

#include <dlfcn.h>

namespace kestrow {

DynamicLibrary::DynamicLibrary(const char* name)
    : name_(name), handle_(::dlopen(name, RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ != nullptr) return;
  const char* reason = ::dlerror();
  failure_ = reason ? reason : name;
}

void* DynamicLibrary::address(const char* symbol) {
  if (handle_ == nullptr) return nullptr;
  void* found = ::dlsym(handle_, symbol);
  // Only the first failure is kept; later missing symbols still come back null.
  if (found == nullptr && failure_.empty()) failure_ = std::string(name_) + ": no " + symbol;
  return found;
}

}  // namespace kestrow
