#include "util/guards.hpp"

#include <unistd.h>

namespace kestrow {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) {
    // Nothing sensible can be done about a failed close of a descriptor we are done with.
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace kestrow
