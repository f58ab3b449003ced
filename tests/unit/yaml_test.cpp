/*
 * Checks the two ways of writing a string into YAML so that a reader gets the same string back.
 * isPlainScalarSafe tells whether a text may stand without quotes, and doubleQuoted writes one in
 * quotes with escapes. Both are tried on much the same hard cases: control characters, Unicode
 * line breaks and malformed UTF-8.
 */
#include "util/yaml.hpp"

#include <gtest/gtest.h>

namespace kestrow {
namespace {

TEST(IsPlainScalarSafe, RefusesWhatAReaderWouldNotTakeAsTheSameString) {
  struct Row {
    std::string text;
    bool safe;
  };
  // A colon ends a plain scalar only before a blank or at the end, and a hash starts a comment
  // only after white space, hence "a:b c#d" passes and "me: laptop" does not. The last rows are
  // malformed UTF-8: a stray byte, a cut sequence, an overlong form, a surrogate and a value above
  // U+10FFFF.
  const Row rows[] = {
      {"ssh-ed25519 AAAAC3Nza+/= me@laptop", true},
      {"ssh-", true},
      // A colon or hash inside a word is plain text.
      {"ssh-rsa AAAA a:b c#d", true},
      {"ssh-rsa AAAA x :y", true},
      {"ssh-rsa AAAA me: laptop", false},
      {"ssh-rsa AAAA me:", false},
      {"ssh-rsa AAAA me #laptop", false},
      {"ssh-rsa AAAA me\t#laptop", false},
      {"ssh-rsa\tAAAA", false},
      // Flow indicators and quotes inside a block scalar are plain text.
      {"ssh-rsa AAAA {a} [b] c, 'd' \"e\" \\f &g *h !i |j >k %l @m `n", true},
      {"ssh-rsa AAAA caf\u00e9 \u00a0 \U0001F600", true},
      {"", false},
      {" ssh-rsa", false},
      {"ssh-rsa ", false},
      {"ssh-rsa\nAAAA", false},
      {"ssh-rsa\rAAAA", false},
      {"ssh-rsa\u0085AAAA", false},
      {"ssh-rsa\u2028AAAA", false},
      {"ssh-rsa\u2029AAAA", false},
      {std::string("ssh-rsa\0AAAA", 12), false},
      {"ssh-rsa\x01"
       "AAAA",
       false},
      {"ssh-rsa\x7f", false},
      {"ssh-rsa\u0080", false},
      {"ssh-rsa\uFEFF", false},
      {"ssh-rsa\uFFFE", false},
      {"ssh-rsa \xff", false},
      {"ssh-rsa \xc3", false},
      {"ssh-rsa \xc0\xaf", false},
      {"ssh-rsa \xed\xa0\x80", false},
      {"ssh-rsa \xf4\x90\x80\x80", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(isPlainScalarSafe(row.text), row.safe);
  }
}

TEST(IsPlainScalarSafe, RefusesEveryLeadingIndicator) {
  // The first character alone decides: "-a" is refused although YAML would allow a dash before a
  // non-blank.
  for (char indicator : std::string("-?:,[]{}#&*!|>'\"%@`")) {
    SCOPED_TRACE(indicator);
    EXPECT_FALSE(isPlainScalarSafe(std::string(1, indicator) + "a"));
  }
}

TEST(IsPlainScalarSafe, RefusesTextsThatResolveToAnotherType) {
  // YAML 1.1 readers take yes, on and y as booleans and 1:20 as a number in base 60, so these
  // count as well as the YAML 1.2 forms.
  for (const char* text :
       {"~", "null", "Null", "NULL", "true", "False", "yes",        "No", "on",   "OFF",  "y",
        "N", "<<",   "=",    "12",   "0x1f", "1:20",  "2001-12-14", "+1", ".inf", ".NaN", "-1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(isPlainScalarSafe(text));
  }
  // Near misses pass, because only the text as a whole can resolve to another type.
  for (const char* text : {"nullx", "yess", "<<a", "==", "x12"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(isPlainScalarSafe(text));
  }
}

TEST(DoubleQuoted, EscapesBackslashQuoteAndWhatMayNotStandUnescaped) {
  struct Row {
    std::string text;
    std::string expected;
  };
  const Row rows[] = {
      {"", R"("")"},
      {"ssh-rsa AAAA me: laptop", R"("ssh-rsa AAAA me: laptop")"},
      {R"(a\b"c)", R"("a\\b\"c")"},
      {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1F\x7F")"},
      {"\u0080\u0085\u009f", R"("\x80\x85\x9F")"},
      {"\u2028\u2029\uFEFF\uFFFE\uFFFF", R"("\u2028\u2029\uFEFF\uFFFE\uFFFF")"},
      {"caf\u00e9 \u00a0 \U0001F600 #x", "\"caf\u00e9 \u00a0 \U0001F600 #x\""},
      // Each byte that does not begin a well-formed UTF-8 sequence becomes U+00HH; a valid
      // sequence next to one stays as it is.
      {"caf\xe9", R"("caf\xE9")"},
      {"a\xff\xc3", R"("a\xFF\xC3")"},
      {"\x80\xbf", R"("\x80\xBF")"},
      {"\xe2\x80x", R"("\xE2\x80x")"},
      {"\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80", R"("\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80")"},
      {"\u00e9\xe9\u00e9", "\"\u00e9\\xE9\u00e9\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(doubleQuoted(row.text), row.expected);
  }
}

}  // namespace
}  // namespace kestrow
