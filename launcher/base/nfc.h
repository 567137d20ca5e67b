// Unicode's canonical composition (Normalization Form C) over UTF-8 text, from a
// table of this program's own (tools/nfc_table.py), so that text composes the same
// on every system. Hangul syllables are neither decomposed nor composed.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zorv {

// The canonical combining class of cp; 0 for a starter.
int combiningClass(char32_t cp);
// The text in Normalization Form C: each character decomposed canonically, the marks
// after a starter put in canonical order, then composed again where Unicode allows.
// A byte that does not start valid UTF-8 becomes U+FFFD.
std::u32string toNFC(std::u32string_view text);
std::string toNFC(std::string_view text);

}  // namespace zorv
