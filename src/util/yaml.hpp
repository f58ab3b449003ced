// Writing one text as a YAML scalar: whether it may stand as a plain scalar in block context
// (a block sequence entry or a mapping value) and read back as the very same string, and the
// double-quoted form for every text that may not.
#pragma once

#include <string>
#include <string_view>

namespace kestrow {

// True when a YAML reader takes text, standing alone as a plain scalar in block context, as
// exactly this string. The rule is conservative: a text it refuses may still read back right, but
// a text it accepts always does. Refused are: the empty text; blanks at either end; a first
// character that is a YAML indicator; ": " or a final ':' (a mapping key); " #" (a comment); any
// tab, line break or character that YAML does not allow unescaped (controls, the byte order
// mark, bytes that are not UTF-8); and texts that a reader would resolve to another type than a
// string (those beginning with a digit, '+' or '.', and the null, boolean, merge and value words).
bool isPlainScalarSafe(std::string_view text);

// text as a YAML double-quoted scalar: backslash and double quote escaped, and every tab, line
// break and character that YAML does not allow unescaped written as an escape sequence. Each byte
// that does not begin a well-formed UTF-8 sequence is written as "\xHH", which a reader takes as
// the character U+00HH: the result is always UTF-8, and Latin-1 text reads back as that text.
std::string doubleQuoted(std::string_view text);

}  // namespace kestrow
