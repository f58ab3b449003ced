// Text helpers: trimming white space, letter case, lines and their ends, and writing message lines
// and prompts to standard output.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kestrow {

// Removes leading and trailing white space: the ASCII blanks and controls (tab, line feed,
// vertical tab, form feed, carriage return, blank) and every other character that Unicode counts
// as white space, UTF-8 encoded. Bytes that are not valid UTF-8 are never white space.
std::string trim(std::string_view text);

// How text stands to the white space that trim removes: it is exactly one white space character
// (whole), the first bytes of one that more bytes could complete (prefix), or neither (none). For
// reading input one byte at a time without taking a byte too many.
enum class WhiteSpaceMatch { none, prefix, whole };
WhiteSpaceMatch matchWhiteSpace(std::string_view text);

// text with its ASCII letters in lower (upper) case; other bytes stay as they are.
std::string lowerCase(std::string_view text);
std::string upperCase(std::string_view text);

// text with its first character in lower case, if it is an ASCII letter: a system's or a
// library's message ("Permission denied") as the tail of ours.
std::string lowerCaseFirstLetter(std::string text);

// text without one final line end: a line feed, a carriage return, or the two. Lines written on
// another system end in both.
std::string_view withoutLineEnd(std::string_view text);

// The lines of text, each without its line end (see withoutLineEnd); a final line end starts no
// line of its own.
std::vector<std::string_view> splitLines(std::string_view text);

// Writes the parts joined by single blanks and one line feed to standard output, flushed.
void writeLine(std::initializer_list<std::string_view> parts);

// Writes text as it stands, without a line feed, and flushes it, so that it is on the screen
// before the tool waits for input. Write failures are not examined.
void writeText(std::string_view text);

}  // namespace kestrow
