#include "launcher/base/nfc.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "launcher/base/utf8.h"

namespace zorv {

namespace {

struct Decomposition {
  char32_t cp, first, second;
  bool composes;
};
struct CombiningRun {
  char32_t first, last;
  int cls;
};

#include "launcher/base/nfc_table.inc"

const Decomposition* decompositionOf(char32_t cp) {
  const auto* end = std::end(kDecompositions);
  const auto* it = std::lower_bound(std::begin(kDecompositions), end, cp,
                                    [](const Decomposition& d, char32_t c) { return d.cp < c; });
  return it != end && it->cp == cp ? it : nullptr;
}

void decompose(char32_t cp, std::u32string& out) {
  const Decomposition* d = decompositionOf(cp);
  if (!d) {
    out += cp;
    return;
  }
  decompose(d->first, out);
  if (d->second) decompose(d->second, out);
}

// The pair that composes to a character, keyed first << 32 | second.
const std::unordered_map<std::uint64_t, char32_t>& compositions() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::uint64_t, char32_t>();
    for (const Decomposition& d : kDecompositions) {
      if (d.composes) (*m)[std::uint64_t{d.first} << 32 | d.second] = d.cp;
    }
    return m;
  }();
  return *map;
}

char32_t compose(char32_t a, char32_t b) {
  const auto& m = compositions();
  const auto it = m.find(std::uint64_t{a} << 32 | b);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

int combiningClass(char32_t cp) {
  if (cp < 0x300) return 0;
  const auto* end = std::end(kCombiningClasses);
  const auto* it = std::upper_bound(std::begin(kCombiningClasses), end, cp,
                                    [](char32_t c, const CombiningRun& r) { return c < r.first; });
  if (it == std::begin(kCombiningClasses)) return 0;
  --it;
  return cp <= it->last ? it->cls : 0;
}

std::u32string toNFC(std::u32string_view text) {
  // Text below U+0300 has nothing to decompose or to compose with.
  if (std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x300; })) return std::u32string(text);
  std::u32string d;
  for (const char32_t c : text) decompose(c, d);
  // Canonical order: each run of marks sorted by class, keeping the order of equal ones.
  for (std::size_t i = 0; i < d.size();) {
    if (combiningClass(d[i]) == 0) {
      i++;
      continue;
    }
    std::size_t j = i;
    while (j < d.size() && combiningClass(d[j]) != 0) j++;
    std::stable_sort(d.begin() + static_cast<std::ptrdiff_t>(i), d.begin() + static_cast<std::ptrdiff_t>(j),
                     [](char32_t a, char32_t b) { return combiningClass(a) < combiningClass(b); });
    i = j;
  }
  // Composition: a character joins the last starter unless a character between them
  // is a starter or has a class at least its own (it is blocked).
  std::u32string out;
  out.reserve(d.size());
  std::size_t starter = std::u32string::npos;
  int last = -1;  // the class of the last character after the starter; -1: none yet
  for (const char32_t c : d) {
    const int cls = combiningClass(c);
    if (starter != std::u32string::npos && (last == -1 || last < cls)) {
      if (const char32_t both = compose(out[starter], c)) {
        out[starter] = both;
        continue;
      }
    }
    if (cls == 0) {
      starter = out.size();
      last = -1;
    } else {
      last = cls;
    }
    out += c;
  }
  return out;
}

std::string toNFC(std::string_view text) {
  std::u32string cps;
  for (std::size_t i = 0; i < text.size();) {
    const Rune r = decodeRune(text.substr(i));
    cps += r.cp;
    i += r.size;
  }
  std::string out;
  for (const char32_t c : toNFC(cps)) appendRune(out, c);
  return out;
}

}  // namespace zorv
