/*
 * Builds the texts of fatal errors and throws them: fatalSys joins operation, path and reason
 * through systemOperationError and passes the result to fatal.
 */
#include "util/error.hpp"

#include <cstring>

#include "util/text.hpp"

namespace kestrow {

void fatal(const std::string& message) { throw FatalError(message); }

std::string systemErrorText(int errnum) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  return lowerCaseFirstLetter(::strerror_r(errnum, buffer, sizeof buffer));
}

std::string systemOperationError(const std::string& op, const std::string& path, int errnum) {
  return op + " " + path + ": " + systemErrorText(errnum);
}

// errnum arrives by value, so building the strings cannot change it as it could change errno.
void fatalSys(const std::string& op, const std::string& path, int errnum) {
  fatal(systemOperationError(op, path, errnum));
}

std::string panicReport(const std::string& message) {
  std::string report = "panic: ";
  for (char c : message) {
    report += c;
    if (c == '\n') report += '\t';
  }
  report += '\n';
  return report;
}

}  // namespace kestrow
