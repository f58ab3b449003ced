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

std::uint64_t randomSeed(const std::string& purpose) {
  std::uint64_t seed = 0;
  // Up to 256 bytes come whole from an initialised pool; only a signal can cut the call short.
  for (;;) {
    ssize_t count = ::getrandom(&seed, sizeof seed, 0);
    if (count == static_cast<ssize_t>(sizeof seed)) return seed;
    if (count < 0 && errno != EINTR) fatalSys("getrandom", purpose, errno);
  }
}

}  // namespace kestrow
