// Windows' Unicode tables: GetStringTypeW for the character classes and LCMapStringEx
// with the invariant locale for the case mappings. Characters beyond U+FFFF are passed
// as their surrogate pair. (Wine counts unassigned code points as defined, so there
// they pass as printable.)
#include <windows.h>

#include "launcher/os/unicode.h"

namespace zorv {

namespace {

// The UTF-16 form of cp; returns its length, 1 or 2.
int toUtf16(char32_t cp, wchar_t (&out)[2]) {
  if (cp < 0x10000) {
    out[0] = static_cast<wchar_t>(cp);
    return 1;
  }
  cp -= 0x10000;
  out[0] = static_cast<wchar_t>(0xD800 + (cp >> 10));
  out[1] = static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
  return 2;
}

// The CT_CTYPE1 class bits of cp's first UTF-16 unit; 0 on failure.
WORD ctype1(char32_t cp) {
  wchar_t units[2];
  const int n = toUtf16(cp, units);
  WORD types[2] = {0, 0};
  if (!GetStringTypeW(CT_CTYPE1, units, n, types)) return 0;
  return types[0];
}

// cp mapped by LCMAP_LOWERCASE or LCMAP_UPPERCASE; cp when the mapping fails or is
// not a single character.
char32_t mapCase(char32_t cp, DWORD flag) {
  wchar_t in[2], out[4];
  const int n = toUtf16(cp, in);
  const int m = LCMapStringEx(LOCALE_NAME_INVARIANT, flag, in, n, out, 4, nullptr, nullptr, 0);
  if (m == 1) return out[0];
  if (m == 2 && out[0] >= 0xD800 && out[0] < 0xDC00 && out[1] >= 0xDC00 && out[1] < 0xE000)
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (out[1] - 0xDC00);
  return cp;
}

}  // namespace

// C1_DEFINED is set for every assigned character; controls are not printable.
bool systemPrintable(char32_t cp) {
  const WORD t = ctype1(cp);
  if (t == 0) return true;
  return (t & C1_DEFINED) != 0 && (t & C1_CNTRL) == 0;
}

char32_t systemToLower(char32_t cp) { return mapCase(cp, LCMAP_LOWERCASE); }
char32_t systemToUpper(char32_t cp) { return mapCase(cp, LCMAP_UPPERCASE); }
// GetStringTypeW classes UTF-16 units, and a surrogate has no case: beyond U+FFFF a
// letter is upper case when it has a lower-case mapping, and the other way round.
bool systemIsUpper(char32_t cp) {
  if (cp >= 0x10000) return mapCase(cp, LCMAP_LOWERCASE) != cp;
  return (ctype1(cp) & C1_UPPER) != 0;
}

bool systemIsLower(char32_t cp) {
  if (cp >= 0x10000) return mapCase(cp, LCMAP_UPPERCASE) != cp;
  return (ctype1(cp) & C1_LOWER) != 0;
}

}  // namespace zorv
