/*
 * Builds the font atlas, measures and wraps text with it, and draws display lists through ImGui.
 * build must succeed before lay or paint can show text, since both look fonts up by face and size
 * and get nothing for a pair that was not built. learn collects characters outside the base set,
 * and they only show after the next build. Sizes come in and go out in dp or sp, and scale_
 * converts them to pixels for ImGui and back.
 */
#include "launcher/ui/paint.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui.h>
#include <imgui_freetype.h>

#include <bitset>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "launcher/base/format.h"
#include "launcher/base/utf8.h"
#include "launcher/ui/assets.h"

namespace zorv::ui {

namespace {

int sizeKey(float size) { return static_cast<int>(std::lround(size * 64)); }

EmbeddedFile fileOf(Face face) {
  switch (face) {
    case Face::Orbitron:
      return orbitronFont();
    case Face::Exo2:
      return exo2Font();
    case Face::Inter:
      break;
  }
  return interFont();
}

// What every atlas holds: Latin letters with their accents, the punctuation the
// texts use (the bullet, dashes, the ellipsis of a shortened text), the euro and the
// missing mark. Other characters join when a text uses them (Fonts::learn).
const ImWchar kGlyphs[] = {0x0020, 0x017F, 0x2010, 0x2027, 0x2030, 0x205E, 0x20AC, 0x20AC,
                           kMissingMark, kMissingMark, 0};

bool inBaseSet(char32_t cp) {
  // The table is pairs of first and last character, both inclusive, ended by a zero where a pair
  // would start.
  for (const ImWchar* r = kGlyphs; r[0]; r += 2) {
    if (cp >= r[0] && cp <= r[1]) return true;
  }
  return false;
}

// Each face's own glyphs first, then the others', Inter before Exo 2 before Orbitron
// as they carry the most.
std::vector<Face> drawOrder(Face face) {
  // For Exo2 this gives Exo2, Inter, Orbitron. build relies on the asked face being first, as the
  // first font to supply a glyph keeps it.
  std::vector<Face> order{face};
  for (const Face f : {Face::Inter, Face::Exo2, Face::Orbitron}) {
    if (f != face) order.push_back(f);
  }
  return order;
}

// The characters with a glyph in some face, read from the fonts' character maps. The
// atlas is 16-bit, so only the Basic Multilingual Plane counts; private-use
// characters are the fonts' own alternates, not text.
const std::bitset<0x10000>& carriedSet() {
  // Filled on first use; C++ runs such an initialiser once even if several threads arrive
  // together, and the set is only read afterwards. It is never freed, so it stays valid until the
  // process ends.
  static const auto* set = [] {
    auto* bits = new std::bitset<0x10000>();
    FT_Library lib = nullptr;
    // If FreeType does not start the set stays empty: carried is then false for every character
    // and learn takes in none.
    if (FT_Init_FreeType(&lib) != 0) return bits;
    for (const Face face : {Face::Orbitron, Face::Exo2, Face::Inter}) {
      const EmbeddedFile file = fileOf(face);
      FT_Face ft = nullptr;
      if (FT_New_Memory_Face(lib, file.bytes.data(), static_cast<FT_Long>(file.bytes.size()), 0, &ft) != 0) continue;
      FT_UInt glyph = 0;
      // FreeType sets glyph to 0 once the character map is exhausted, which ends the loop.
      for (FT_ULong cp = FT_Get_First_Char(ft, &glyph); glyph != 0; cp = FT_Get_Next_Char(ft, cp, &glyph)) {
        // Leaves out the control characters below 0x20 and from 0x7F to 0x9F, everything past 16
        // bits, and the private-use block from 0xE000 to 0xF8FF.
        if (cp >= 0x20 && cp < 0x10000 && !(cp >= 0x7F && cp < 0xA0) && !(cp >= 0xE000 && cp < 0xF900)) {
          bits->set(cp);
        }
      }
      FT_Done_Face(ft);
    }
    FT_Done_FreeType(lib);
    return bits;
  }();
  return *set;
}

ImU32 imColour(Colour c) {
  return IM_COL32(c.rgba >> 24 & 0xFF, c.rgba >> 16 & 0xFF, c.rgba >> 8 & 0xFF, c.rgba & 0xFF);
}

}  // namespace

// The range check has to come first, since bitset::test throws for a position outside the set.
bool carried(char32_t cp) { return cp < 0x10000 && carriedSet().test(cp); }

Error Fonts::build(ImFontAtlas& atlas, const std::vector<std::pair<Face, float>>& sizes, float scale,
                    float raster) {
  // Clearing the atlas destroys its fonts, so the pointers in fonts_ go at the same time; an
  // ImFont obtained before a build must not be used after it.
  atlas.Clear();
  fonts_.clear();
  scale_ = scale;
  // The closing zero of kGlyphs is left off so that learnt characters can follow, each as a range
  // of one; the zero goes back on at the end. Left in the middle, it would hide everything after
  // it.
  auto ranges = std::make_shared<std::vector<ImWchar>>(std::begin(kGlyphs), std::end(kGlyphs) - 1);
  for (const char32_t cp : learnt_) ranges->insert(ranges->end(), {static_cast<ImWchar>(cp), static_cast<ImWchar>(cp)});
  ranges->push_back(0);
  // ImGui keeps the pointer to the ranges and does not copy them, so the member holds them until
  // the next build, which clears the atlas before replacing them.
  ranges_ = ranges;
  for (const auto& [face, size] : sizes) {
    // The same pair listed twice is built once.
    if (fonts_.count({face, sizeKey(size)})) continue;
    ImFont* f = nullptr;
    for (const Face from : drawOrder(face)) {
      const EmbeddedFile file = fileOf(from);
      ImFontConfig cfg;
      cfg.FontDataOwnedByAtlas = false;  // the bytes are the program's own
      cfg.MergeMode = f != nullptr;      // a glyph already taken from an earlier face stays
      std::snprintf(cfg.Name, sizeof cfg.Name, "%.*s %.1f", static_cast<int>(file.name.size()), file.name.data(), size);
      // The glyph size in pixels combines all three factors: 12 sp at scale 1.5 and raster 2 is
      // made at 36. The cast is needed because ImGui takes a non-const pointer.
      ImFont* got = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(file.bytes.data()),
                                               static_cast<int>(file.bytes.size()), size * scale * raster, &cfg,
                                               ranges->data());
      if (!got) return errorf("%s: the font does not load", file.name);
      f = got;
    }
    fonts_[{face, sizeKey(size)}] = f;
  }
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  if (!atlas.Build()) return Error::make("the window's fonts do not build");
  // The fallback takes effect only when the lookup table is made, and the glyphs exist only after
  // Build, so the table is made again here.
  for (const auto& [key, f] : fonts_) {
    f->FallbackChar = static_cast<ImWchar>(kMissingMark);
    f->BuildLookupTable();
  }
  return Error();
}

bool Fonts::learn(std::string_view text) {
  bool added = false;
  for (std::size_t i = 0; i < text.size();) {
    // ASCII is skipped without decoding: its printable characters are in the base set, and its
    // controls are not carried.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      i++;
      continue;
    }
    const Rune r = decodeRune(text.substr(i));
    i += r.size;
    // The order matters: insert runs only for a character that is missing and carried, and its
    // second is false for one already learnt, so the same text does not ask for another build.
    if (!inBaseSet(r.cp) && carried(r.cp) && learnt_.insert(r.cp).second) added = true;
  }
  return added;
}

bool Fonts::learn(const DisplayList& list) {
  bool added = false;
  for (const Op& op : list) {
    // learn is called for each text even after added is true; stopping at the first find would
    // leave later characters for another round.
    if (op.kind == Op::Kind::Text && learn(op.text)) added = true;
  }
  return added;
}

bool Fonts::holds(char32_t cp) const {
  if (fonts_.empty() || cp >= 0x10000) return false;
  for (const auto& [key, f] : fonts_) {
    if (!f->FindGlyphNoFallback(static_cast<ImWchar>(cp))) return false;
  }
  return true;
}

ImFont* Fonts::font(Face face, float size) const {
  const auto it = fonts_.find({face, sizeKey(size)});
  return it == fonts_.end() ? nullptr : it->second;
}

// Splits the text at line feeds in the outer loop and wraps each piece in the inner one. Line
// breaking is measured in pixels, and the resulting size is converted back to dp. Empty text still
// gives one empty line with its height.
TextLines Fonts::lay(Face face, float size, std::string_view text, float maxWidth, int maxLines) const {
  TextLines out;
  const ImFont* f = font(face, size);
  if (!f) return out;
  const float px = size * scale_, wrap = maxWidth > 0 ? maxWidth * scale_ : 0;
  const auto full = [&] { return maxLines > 0 && static_cast<int>(out.lines.size()) >= maxLines; };
  // Trailing spaces are dropped before measuring, so a wrapped line is not wider than what shows
  // of it.
  const auto add = [&](const char* from, const char* to) {
    while (to > from && to[-1] == ' ') to--;
    out.lines.emplace_back(from, to);
    out.size.w = std::max(out.size.w, f->CalcTextSizeA(px, FLT_MAX, 0, from, to).x / scale_);
  };
  std::size_t start = 0;
  while (!full()) {
    const std::size_t feed = text.find('\n', start);
    const char* at = text.data() + start;
    const char* const end = feed == std::string_view::npos ? text.data() + text.size() : text.data() + feed;
    if (at == end) add(at, end);  // an empty line keeps its place
    while (at < end && !full()) {
      // The first argument is the ratio of the drawn size to the size the glyphs were made at: 12
      // sp at scale 1.5 and raster 2 is 18 / 36 = 0.5.
      const char* cut = wrap > 0 ? f->CalcWordWrapPositionA(px / f->FontSize, at, end, wrap) : end;
      if (cut <= at) cut = at + 1;  // a word wider than the line still moves on
      add(at, cut);
      at = cut;
      while (at < end && *at == ' ') at++;  // a wrapped line starts at its next word
    }
    // Checked after the piece is added, so text ending in a line feed gets one more, empty line if
    // maxLines allows it.
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  // Each line counts as high as the font size, with no extra leading: three lines at 11 take 33
  // dp.
  out.size.h = static_cast<float>(out.lines.size()) * px / scale_;
  return out;
}

void paint(const DisplayList& list, ImDrawList& dl, const Fonts& fonts, void* backdrop) {
  const float s = fonts.scale();
  const auto lo = [s](const Rect& r) { return ImVec2(r.x * s, r.y * s); };
  const auto hi = [s](const Rect& r) { return ImVec2((r.x + r.w) * s, (r.y + r.h) * s); };
  // Ops draw in list order, so later ones cover earlier ones.
  for (const Op& op : list) {
    switch (op.kind) {
      case Op::Kind::Text:
        // Text in a face and size that was not built is skipped.
        if (ImFont* f = fonts.font(op.face, op.size)) {
          dl.AddText(f, op.size * s, lo(op.rect), imColour(op.colour), op.text.data(), op.text.data() + op.text.size());
        }
        break;
      case Op::Kind::Fill:
        dl.AddRectFilled(lo(op.rect), hi(op.rect), imColour(op.colour), op.radius);
        break;
      case Op::Kind::Stroke:
        dl.AddRect(lo(op.rect), hi(op.rect), imColour(op.colour), op.radius, 0, op.width);
        break;
      case Op::Kind::Backdrop:
        if (backdrop) dl.AddImage(backdrop, lo(op.rect), hi(op.rect));
        break;
      case Op::Kind::Clip:
        // The final true intersects this rectangle with the current one, so a nested Clip can only
        // narrow the area. Every Clip needs its Unclip, because ImGui keeps these on a stack.
        dl.PushClipRect(lo(op.rect), hi(op.rect), true);
        break;
      case Op::Kind::Unclip:
        dl.PopClipRect();
        break;
    }
  }
}

}  // namespace zorv::ui
