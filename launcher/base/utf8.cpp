/*
 * Converts between UTF-8 bytes and code points and builds the text helpers on that. decodeRune is
 * the base: the loops in upperCaseKey, trimUnicodeSpace, equalFold and safeText decode one
 * character, act on it and advance by the size it gave, which is at least 1, so they end even on
 * invalid input. Case and printability questions are settled here for ASCII and passed to the
 * system functions for the rest, except in simpleUpperCase, which uses the table below. Nothing
 * keeps state between calls, and the trim functions return views into the caller's text, which
 * must outlive them.
 */
#include "launcher/base/utf8.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "launcher/os/unicode.h"

namespace zorv {

// The lead byte gives the length n and the first bits of cp; each following byte adds six more. E2
// 82 AC: cp starts as 2, becomes 0x82 after the second byte and 0x20AC after the third, with size
// 3. Every failure returns size 1, whatever length the lead byte announced, so the caller resumes
// at the very next byte and loses no valid character after a broken one.
Rune decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  char32_t cp, min;
  // min is the smallest value that needs n bytes. It is checked at the end to refuse overlong
  // forms: C0 AF yields 0x2F, below 0x80, and so is invalid.
  if ((b0 & 0xE0) == 0xC0) { n = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { n = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { n = 4; cp = b0 & 0x07; min = 0x10000; }
  else return {kBadRune, 1};
  // Must come before the loop, which reads up to s[n - 1]. A sequence cut off by the end of the
  // text is taken as separate invalid bytes.
  if (s.size() < n) return {kBadRune, 1};
  for (std::size_t i = 1; i < n; i++) {
    const auto b = static_cast<unsigned char>(s[i]);
    // In E2 82 41 the third byte fails here. E2 is reported alone, then 82 is invalid as a lead
    // byte, and the 41 is still read as the letter A.
    if ((b & 0xC0) != 0x80) return {kBadRune, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kBadRune, 1};
  return {cp, n};
}

// The size tells the two cases apart: decodeRune returns kBadRune with size 1 for each failure,
// and with size 3 for a real EF BF BD in the text. Like decodeRune, it needs a non-empty s.
bool validRuneAt(std::string_view s) {
  const Rune r = decodeRune(s);
  return r.cp != kBadRune || r.size == 3;  // U+FFFD itself is three bytes long
}

// Does not check cp, so the caller must pass a valid code point, not a surrogate or a value above
// 0x10FFFF. The lead byte carries the top bits and each later byte six more: 0xE9 becomes C3 (0xC0
// | 3) and A9 (0x80 | 0x29).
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
      // The run from U+2000 to U+200A is tested as a range. The zero-width space U+200B lies just
      // outside it and counts as a format character instead.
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
  // ASCII has to be settled first: the plain space is printable, yet isUnicodeSpace on the next
  // line would reject it.
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // These are ruled out before the system is asked, because its answer for them may be yes.
  if (isUnicodeSpace(cp) || isFormatChar(cp)) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  // The second test takes in planes 15 and 16 and also anything beyond the Unicode range.
  if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return false;  // private use
  return systemPrintable(cp);
}

char32_t toLowerRune(char32_t cp) {
  // The ASCII answer needs no system call and so cannot vary with the system's tables. The same
  // holds for the upper-case mapping and the two case class tests below.
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return systemToLower(cp);
}

char32_t toUpperRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  return systemToUpper(cp);
}

namespace {

// Runs of Unicode 14's simple upper-case mapping outside ASCII: every step-th
// character from first to last maps to itself plus delta. Generated once from the
// C library's C.UTF-8 tables (glibc 2.36), which follow UnicodeData.txt.
struct UpperRun {
  // Both ends are inclusive; a single character has first equal to last.
  char32_t first, last;
  // A step of 2 serves the blocks where capitals and small letters alternate. In the run from
  // 0x101 to 0x12F, 0x103 maps to 0x102, while 0x102 is off the step and maps to itself.
  int delta, step;
};
// Runs must stay sorted by first and must not overlap, since simpleUpperCase finds its run by
// binary search and looks at one run only.
constexpr UpperRun kUpperRuns[] = {
    {0x000B5, 0x000B5, 743, 1},
    {0x000E0, 0x000F6, -32, 1},
    {0x000F8, 0x000FE, -32, 1},
    {0x000FF, 0x000FF, 121, 1},
    {0x00101, 0x0012F, -1, 2},
    {0x00131, 0x00131, -232, 1},
    {0x00133, 0x00137, -1, 2},
    {0x0013A, 0x00148, -1, 2},
    {0x0014B, 0x00177, -1, 2},
    {0x0017A, 0x0017E, -1, 2},
    {0x0017F, 0x0017F, -300, 1},
    {0x00180, 0x00180, 195, 1},
    {0x00183, 0x00185, -1, 2},
    {0x00188, 0x00188, -1, 1},
    {0x0018C, 0x0018C, -1, 1},
    {0x00192, 0x00192, -1, 1},
    {0x00195, 0x00195, 97, 1},
    {0x00199, 0x00199, -1, 1},
    {0x0019A, 0x0019A, 163, 1},
    {0x0019E, 0x0019E, 130, 1},
    {0x001A1, 0x001A5, -1, 2},
    {0x001A8, 0x001A8, -1, 1},
    {0x001AD, 0x001AD, -1, 1},
    {0x001B0, 0x001B0, -1, 1},
    {0x001B4, 0x001B6, -1, 2},
    {0x001B9, 0x001B9, -1, 1},
    {0x001BD, 0x001BD, -1, 1},
    {0x001BF, 0x001BF, 56, 1},
    {0x001C5, 0x001C5, -1, 1},
    {0x001C6, 0x001C6, -2, 1},
    {0x001C8, 0x001C8, -1, 1},
    {0x001C9, 0x001C9, -2, 1},
    {0x001CB, 0x001CB, -1, 1},
    {0x001CC, 0x001CC, -2, 1},
    {0x001CE, 0x001DC, -1, 2},
    {0x001DD, 0x001DD, -79, 1},
    {0x001DF, 0x001EF, -1, 2},
    {0x001F2, 0x001F2, -1, 1},
    {0x001F3, 0x001F3, -2, 1},
    {0x001F5, 0x001F5, -1, 1},
    {0x001F9, 0x0021F, -1, 2},
    {0x00223, 0x00233, -1, 2},
    {0x0023C, 0x0023C, -1, 1},
    {0x0023F, 0x00240, 10815, 1},
    {0x00242, 0x00242, -1, 1},
    {0x00247, 0x0024F, -1, 2},
    {0x00250, 0x00250, 10783, 1},
    {0x00251, 0x00251, 10780, 1},
    {0x00252, 0x00252, 10782, 1},
    {0x00253, 0x00253, -210, 1},
    {0x00254, 0x00254, -206, 1},
    {0x00256, 0x00257, -205, 1},
    {0x00259, 0x00259, -202, 1},
    {0x0025B, 0x0025B, -203, 1},
    {0x0025C, 0x0025C, 42319, 1},
    {0x00260, 0x00260, -205, 1},
    {0x00261, 0x00261, 42315, 1},
    {0x00263, 0x00263, -207, 1},
    {0x00265, 0x00265, 42280, 1},
    {0x00266, 0x00266, 42308, 1},
    {0x00268, 0x00268, -209, 1},
    {0x00269, 0x00269, -211, 1},
    {0x0026A, 0x0026A, 42308, 1},
    {0x0026B, 0x0026B, 10743, 1},
    {0x0026C, 0x0026C, 42305, 1},
    {0x0026F, 0x0026F, -211, 1},
    {0x00271, 0x00271, 10749, 1},
    {0x00272, 0x00272, -213, 1},
    {0x00275, 0x00275, -214, 1},
    {0x0027D, 0x0027D, 10727, 1},
    {0x00280, 0x00280, -218, 1},
    {0x00282, 0x00282, 42307, 1},
    {0x00283, 0x00283, -218, 1},
    {0x00287, 0x00287, 42282, 1},
    {0x00288, 0x00288, -218, 1},
    {0x00289, 0x00289, -69, 1},
    {0x0028A, 0x0028B, -217, 1},
    {0x0028C, 0x0028C, -71, 1},
    {0x00292, 0x00292, -219, 1},
    {0x0029D, 0x0029D, 42261, 1},
    {0x0029E, 0x0029E, 42258, 1},
    {0x00345, 0x00345, 84, 1},
    {0x00371, 0x00373, -1, 2},
    {0x00377, 0x00377, -1, 1},
    {0x0037B, 0x0037D, 130, 1},
    {0x003AC, 0x003AC, -38, 1},
    {0x003AD, 0x003AF, -37, 1},
    {0x003B1, 0x003C1, -32, 1},
    {0x003C2, 0x003C2, -31, 1},
    {0x003C3, 0x003CB, -32, 1},
    {0x003CC, 0x003CC, -64, 1},
    {0x003CD, 0x003CE, -63, 1},
    {0x003D0, 0x003D0, -62, 1},
    {0x003D1, 0x003D1, -57, 1},
    {0x003D5, 0x003D5, -47, 1},
    {0x003D6, 0x003D6, -54, 1},
    {0x003D7, 0x003D7, -8, 1},
    {0x003D9, 0x003EF, -1, 2},
    {0x003F0, 0x003F0, -86, 1},
    {0x003F1, 0x003F1, -80, 1},
    {0x003F2, 0x003F2, 7, 1},
    {0x003F3, 0x003F3, -116, 1},
    {0x003F5, 0x003F5, -96, 1},
    {0x003F8, 0x003F8, -1, 1},
    {0x003FB, 0x003FB, -1, 1},
    {0x00430, 0x0044F, -32, 1},
    {0x00450, 0x0045F, -80, 1},
    {0x00461, 0x00481, -1, 2},
    {0x0048B, 0x004BF, -1, 2},
    {0x004C2, 0x004CE, -1, 2},
    {0x004CF, 0x004CF, -15, 1},
    {0x004D1, 0x0052F, -1, 2},
    {0x00561, 0x00586, -48, 1},
    {0x010D0, 0x010FA, 3008, 1},
    {0x010FD, 0x010FF, 3008, 1},
    {0x013F8, 0x013FD, -8, 1},
    {0x01C80, 0x01C80, -6254, 1},
    {0x01C81, 0x01C81, -6253, 1},
    {0x01C82, 0x01C82, -6244, 1},
    {0x01C83, 0x01C84, -6242, 1},
    {0x01C85, 0x01C85, -6243, 1},
    {0x01C86, 0x01C86, -6236, 1},
    {0x01C87, 0x01C87, -6181, 1},
    {0x01C88, 0x01C88, 35266, 1},
    {0x01D79, 0x01D79, 35332, 1},
    {0x01D7D, 0x01D7D, 3814, 1},
    {0x01D8E, 0x01D8E, 35384, 1},
    {0x01E01, 0x01E95, -1, 2},
    {0x01E9B, 0x01E9B, -59, 1},
    {0x01EA1, 0x01EFF, -1, 2},
    {0x01F00, 0x01F07, 8, 1},
    {0x01F10, 0x01F15, 8, 1},
    {0x01F20, 0x01F27, 8, 1},
    {0x01F30, 0x01F37, 8, 1},
    {0x01F40, 0x01F45, 8, 1},
    {0x01F51, 0x01F57, 8, 2},
    {0x01F60, 0x01F67, 8, 1},
    {0x01F70, 0x01F71, 74, 1},
    {0x01F72, 0x01F75, 86, 1},
    {0x01F76, 0x01F77, 100, 1},
    {0x01F78, 0x01F79, 128, 1},
    {0x01F7A, 0x01F7B, 112, 1},
    {0x01F7C, 0x01F7D, 126, 1},
    {0x01F80, 0x01F87, 8, 1},
    {0x01F90, 0x01F97, 8, 1},
    {0x01FA0, 0x01FA7, 8, 1},
    {0x01FB0, 0x01FB1, 8, 1},
    {0x01FB3, 0x01FB3, 9, 1},
    {0x01FBE, 0x01FBE, -7205, 1},
    {0x01FC3, 0x01FC3, 9, 1},
    {0x01FD0, 0x01FD1, 8, 1},
    {0x01FE0, 0x01FE1, 8, 1},
    {0x01FE5, 0x01FE5, 7, 1},
    {0x01FF3, 0x01FF3, 9, 1},
    {0x0214E, 0x0214E, -28, 1},
    {0x02170, 0x0217F, -16, 1},
    {0x02184, 0x02184, -1, 1},
    {0x024D0, 0x024E9, -26, 1},
    {0x02C30, 0x02C5F, -48, 1},
    {0x02C61, 0x02C61, -1, 1},
    {0x02C65, 0x02C65, -10795, 1},
    {0x02C66, 0x02C66, -10792, 1},
    {0x02C68, 0x02C6C, -1, 2},
    {0x02C73, 0x02C73, -1, 1},
    {0x02C76, 0x02C76, -1, 1},
    {0x02C81, 0x02CE3, -1, 2},
    {0x02CEC, 0x02CEE, -1, 2},
    {0x02CF3, 0x02CF3, -1, 1},
    {0x02D00, 0x02D25, -7264, 1},
    {0x02D27, 0x02D27, -7264, 1},
    {0x02D2D, 0x02D2D, -7264, 1},
    {0x0A641, 0x0A66D, -1, 2},
    {0x0A681, 0x0A69B, -1, 2},
    {0x0A723, 0x0A72F, -1, 2},
    {0x0A733, 0x0A76F, -1, 2},
    {0x0A77A, 0x0A77C, -1, 2},
    {0x0A77F, 0x0A787, -1, 2},
    {0x0A78C, 0x0A78C, -1, 1},
    {0x0A791, 0x0A793, -1, 2},
    {0x0A794, 0x0A794, 48, 1},
    {0x0A797, 0x0A7A9, -1, 2},
    {0x0A7B5, 0x0A7C3, -1, 2},
    {0x0A7C8, 0x0A7CA, -1, 2},
    {0x0A7D1, 0x0A7D1, -1, 1},
    {0x0A7D7, 0x0A7D9, -1, 2},
    {0x0A7F6, 0x0A7F6, -1, 1},
    {0x0AB53, 0x0AB53, -928, 1},
    {0x0AB70, 0x0ABBF, -38864, 1},
    {0x0FF41, 0x0FF5A, -32, 1},
    {0x10428, 0x1044F, -40, 1},
    {0x104D8, 0x104FB, -40, 1},
    {0x10597, 0x105A1, -39, 1},
    {0x105A3, 0x105B1, -39, 1},
    {0x105B3, 0x105B9, -39, 1},
    {0x105BB, 0x105BC, -39, 1},
    {0x10CC0, 0x10CF2, -64, 1},
    {0x118C0, 0x118DF, -32, 1},
    {0x16E60, 0x16E7F, -32, 1},
    {0x1E922, 0x1E943, -34, 1},
};

}  // namespace

// A result may need more or fewer UTF-8 bytes than cp, and may even be ASCII: U+017F is 383, and
// 383 - 300 = 83, the letter S.
char32_t simpleUpperCase(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  const auto* end = std::end(kUpperRuns);
  // upper_bound finds the first run that starts after cp, so the run before it is the only one
  // that can contain cp.
  const auto* run = std::upper_bound(std::begin(kUpperRuns), end, cp,
                                     [](char32_t c, const UpperRun& r) { return c < r.first; });
  // No run starts at or below cp, as for 0x80 to 0xB4. Stepping back from here would leave the
  // array.
  if (run == std::begin(kUpperRuns)) return cp;
  --run;
  // cp lies in the gap after the run, or inside it but off the step, so it has no upper-case form.
  if (cp > run->last || (cp - run->first) % static_cast<char32_t>(run->step) != 0) return cp;
  // The sum is done in signed 64 bits because delta may be negative and char32_t is unsigned.
  // U+00FF gives 255 + 121 = 376, which is U+0178.
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + run->delta);
}

std::string upperCaseKey(std::string_view s) {
  std::string out;
  // Only an estimate: U+0250 takes two bytes but its capital U+2C6F takes three, so the string may
  // still grow.
  out.reserve(s.size());
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    // An invalid byte is copied raw. Passing it to appendRune would write EF BF BD for each one,
    // and names differing only in such bytes would get the same key. The cheap test on r.cp spares
    // ordinary characters a second decoding.
    if (r.cp == kBadRune && !validRuneAt(s)) out.append(s.substr(0, r.size));
    else appendRune(out, simpleUpperCase(r.cp));
    s.remove_prefix(r.size);
  }
  return out;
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
  // Covers empty and all-blank text. Without it, substr would be called with npos and throw.
  if (first == std::string_view::npos) return {};
  // A character that is not white space exists by now, so the second search cannot fail. For two
  // spaces, "ab" and a space, first is 2 and the last hit is 3, giving length 2.
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

std::string_view trimUnicodeSpace(std::string_view s) {
  // start == s.size() means that no other character than white space has been met yet. One forward
  // pass is enough: start is set once and end moves past each such character, so inner spaces are
  // kept. With U+00A0 (two bytes), "a b" and a space, start is 2 and end is 5. Invalid bytes count
  // as text and are not trimmed.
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

// Compares character by character, not byte by byte, so texts of different byte length can be
// equal.
bool equalFold(std::string_view a, std::string_view b) {
  // The Turkish dotted capital I and dotless small i have case mappings to ASCII i / I
  // but no simple case folding: they fold only to themselves.
  const auto foldsAlone = [](char32_t cp) { return cp == 0x130 || cp == 0x131; };
  while (!a.empty() && !b.empty()) {
    const Rune ra = decodeRune(a), rb = decodeRune(b);
    if (ra.cp != rb.cp) {
      // Invalid bytes compare only with themselves.
      if (ra.cp == kBadRune || rb.cp == kBadRune) return false;
      // Without this test U+0131 would match i, because both have the capital I. Each still equals
      // itself, since equal code points never get here.
      if (foldsAlone(ra.cp) || foldsAlone(rb.cp)) return false;
      // Two characters match if any of three forms agree. The third catches pairs that the first
      // two miss: by Unicode's mappings U+03F4 and U+03D1 differ in both lower and upper case, but
      // taking the upper case and then lowering it gives U+03B8 for both.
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
  // If one text is a prefix of the other, a remainder is left and they differ. Two empty texts are
  // equal.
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
  // An invalid byte and an ASCII character are both one byte long, so both are shown by byte
  // value. A real U+FFFD is valid and goes on to the test below.
  if (!validRuneAt(s) || r.cp < 0x80) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b == '\n') return "\\n";
    if (b == '\r') return "\\r";
    if (b == '\t') return "\\t";
    if (b >= 0x20 && b < 0x7F) return std::string(1, static_cast<char>(b));
    // The high and low half of the byte make the two digits: 0x1B gives \x1b.
    return {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
  }
  if (!needsEscape(r.cp)) return std::string(s.substr(0, r.size));
  std::string out = "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r.cp >> shift) & 15];
  return out;
}

}  // namespace

// Builds the result from whole pieces and cuts back only once a piece does not fit. With maxLen 5,
// "abcde" is returned whole; for "abcdef" keep stops at 2, since 2 + 3 bytes of ellipsis is 5, so
// the f cuts the result to "ab" and the ellipsis.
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
      // Fails only when maxLen is below 3: keep is then still 0, and the result is empty.
      if (keep + kEllipsis.size() <= maxLen) out += kEllipsis;
      return out;
    }
    out += piece;
    if (out.size() + kEllipsis.size() <= maxLen) keep = out.size();
    // Advances by the bytes read from s, not by the length of the piece, which is longer for an
    // escape.
    i += size;
  }
  return out;
}

}  // namespace zorv
