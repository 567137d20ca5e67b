// The C library's Unicode tables, through the built-in C.UTF-8 locale whatever locale
// the process runs in.
#include <locale.h>
#include <wctype.h>

#include "launcher/os/unicode.h"

namespace zorv {

namespace {

// Created once, never freed; (locale_t)0 when the C library has no C.UTF-8.
locale_t unicodeLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

bool systemPrintable(char32_t cp) {
  const locale_t loc = unicodeLocale();
  if (loc == static_cast<locale_t>(0)) return true;
  return iswprint_l(static_cast<wint_t>(cp), loc) != 0;
}

char32_t systemToLower(char32_t cp) {
  const locale_t loc = unicodeLocale();
  if (loc == static_cast<locale_t>(0)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

char32_t systemToUpper(char32_t cp) {
  const locale_t loc = unicodeLocale();
  if (loc == static_cast<locale_t>(0)) return cp;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
}

bool systemIsUpper(char32_t cp) {
  const locale_t loc = unicodeLocale();
  if (loc == static_cast<locale_t>(0)) return false;
  return iswupper_l(static_cast<wint_t>(cp), loc) != 0;
}

bool systemIsLower(char32_t cp) {
  const locale_t loc = unicodeLocale();
  if (loc == static_cast<locale_t>(0)) return false;
  return iswlower_l(static_cast<wint_t>(cp), loc) != 0;
}

}  // namespace zorv
