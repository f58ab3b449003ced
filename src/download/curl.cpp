/*
 * Fills one table of libcurl function pointers on first use and keeps it, with any failure text,
 * for the whole process: load() returns that text, api() raises it.
 */
#include "download/curl.hpp"

#include "util/dynamic_library.hpp"
#include "util/error.hpp"

namespace kestrow::curl {

namespace {

// The run-time name of libcurl 4, the library's stable ABI since 2006.
constexpr const char* libraryName = "libcurl.so.4";

struct Loaded {
  Api api{};
  std::string failure;
};

Loaded loadLibrary() {
  Loaded loaded;
  DynamicLibrary library(libraryName);
#define KESTROW_CURL_RESOLVE(name) library.resolve("curl_" #name, loaded.api.name);
  KESTROW_CURL_FUNCTIONS(KESTROW_CURL_RESOLVE, KESTROW_CURL_RESOLVE)
#undef KESTROW_CURL_RESOLVE
  loaded.failure = library.failure();
  return loaded;
}

const Loaded& loaded() {
  // Initialised once, even if threads race here; a recorded failure stays too, so later calls
  // report it without another attempt.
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
