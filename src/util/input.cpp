#include "util/input.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>

namespace kestrow {

namespace {

// The next byte of fd, or nothing at the end of input or on a read error.
std::optional<char> readByte(int fd) {
  char byte = 0;
  for (;;) {
    ssize_t count = ::read(fd, &byte, 1);
    if (count == 1) return byte;
    if (count < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

bool isBlankOrControlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

void skipRestOfLine(int fd) {
  while (std::optional<char> byte = readByte(fd)) {
    if (*byte == '\n') return;
  }
}

}  // namespace

std::string readAnswerWord(int fd) {
  std::optional<char> byte = readByte(fd);
  while (byte && isBlankOrControlSpace(*byte)) byte = readByte(fd);
  std::string word;
  while (byte && *byte != '\n' && !isBlankOrControlSpace(*byte)) {
    word += *byte;
    byte = readByte(fd);
  }
  // The line feed that ended the word (or the empty line) is already taken; so is the end.
  if (byte && *byte != '\n') skipRestOfLine(fd);
  return word;
}

}  // namespace kestrow
