// Flag lookup in an argument vector.
#pragma once

#include <string>
#include <vector>

namespace kestrow {

// The element that follows the first element equal to key, scanning from element 0. The last
// element is never compared, since no value could follow it. Raises the fatal error
// "missing required argument: <key>" when there is none.
std::string parseArg(const std::vector<std::string>& args, const std::string& key);

}  // namespace kestrow
