// Small Unicode helpers over UTF-8 text: decoding one character at a time, the
// Unicode white-space set, printability for quoting, simple case folding, and text
// from outside made safe for one line of the log or the console.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorv {

// A decoded character: the code point and how many bytes it took. A byte that does
// not start a valid UTF-8 sequence decodes as kBadRune with size 1.
struct Rune {
  char32_t cp;
  std::size_t size;
};
inline constexpr char32_t kBadRune = 0xFFFD;

// Decodes the character that starts at s[0]; s must not be empty. Overlong forms,
// surrogates and values above U+10FFFF are invalid.
Rune decodeRune(std::string_view s);
// Whether s[0] starts a valid character (as opposed to an invalid byte decoded as U+FFFD).
bool validRuneAt(std::string_view s);
// Appends the UTF-8 form of cp.
void appendRune(std::string& out, char32_t cp);

// Unicode's White_Space property (tab, line feed, ..., U+0085, U+00A0, U+2000..., U+3000).
bool isUnicodeSpace(char32_t cp);
// Whether cp prints as itself in quoted text: letters, marks, numbers, punctuation,
// symbols and the ASCII space; not control, format, separator or unassigned characters.
bool isPrintable(char32_t cp);
// Simple case mappings (one character to one character).
char32_t toLowerRune(char32_t cp);
char32_t toUpperRune(char32_t cp);
// Unicode's simple upper-case mapping from a table of this program's own (Unicode
// 14), so that it gives the same on every system whatever the system's own tables
// say; cp itself when it has none. NTFS compares names this way.
char32_t simpleUpperCase(char32_t cp);
// The text with each character mapped by simpleUpperCase; bytes that are not valid
// UTF-8 stay as they are. Two names NTFS takes for one give the same key.
std::string upperCaseKey(std::string_view s);

// Unicode case classes as the C library's C.UTF-8 tables give them: upper and lower
// case letters (and the few other characters Unicode gives a case). Digits, spaces,
// punctuation and uncased letters (Chinese, Japanese, Arabic, ...) are neither.
bool isUpperRune(char32_t cp);
bool isLowerRune(char32_t cp);

// The text without ASCII white space (space, tab, line ends, vertical tab, form
// feed) at either end.
std::string_view trimAsciiSpace(std::string_view s);
// The text without Unicode white space at either end.
std::string_view trimUnicodeSpace(std::string_view s);

// Whether a and b are equal under simple Unicode case folding.
bool equalFold(std::string_view a, std::string_view b);

// Text that came from outside (a manifest, a feed, a server's answer) made fit for one
// line of the log or the console, so that it can neither start a line of its own nor
// move the cursor, clear the screen or ring the bell: C0 controls, DEL and C1 controls
// become visible escapes (\n, \r, \t, \x1b, \x7f, \u0085), and so do the Unicode line and
// paragraph separators and the bidirectional embeddings, overrides and isolates
// (\u2028, \u202e); a byte that does not start valid UTF-8 becomes \xff and the like.
// A backslash stays as it is. A result longer than maxLen bytes is cut between two
// characters (never inside a character or an escape) and ends in "…", all within
// maxLen bytes. Safe text passes through unchanged.
std::string safeText(std::string_view s, std::size_t maxLen);

}  // namespace zorv
