// The one fatal-error type of the tool, the text of a failed system operation, and the report
// that ends a run after a fatal error.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrow {

// Carries the whole message of a fatal error; the only exception the tool throws on purpose.
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fatal(const std::string& message);

// The system's description of errnum with its first letter in lower case ("permission denied").
std::string systemErrorText(int errnum);

// "<op> <path>: <reason>", for example "mkdir /var/lib/kestrow: permission denied".
std::string systemOperationError(const std::string& op, const std::string& path, int errnum);

[[noreturn]] void fatalSys(const std::string& op, const std::string& path, int errnum);

// The text written to standard error for a fatal error: "panic: ", the message with a tab after
// every inner line feed, and one final line feed.
std::string panicReport(const std::string& message);

}  // namespace kestrow
