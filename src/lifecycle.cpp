#include "lifecycle.hpp"

#include "util/error.hpp"

namespace kestrow {

void startVM(const std::string&) { fatal("not implemented yet"); }
void stopVM(const std::string&) { fatal("not implemented yet"); }
void deleteVM(const std::string&) { fatal("not implemented yet"); }

}  // namespace kestrow
