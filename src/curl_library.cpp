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
  Api& api = loaded.api;
  std::string& failure = loaded.failure;
  resolve(library, "curl_global_init", api.global_init, failure);
  resolve(library, "curl_free", api.free, failure);
  resolve(library, "curl_easy_init", api.easy_init, failure);
  resolve(library, "curl_easy_cleanup", api.easy_cleanup, failure);
  resolve(library, "curl_easy_setopt", api.easy_setopt, failure);
  resolve(library, "curl_easy_getinfo", api.easy_getinfo, failure);
  resolve(library, "curl_easy_strerror", api.easy_strerror, failure);
  resolve(library, "curl_multi_init", api.multi_init, failure);
  resolve(library, "curl_multi_cleanup", api.multi_cleanup, failure);
  resolve(library, "curl_multi_add_handle", api.multi_add_handle, failure);
  resolve(library, "curl_multi_remove_handle", api.multi_remove_handle, failure);
  resolve(library, "curl_multi_perform", api.multi_perform, failure);
  resolve(library, "curl_multi_poll", api.multi_poll, failure);
  resolve(library, "curl_multi_info_read", api.multi_info_read, failure);
  resolve(library, "curl_multi_strerror", api.multi_strerror, failure);
  resolve(library, "curl_url", api.url, failure);
  resolve(library, "curl_url_cleanup", api.url_cleanup, failure);
  resolve(library, "curl_url_get", api.url_get, failure);
  resolve(library, "curl_url_set", api.url_set, failure);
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
