#include "launcher/base/utf8.h"

#include "launcher/os/unicode.h"

namespace zorv {

Rune decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  char32_t cp, min;
  if ((b0 & 0xE0) == 0xC0) { n = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { n = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { n = 4; cp = b0 & 0x07; min = 0x10000; }
  else return {kBadRune, 1};
  if (s.size() < n) return {kBadRune, 1};
  for (std::size_t i = 1; i < n; i++) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kBadRune, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kBadRune, 1};
  return {cp, n};
}

bool validRuneAt(std::string_view s) {
  const Rune r = decodeRune(s);
  return r.cp != kBadRune || r.size == 3;  // U+FFFD itself is three bytes long
}

void appendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Format characters (category Cf) and other invisible code points that the C
// library counts as printable but that must be escaped when quoting.
bool isFormatChar(char32_t cp) {
  return cp == 0xAD || (cp >= 0x0600 && cp <= 0x0605) || cp == 0x061C || cp == 0x06DD || cp == 0x070F ||
         cp == 0x0890 || cp == 0x0891 || cp == 0x08E2 || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0x110BD || cp == 0x110CD || (cp >= 0x13430 && cp <= 0x1343F) ||
         (cp >= 0x1BCA0 && cp <= 0x1BCA3) || (cp >= 0x1D173 && cp <= 0x1D17A) || (cp >= 0xE0000 && cp <= 0xE007F);
}

}  // namespace

bool isPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if (isUnicodeSpace(cp) || isFormatChar(cp)) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return false;  // private use
  return systemPrintable(cp);
}

char32_t toLowerRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return systemToLower(cp);
}

char32_t toUpperRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  return systemToUpper(cp);
}

bool isUpperRune(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  return systemIsUpper(cp);
}

bool isLowerRune(char32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z';
  return systemIsLower(cp);
}

std::string_view trimAsciiSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

std::string_view trimUnicodeSpace(std::string_view s) {
  std::size_t start = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s.substr(i));
    if (!isUnicodeSpace(r.cp)) {
      if (start == s.size()) start = i;
      end = i + r.size;
    }
    i += r.size;
  }
  return start == s.size() ? std::string_view() : s.substr(start, end - start);
}

bool equalFold(std::string_view a, std::string_view b) {
  // The Turkish dotted capital I and dotless small i have case mappings to ASCII i / I
  // but no simple case folding: they fold only to themselves.
  const auto foldsAlone = [](char32_t cp) { return cp == 0x130 || cp == 0x131; };
  while (!a.empty() && !b.empty()) {
    const Rune ra = decodeRune(a), rb = decodeRune(b);
    if (ra.cp != rb.cp) {
      // Invalid bytes compare only with themselves.
      if (ra.cp == kBadRune || rb.cp == kBadRune) return false;
      if (foldsAlone(ra.cp) || foldsAlone(rb.cp)) return false;
      if (toLowerRune(ra.cp) != toLowerRune(rb.cp) && toUpperRune(ra.cp) != toUpperRune(rb.cp) &&
          toLowerRune(toUpperRune(ra.cp)) != toLowerRune(toUpperRune(rb.cp))) {
        return false;
      }
    } else if (ra.cp == kBadRune && a[0] != b[0]) {
      return false;
    }
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
  }
  return a.empty() && b.empty();
}

namespace {

// Characters that move the cursor, end a line or turn the text's direction.
bool needsEscape(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// The visible form of one character at the start of s; sets size to the bytes it took.
std::string safePiece(std::string_view s, std::size_t& size) {
  static constexpr char kHex[] = "0123456789abcdef";
  const Rune r = decodeRune(s);
  size = r.size;
  if (!validRuneAt(s) || r.cp < 0x80) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b == '\n') return "\\n";
    if (b == '\r') return "\\r";
    if (b == '\t') return "\\t";
    if (b >= 0x20 && b < 0x7F) return std::string(1, static_cast<char>(b));
    return {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
  }
  if (!needsEscape(r.cp)) return std::string(s.substr(0, r.size));
  std::string out = "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r.cp >> shift) & 15];
  return out;
}

}  // namespace

std::string safeText(std::string_view s, std::size_t maxLen) {
  static constexpr std::string_view kEllipsis = "\u2026";
  std::string out;
  // The longest prefix of out, ending between two pieces, that leaves room for the ellipsis.
  std::size_t keep = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size = 0;
    const std::string piece = safePiece(s.substr(i), size);
    if (out.size() + piece.size() > maxLen) {
      out.resize(keep);
      if (keep + kEllipsis.size() <= maxLen) out += kEllipsis;
      return out;
    }
    out += piece;
    if (out.size() + kEllipsis.size() <= maxLen) keep = out.size();
    i += size;
  }
  return out;
}

}  // namespace zorv
