// Outside text made fit for a line of the window: composed, without the characters
// that draw nothing or move the cursor, with one mark for what the faces cannot draw,
// and cut to a length. The log keeps its own escaped form (safeText).
#include <array>
#include <utility>

#include "launcher/base/nfc.h"
#include "launcher/base/utf8.h"
#include "launcher/ui/paint.h"
#include "launcher/ui/window.h"

namespace zorv::ui {

namespace {

// Format and other default-ignorable characters: they change how text around them
// joins, breaks or runs (soft hyphen, zero-width space and joiners, the bidirectional
// marks, embeddings, overrides and isolates, the byte order mark, variation selectors,
// tags) and have no look of their own.
bool invisible(char32_t cp) {
  struct Run {
    char32_t first, last;
  };
  static constexpr std::array kRuns = {
      Run{0x00AD, 0x00AD},   Run{0x034F, 0x034F},   Run{0x0600, 0x0605},   Run{0x061C, 0x061C},
      Run{0x06DD, 0x06DD},   Run{0x070F, 0x070F},   Run{0x08E2, 0x08E2},   Run{0x115F, 0x1160},
      Run{0x17B4, 0x17B5},   Run{0x180B, 0x180F},   Run{0x200B, 0x200F},   Run{0x202A, 0x202E},
      Run{0x2060, 0x206F},   Run{0x3164, 0x3164},   Run{0xFE00, 0xFE0F},   Run{0xFEFF, 0xFEFF},
      Run{0xFFA0, 0xFFA0},   Run{0xFFF0, 0xFFFB},   Run{0x110BD, 0x110BD}, Run{0x110CD, 0x110CD},
      Run{0x1BCA0, 0x1BCA3}, Run{0x1D173, 0x1D17A}, Run{0xE0000, 0xE0FFF},
  };
  for (const Run& r : kRuns) {
    if (cp >= r.first && cp <= r.last) return true;
  }
  return false;
}

// Characters that end a line or step to a tab: a space in one line of the window.
bool breaksLine(char32_t cp) {
  return cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == 0x85 || cp == 0x2028 ||
         cp == 0x2029;
}

bool control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The text as code points, without what draws nothing: controls (a terminal's escape
// sequence as a whole), line ends as spaces, the invisible characters gone. Bytes that
// are not UTF-8 become one missing mark for each run of them.
std::u32string visible(std::string_view s) {
  std::u32string out;
  bool bad = false;  // the last character was a byte that is not UTF-8
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s.substr(i));
    const bool wasBad = std::exchange(bad, !validRuneAt(s.substr(i)));
    i += r.size;
    if (bad) {
      if (!wasBad) out += kMissingMark;
      continue;
    }
    if (r.cp == '\r' && i < s.size() && s[i] == '\n') continue;  // one space for CR LF
    if (breaksLine(r.cp)) {
      out += U' ';
    } else if (r.cp == 0x1B || r.cp == 0x9B) {
      // ESC [ (or CSI) starts a control sequence: parameters, intermediates, a final byte.
      if (r.cp == 0x9B || (i < s.size() && s[i] == '[')) {
        if (r.cp == 0x1B) i++;
        while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x3F) i++;
        if (i < s.size() && s[i] >= 0x40 && s[i] <= 0x7E) i++;
      }
    } else if (!control(r.cp) && !invisible(r.cp)) {
      out += r.cp;
    }
  }
  return out;
}

}  // namespace

std::string shown(std::string_view text, std::size_t max) {
  static constexpr std::string_view kEllipsis = "\u2026";
  std::string out;
  std::size_t keep = 0;  // the longest prefix that ends before a starter and leaves room for the ellipsis
  const std::u32string composed = toNFC(visible(text));
  for (std::size_t i = 0; i < composed.size(); i++) {
    char32_t cp = composed[i];
    if (!carried(cp)) cp = isUnicodeSpace(cp) ? U' ' : kMissingMark;
    std::string piece;
    appendRune(piece, cp);
    if (out.size() + piece.size() > max) {
      out.resize(keep);
      if (keep + kEllipsis.size() <= max) out += kEllipsis;
      return out;
    }
    if (combiningClass(cp) == 0 && out.size() + kEllipsis.size() <= max) keep = out.size();
    out += piece;
  }
  return out;
}

}  // namespace zorv::ui
