#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrow {
namespace {

TEST(Trim, RemovesAsciiAndUnicodeWhiteSpaceOnlyAtTheEnds) {
  struct Row {
    std::string input;
    std::string expected;
  };
  const Row rows[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"ssh-ed25519 AAAA me\n", "ssh-ed25519 AAAA me"},
      {"\r\n  key with  inner   blanks \t\r\n\n", "key with  inner   blanks"},
      {"a\nb", "a\nb"},
      {"\u00A0nbsp\u00A0", "nbsp"},
      {"\u0085nel\u0085", "nel"},
      {"\u2028ls\u2029", "ls"},
      {"\u3000ideographic\u3000", "ideographic"},
      {"\u200Aen\u2000\u205F\u202F\u1680", "en"},
      {"inner\u00A0space", "inner\u00A0space"},
      // Zero-width space and BOM are not white space for Unicode.
      {"\u200Bzw\uFEFF", "\u200Bzw\uFEFF"},
      // A lone 0x85 or 0xA0 byte is not valid UTF-8 and so not white space.
      {"\x85x\xA0", "\x85x\xA0"},
      // A truncated multi-byte sequence at the end is kept.
      {"x\xE2\x80", "x\xE2\x80"},
      {"\x1C\x1Dx", "\x1C\x1Dx"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(trim(row.input), row.expected);
  }
}

// Lines of a list of sums or of gpgv's status output, written on this system or another.
TEST(SplitLines, EachLineWithoutItsEndAndNoLineAfterTheLastEnd) {
  struct Row {
    std::string text;
    std::vector<std::string_view> expected;
  };
  const Row rows[] = {
      {"", {}},
      {"\n", {""}},
      {"one", {"one"}},
      {"one\ntwo\n", {"one", "two"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"one\n\nthree", {"one", "", "three"}},
      {"carriage\rinside\n", {"carriage\rinside"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(splitLines(row.text), row.expected);
  }
}

TEST(LetterCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(lowerCase("HTTPS://Host/\xC3\x84"), "https://host/\xC3\x84");
  EXPECT_EQ(upperCase("sha256"), "SHA256");
  EXPECT_EQ(lowerCaseFirstLetter("Permission denied"), "permission denied");
  EXPECT_EQ(lowerCaseFirstLetter(""), "");
}

}  // namespace
}  // namespace kestrow
