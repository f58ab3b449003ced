// Shared libraries loaded at run time, for those that only some commands need: linked, they
// would cost every start of the tool their own loading.
#pragma once

#include <string>

namespace kestrow {

// One library, loaded with dlopen and kept for the rest of the run (objects made through it may
// live until the process ends), and its functions looked up by name.
class DynamicLibrary {
 public:
  // Loads name; a failure is kept, see failure().
  explicit DynamicLibrary(const char* name);

  // Sets function to the symbol's address, or to null, keeping the first failure, when the
  // library did not load or lacks the symbol.
  template <typename Function>
  void resolve(const char* symbol, Function& function) {
    function = reinterpret_cast<Function>(address(symbol));
  }

  // "" when the library and every symbol asked for so far were found; else the loader's reason
  // or "<library>: no <symbol>".
  const std::string& failure() const { return failure_; }

 private:
  void* address(const char* symbol);

  const char* name_;
  void* handle_ = nullptr;
  std::string failure_;
};

}  // namespace kestrow
