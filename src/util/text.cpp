/*
 * Recognises white space at the edges of a text, changes letter case, cuts text into lines and
 * writes it to standard output. trim and matchWhiteSpace both rest on isAsciiSpace and the table
 * unicodeSpaces, so they agree on what white space is. splitLines passes each piece through
 * withoutLineEnd, and both return views into the caller's text, which must outlive them. writeLine
 * joins its parts first and leaves writing and flushing to writeText.
 */
#include "util/text.hpp"

#include <cctype>
#include <cstdio>
#include <tuple>

namespace kestrow {

namespace {

// The code points of Unicode's White_Space property above the ASCII range, UTF-8 encoded.
constexpr std::string_view unicodeSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white space character that begins text, or 0.
size_t leadingSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.front())) return 1;
  for (std::string_view space : unicodeSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

// Length of the white space character that ends text, or 0.
size_t trailingSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.back())) return 1;
  for (std::string_view space : unicodeSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

WhiteSpaceMatch matchWhiteSpace(std::string_view text) {
  if (text.size() == 1 && isAsciiSpace(text.front())) return WhiteSpaceMatch::whole;
  WhiteSpaceMatch match = WhiteSpaceMatch::none;
  for (std::string_view space : unicodeSpaces) {
    if (space == text) return WhiteSpaceMatch::whole;
    // The empty text begins every entry, so it is kept out here and gives none. For U+2003 the
    // bytes E2 and E2 80 give prefix, and E2 80 83 gives whole.
    if (!text.empty() && space.starts_with(text)) match = WhiteSpaceMatch::prefix;
  }
  return match;
}

std::string trim(std::string_view text) {
  while (size_t length = leadingSpaceLength(text)) text.remove_prefix(length);
  while (size_t length = trailingSpaceLength(text)) text.remove_suffix(length);
  return std::string(text);
}

void writeLine(std::initializer_list<std::string_view> parts) {
  std::string line;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) line += ' ';
    line += part;
    first = false;
  }
  line += '\n';
  writeText(line);
}

void writeText(std::string_view text) {
  // Output failures (a closed pipe, a full disk) are not the command's concern.
  std::ignore = std::fwrite(text.data(), 1, text.size(), stdout);
  std::ignore = std::fflush(stdout);
}

std::string lowerCase(std::string_view text) {
  std::string lowered(text);
  // std::tolower is defined only for unsigned char values and EOF; a byte such as 0xC3 is negative
  // where char is signed, hence the cast.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

std::string upperCase(std::string_view text) {
  std::string raised(text);
  for (char& c : raised) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return raised;
}

std::string lowerCaseFirstLetter(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string_view withoutLineEnd(std::string_view text) {
  // The line feed must go first: "a\r\n" then loses both characters, whereas "a\n\r" loses only
  // its carriage return.
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.push_back(withoutLineEnd(text.substr(0, end)));
    // Without a line feed this was the last line, and the empty view ends the loop. "a\n\nb" gives
    // "a", "" and "b"; "a\n" gives only "a", since nothing follows its line feed.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

}  // namespace kestrow
