// Text helpers: trimming white space and writing message lines and prompts to standard output.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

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

// Writes the parts joined by single blanks and one line feed to standard output, flushed.
void writeLine(std::initializer_list<std::string_view> parts);

// Writes text as it stands, without a line feed, and flushes it, so that it is on the screen
// before the tool waits for input. Write failures are not examined.
void writeText(std::string_view text);

}  // namespace kestrow
