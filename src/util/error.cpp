#include "util/error.hpp"

#include <cctype>
#include <cstring>

namespace kestrow {

void fatal(const std::string& message) { throw FatalError(message); }

std::string systemErrorText(int errnum) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  std::string text = ::strerror_r(errnum, buffer, sizeof buffer);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string systemOperationError(const std::string& op, const std::string& path, int errnum) {
  return op + " " + path + ": " + systemErrorText(errnum);
}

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
