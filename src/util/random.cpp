#include "util/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <string_view>

#include "util/error.hpp"

namespace kestrow {

std::string randomAlphanumeric(size_t length, const std::string& purpose) {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes at or above the largest multiple of the alphabet's size are dropped, so that every
  // character is equally likely.
  constexpr unsigned fairLimit = 256 / alphabet.size() * alphabet.size();
  std::string text;
  while (text.size() < length) {
    unsigned char bytes[64];
    ssize_t count = ::getrandom(bytes, sizeof bytes, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fatalSys("getrandom", purpose, errno);
    for (ssize_t i = 0; i < count && text.size() < length; ++i) {
      if (bytes[i] < fairLimit) text += alphabet[bytes[i] % alphabet.size()];
    }
  }
  return text;
}

}  // namespace kestrow
