#include "util/yaml.hpp"

#include <array>
#include <cstdint>

namespace kestrow {

namespace {

// One character read from UTF-8 text: its code point and byte length, or valid false for a
// byte that does not begin a well-formed sequence (length 1 then).
struct Utf8Char {
  bool valid = false;
  uint32_t codePoint = 0;
  size_t length = 1;
};

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

Utf8Char decodeUtf8(std::string_view text) {
  auto byteAt = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byteAt(0);
  if (lead < 0x80) return {true, lead, 1};
  size_t length = 0;
  uint32_t codePoint = 0;
  // The range of the second byte, narrowed for some leads to refuse overlong encodings,
  // surrogates and code points beyond U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  if (text.size() < length) return {};
  if (byteAt(1) < low || byteAt(1) > high) return {};
  for (size_t i = 1; i < length; ++i) {
    if (!isContinuation(byteAt(i))) return {};
    codePoint = (codePoint << 6) | (byteAt(i) & 0x3Fu);
  }
  return {true, codePoint, length};
}

// The characters YAML allows to stand unescaped in a document, the byte order mark left out
// because inside a scalar it is not content to every reader.
bool isPrintable(uint32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
         (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// YAML 1.1 readers, the ones cloud-init uses among them, also break lines at NEL, LS and PS.
bool isLineBreak(uint32_t c) {
  return c == 0x0A || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isIndicator(char c) {
  return std::string_view("-?:,[]{}#&*!|>'\"%@`").find(c) != std::string_view::npos;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The words that YAML 1.1 and 1.2 readers resolve to null, a boolean, a merge or a value key,
// compared without regard to letter case (readers accept several spellings of each).
bool isSpecialWord(std::string_view text) {
  static constexpr std::array<std::string_view, 12> words = {
      "~", "null", "true", "false", "yes", "no", "on", "off", "y", "n", "<<", "="};
  for (std::string_view word : words) {
    if (word.size() != text.size()) continue;
    bool same = true;
    for (size_t i = 0; i < word.size() && same; ++i) same = lowerAscii(text[i]) == word[i];
    if (same) return true;
  }
  return false;
}

void appendHex(std::string& out, uint32_t value, int digits) {
  static constexpr char hexDigits[] = "0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += hexDigits[(value >> shift) & 0xFu];
  }
}

}  // namespace

bool isPlainScalarSafe(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == ' ' || text.back() == ' ') return false;
  if (isIndicator(text.front())) return false;
  if (isDigit(text.front()) || text.front() == '+' || text.front() == '.') return false;
  if (isSpecialWord(text)) return false;
  if (text.back() == ':') return false;
  if (text.find(": ") != std::string_view::npos) return false;
  if (text.find(" #") != std::string_view::npos) return false;
  for (size_t i = 0; i < text.size();) {
    Utf8Char c = decodeUtf8(text.substr(i));
    if (!c.valid || !isPrintable(c.codePoint) || isLineBreak(c.codePoint)) return false;
    // A tab ends a plain scalar for common readers, although YAML 1.2 allows it inside.
    if (c.codePoint == '\t') return false;
    i += c.length;
  }
  return true;
}

std::string doubleQuoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    Utf8Char c = decodeUtf8(text.substr(i));
    if (!c.valid) {
      // YAML has no escape for a raw byte, and a document must be UTF-8 throughout: the byte is
      // written as the character of the same number, so Latin-1 text reads back as meant.
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
    } else if (c.codePoint == '\\' || c.codePoint == '"') {
      out += '\\';
      out += text[i];
    } else if (c.codePoint == '\t') {
      out += "\\t";
    } else if (c.codePoint == '\n') {
      out += "\\n";
    } else if (c.codePoint == '\r') {
      out += "\\r";
    } else if (c.codePoint <= 0xFF && (!isPrintable(c.codePoint) || isLineBreak(c.codePoint))) {
      out += "\\x";
      appendHex(out, c.codePoint, 2);
    } else if (!isPrintable(c.codePoint) || isLineBreak(c.codePoint)) {
      out += "\\u";
      appendHex(out, c.codePoint, 4);
    } else {
      out.append(text.substr(i, c.length));
    }
    i += c.length;
  }
  out += '"';
  return out;
}

}  // namespace kestrow
