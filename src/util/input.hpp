// Reading a one-word answer from a terminal, pipe or file without taking more than its line.
#pragma once

#include <string>

namespace kestrow {

// Reads one word from fd, one byte at a time, so that nothing after the answer's line is
// consumed and a program reading the same input afterwards gets the rest. White space is what trim
// removes, the Unicode white space characters (UTF-8 encoded) among it; bytes that are not valid
// UTF-8 are never white space. White space before the word is skipped, except that a line feed
// before the word, the end of input or a read error give an empty word. The word ends at the next
// white space character or the end of input; the rest of its line, up to and including the line
// feed, is read and dropped.
std::string readAnswerWord(int fd);

}  // namespace kestrow
