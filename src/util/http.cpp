/*
 * Answers every download request with a fatal error that names url.
 */
#include "util/http.hpp"

#include "util/error.hpp"

namespace kestrow {

void downloadFile(const std::string& url, const std::string&) {
  fatal("Get \"" + url + "\": not implemented yet");
}

}  // namespace kestrow
