/*
 * Finds a flag's value by position alone, so a value that happens to equal key matches too.
 */
#include "util/args.hpp"

#include "util/error.hpp"

namespace kestrow {

std::string parseArg(const std::vector<std::string>& args, const std::string& key) {
  // Adding to i rather than subtracting from size() keeps an empty vector from wrapping around.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == key) return args[i + 1];
  }
  fatal("missing required argument: " + key);
}

}  // namespace kestrow
