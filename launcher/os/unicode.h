// The system's Unicode character tables (see unicode_*.cpp), which the UTF-8 helpers
// in launcher/base/utf8.cpp consult for characters outside ASCII. Safe from any thread.
// When the tables cannot be had, a character counts as printable, neither upper nor
// lower case, and maps to itself.
#pragma once

namespace zorv {

// Whether cp is a printable character by the system's tables.
bool systemPrintable(char32_t cp);
// The simple lower- and upper-case mappings of cp; cp itself when it has none.
char32_t systemToLower(char32_t cp);
char32_t systemToUpper(char32_t cp);
// Whether cp is an upper- or lower-case letter.
bool systemIsUpper(char32_t cp);
bool systemIsLower(char32_t cp);

}  // namespace zorv
