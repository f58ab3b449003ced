#include "util/input.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "util/text.hpp"

namespace kestrow {

namespace {

// The bytes of fd one at a time, with room to give back the one byte that turned out not to
// continue a white space character.
class ByteReader {
 public:
  explicit ByteReader(int fd) : fd_(fd) {}

  // The next byte, or nothing at the end of input or on a read error.
  std::optional<char> next() {
    if (std::optional<char> byte = std::exchange(givenBack_, std::nullopt)) return byte;
    char byte = 0;
    for (;;) {
      ssize_t count = ::read(fd_, &byte, 1);
      if (count == 1) return byte;
      if (count < 0 && errno == EINTR) continue;
      return std::nullopt;
    }
  }

  void giveBack(char byte) { givenBack_ = byte; }

 private:
  int fd_;
  std::optional<char> givenBack_;
};

// One piece of input: a whole white space character, or bytes that are not one (a single byte,
// or the first bytes of a white space character that the next byte did not complete).
struct Piece {
  std::string bytes;
  bool isSpace = false;
};

std::optional<Piece> readPiece(ByteReader& input) {
  std::optional<char> byte = input.next();
  if (!byte) return std::nullopt;
  std::string bytes(1, *byte);
  while (matchWhiteSpace(bytes) == WhiteSpaceMatch::prefix) {
    std::optional<char> more = input.next();
    if (!more) break;
    if (matchWhiteSpace(bytes + *more) == WhiteSpaceMatch::none) {
      // The byte belongs to what follows: a line feed, a blank, the start of another character.
      // The bytes before it can begin no white space character of their own, being
      // continuation bytes.
      input.giveBack(*more);
      break;
    }
    bytes += *more;
  }
  bool isSpace = matchWhiteSpace(bytes) == WhiteSpaceMatch::whole;
  return Piece{std::move(bytes), isSpace};
}

bool isLineFeed(const Piece& piece) { return piece.bytes == "\n"; }

void skipRestOfLine(ByteReader& input) {
  while (std::optional<char> byte = input.next()) {
    if (*byte == '\n') return;
  }
}

}  // namespace

std::string readAnswerWord(int fd) {
  ByteReader input(fd);
  std::optional<Piece> piece = readPiece(input);
  while (piece && piece->isSpace && !isLineFeed(*piece)) piece = readPiece(input);
  std::string word;
  while (piece && !piece->isSpace) {
    word += piece->bytes;
    piece = readPiece(input);
  }
  // The line feed that ended the word (or the empty line) is already taken; so is the end.
  if (piece && !isLineFeed(*piece)) skipRestOfLine(input);
  return word;
}

}  // namespace kestrow
