#include "provision.hpp"

#include "util/error.hpp"

namespace kestrow {

void createVM(const std::string&, const std::string&, const std::string&) {
  fatal("not implemented yet");
}

}  // namespace kestrow
