#include "util/input.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "util/fs.hpp"

namespace kestrow {
namespace {

// The word read from a pipe that holds input, and what a later reader of the pipe still gets.
std::pair<std::string, std::string> answerAndRest(const std::string& input) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  UniqueFd readEnd(ends[0]);
  {
    UniqueFd writeEnd(ends[1]);
    EXPECT_EQ(::write(writeEnd.get(), input.data(), input.size()),
              static_cast<ssize_t>(input.size()));
  }
  std::string word = readAnswerWord(readEnd.get());
  std::string rest;
  char buffer[256];
  while (ssize_t count = ::read(readEnd.get(), buffer, sizeof buffer)) {
    if (count < 0) break;
    rest.append(buffer, static_cast<size_t>(count));
  }
  return {word, rest};
}

TEST(ReadAnswerWord, UnicodeWhiteSpaceSurroundsTheWordAndNoMoreThanItsLineIsTaken) {
  struct Row {
    std::string input;
    std::string word;
    std::string rest;
  };
  const Row rows[] = {
      {"YES\nnext\n", "YES", "next\n"},
      {" \t\v\f\rYES more\r\nnext", "YES", "next"},
      {"\nYES\n", "", "YES\n"},
      {"", "", ""},
      {"YES", "YES", ""},
      {"\u00A0YES\nnext", "YES", "next"},
      {"YES\u2003trailing\nnext", "YES", "next"},
      {"\u3000\u205F\u0085\u2028 YES\u00A0", "YES", ""},
      {"\u00A0\u2003\nYES\n", "", "YES\n"},
      // Bytes that begin like white space but go on otherwise stay in the word, the byte that
      // broke the match included: U+2010 (hyphen) starts as U+2000 does.
      {"\u2010YES\u2010\nnext", "\u2010YES\u2010", "next"},
      {"YES\xE2\x80\nnext", "YES\xE2\x80", "next"},
      {"YES\xE2\x80 more\nnext", "YES\xE2\x80", "next"},
      {"\xE2\x80\xE2\x80\x83YES\nnext", "\xE2\x80", "next"},
      {"\xC2YES\xC2", "\xC2YES\xC2", ""},
      {"YES\xA0\x85\nnext", "YES\xA0\x85", "next"},
      {"\xE3\x80", "\xE3\x80", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(answerAndRest(row.input), std::make_pair(row.word, row.rest));
  }
}

}  // namespace
}  // namespace kestrow
