#include "curl_library.hpp"

#include <dlfcn.h>

#include "util/error.hpp"

namespace kestrow::curl {

namespace {

// The run-time name of libcurl 4, the library's stable ABI since 2006.
constexpr const char* libraryName = "libcurl.so.4";

struct Loaded {
  Api api{};
  std::string failure;
};

template <typename Function>
void resolve(void* library, const char* symbol, Function& function, std::string& failure) {
  void* address = ::dlsym(library, symbol);
  if (address == nullptr && failure.empty()) failure = std::string(libraryName) + ": no " + symbol;
  function = reinterpret_cast<Function>(address);
}

Loaded loadLibrary() {
  Loaded loaded;
  // Kept loaded for the rest of the run: handles may live until the process ends.
  void* library = ::dlopen(libraryName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    loaded.failure = reason ? reason : libraryName;
    return loaded;
  }
#define KESTROW_CURL_RESOLVE(name) resolve(library, "curl_" #name, loaded.api.name, loaded.failure);
  KESTROW_CURL_FUNCTIONS(KESTROW_CURL_RESOLVE, KESTROW_CURL_RESOLVE)
#undef KESTROW_CURL_RESOLVE
  return loaded;
}

const Loaded& loaded() {
  static const Loaded library = loadLibrary();
  return library;
}

}  // namespace

std::string load() { return loaded().failure; }

const Api& api() {
  const Loaded& library = loaded();
  if (!library.failure.empty()) fatal(library.failure);
  return library.api;
}

}  // namespace kestrow::curl
