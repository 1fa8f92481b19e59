/*
 * Converts file names between their raw bytes and the escaped text stored for them. Escaping walks
 * the name once: ASCII goes through a switch, and higher bytes go to utf8SequenceAt, which decides
 * whether they form a character or are loose bytes. Unescaping is all or nothing: decodeEscapes
 * decodes the whole text or gives up, and the stored text is then returned unchanged. Since a
 * literal backslash is doubled on the way out, whatever escapeNodeName writes decodes to the same
 * bytes.
 */
#include "core/NodeName.h"

#include <cstdint>
#include <optional>

namespace brimlow {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHexByte(std::string& out, uint8_t byte) {
  out += "\\x";
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0xf]);
}

// Length of the well-formed UTF-8 sequence starting at `pos` (Unicode table 3-7: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0 when the byte there does not start one.
// The code point is stored in `*codePoint`.
size_t utf8SequenceAt(std::string_view text, size_t pos, uint32_t* codePoint) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[pos + i]); };
  const size_t left = text.size() - pos;
  const uint8_t b0 = byte(0);
  size_t length;
  uint8_t low = 0x80, high = 0xbf;  // the range allowed for the second byte
  // 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII. An ASCII
  // byte also ends in the 0 result, so callers deal with those first.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    length = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    length = 3;
    // After 0xe0 a smaller second byte would be an overlong form of a value below U+0800; after
    // 0xed a larger one would be a surrogate.
    if (b0 == 0xe0) low = 0xa0;
    if (b0 == 0xed) high = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    length = 4;
    // The same for four bytes: below 0x90 the value would fit in three, and above 0x8f it would
    // pass U+10FFFF.
    if (b0 == 0xf0) low = 0x90;
    if (b0 == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // Must come before the continuation bytes are read, since a name may end in the middle of a
  // sequence.
  if (left < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  // The shift leaves just the lead byte's payload bits: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4.
  // For C3 A9 that is 3, then 3 << 6 | 0x29 = U+00E9.
  uint32_t cp = b0 & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) cp = (cp << 6) | (byte(i) & 0x3f);
  *codePoint = cp;
  return length;
}

// Does not check `cp`; the caller has already refused surrogates and values above U+10FFFF.
// U+20AC, for example, becomes E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `count` hex digits at `pos`, or nothing when they are not all there.
std::optional<uint32_t> hexDigitsAt(std::string_view text, size_t pos, size_t count) {
  // Relies on `pos` being at most the text's size, or the unsigned subtraction would wrap.
  // decodeEscapes ensures it by checking that the escape letter exists before stepping past it.
  if (text.size() - pos < count) return std::nullopt;
  uint32_t value = 0;
  for (size_t i = 0; i < count; ++i) {
    const int digit = hexValue(text[pos + i]);
    if (digit < 0) return std::nullopt;
    // The longest form, eight digits, fills the 32 bits exactly, so nothing is shifted out.
    value = (value << 4) | static_cast<uint32_t>(digit);
  }
  return value;
}

// Decodes every escape; nothing when one of them is malformed.
std::optional<std::string> decodeEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const char e = text[i + 1];
    i += 2;
    // Each `continue` goes on with the outer loop; only letters that need digits, or are unknown,
    // leave the switch.
    switch (e) {
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'v': out.push_back('\v'); continue;
      case '\\': out.push_back('\\'); continue;
      case '"': out.push_back('"'); continue;
      default: break;
    }
    if (e == 'x' || e == 'u' || e == 'U') {
      const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      const std::optional<uint32_t> value = hexDigitsAt(text, i, digits);
      if (!value) return std::nullopt;
      i += digits;
      if (e == 'x') {
        out.push_back(static_cast<char>(*value));
      } else {
        if (*value > 0x10ffff || (*value >= 0xd800 && *value <= 0xdfff)) return std::nullopt;
        appendUtf8(out, *value);
      }
      continue;
    }
    if (e >= '0' && e <= '7') {
      // Three octal digits for one byte, the first already read.
      if (text.size() - i < 2) return std::nullopt;
      uint32_t value = static_cast<uint32_t>(e - '0');
      for (size_t k = 0; k < 2; ++k) {
        const char d = text[i + k];
        if (d < '0' || d > '7') return std::nullopt;
        value = (value << 3) | static_cast<uint32_t>(d - '0');
      }
      // Three octal digits can exceed a byte: `\377` is 255 and accepted, `\400` is 256 and
      // refused.
      if (value > 0xff) return std::nullopt;
      i += 2;
      out.push_back(static_cast<char>(value));
      continue;
    }
    return std::nullopt;
  }
  return out;
}

}  // namespace

size_t utf8SequenceLength(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  if (static_cast<uint8_t>(text[pos]) < 0x80) return 1;
  uint32_t codePoint;
  return utf8SequenceAt(text, pos, &codePoint);
}

std::string escapeNodeName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 8);
  size_t i = 0;
  while (i < name.size()) {
    const auto c = static_cast<uint8_t>(name[i]);
    if (c < 0x80) {
      // Advanced before the switch because its cases jump straight to the next round.
      ++i;
      switch (c) {
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        case '\\': out += "\\\\"; continue;
        case '"': out += "\\\""; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7f) {
        appendHexByte(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    uint32_t cp = 0;
    const size_t length = utf8SequenceAt(name, i, &cp);
    if (length == 0) {
      // Not UTF-8: this one byte is kept as its value; the next one is looked at afresh.
      appendHexByte(out, c);
      ++i;
    } else if (cp <= 0x9f) {
      out += "\\u00";
      out.push_back(kHexDigits[cp >> 4]);
      out.push_back(kHexDigits[cp & 0xf]);
      i += length;
    } else {
      out.append(name.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string unescapeNodeName(std::string_view stored) {
  if (stored.find('\\') == std::string_view::npos) return std::string(stored);
  std::optional<std::string> decoded = decodeEscapes(stored);
  // One bad escape also undoes the good ones before it: `\n\q` comes back as those four
  // characters, not as a line feed followed by something.
  return decoded ? std::move(*decoded) : std::string(stored);
}

}  // namespace brimlow
