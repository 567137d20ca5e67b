#include "launcher/ui/paint.h"

#include <imgui.h>
#include <imgui_freetype.h>

#include <cfloat>
#include <cmath>
#include <cstdio>

#include "launcher/base/format.h"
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

// Latin letters with their accents, and the punctuation the texts use (the bullet,
// dashes, the ellipsis of a shortened text). Other characters draw as "?".
const ImWchar kGlyphs[] = {0x0020, 0x017F, 0x2010, 0x2027, 0x2030, 0x205E, 0x20AC, 0x20AC, 0};

ImU32 imColour(Colour c) {
  return IM_COL32(c.rgba >> 24 & 0xFF, c.rgba >> 16 & 0xFF, c.rgba >> 8 & 0xFF, c.rgba & 0xFF);
}

}  // namespace

Error Fonts::build(ImFontAtlas& atlas, const std::vector<std::pair<Face, float>>& sizes, float scale,
                    float raster) {
  atlas.Clear();
  fonts_.clear();
  scale_ = scale;
  for (const auto& [face, size] : sizes) {
    if (fonts_.count({face, sizeKey(size)})) continue;
    const EmbeddedFile file = fileOf(face);
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;  // the bytes are the program's own
    std::snprintf(cfg.Name, sizeof cfg.Name, "%.*s %.1f", static_cast<int>(file.name.size()), file.name.data(), size);
    ImFont* f = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(file.bytes.data()),
                                           static_cast<int>(file.bytes.size()), size * scale * raster, &cfg,
                                           kGlyphs);
    if (!f) return errorf("%s: the font does not load", file.name);
    fonts_[{face, sizeKey(size)}] = f;
  }
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  if (!atlas.Build()) return Error::make("the window's fonts do not build");
  return Error();
}

ImFont* Fonts::font(Face face, float size) const {
  const auto it = fonts_.find({face, sizeKey(size)});
  return it == fonts_.end() ? nullptr : it->second;
}

TextLines Fonts::lay(Face face, float size, std::string_view text, float maxWidth, int maxLines) const {
  TextLines out;
  const ImFont* f = font(face, size);
  if (!f) return out;
  const float px = size * scale_, wrap = maxWidth > 0 ? maxWidth * scale_ : 0;
  const auto full = [&] { return maxLines > 0 && static_cast<int>(out.lines.size()) >= maxLines; };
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
      const char* cut = wrap > 0 ? f->CalcWordWrapPositionA(px / f->FontSize, at, end, wrap) : end;
      if (cut <= at) cut = at + 1;  // a word wider than the line still moves on
      add(at, cut);
      at = cut;
      while (at < end && *at == ' ') at++;  // a wrapped line starts at its next word
    }
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  out.size.h = static_cast<float>(out.lines.size()) * px / scale_;
  return out;
}

void paint(const DisplayList& list, ImDrawList& dl, const Fonts& fonts, void* backdrop) {
  const float s = fonts.scale();
  const auto lo = [s](const Rect& r) { return ImVec2(r.x * s, r.y * s); };
  const auto hi = [s](const Rect& r) { return ImVec2((r.x + r.w) * s, (r.y + r.h) * s); };
  for (const Op& op : list) {
    switch (op.kind) {
      case Op::Kind::Text:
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
        dl.PushClipRect(lo(op.rect), hi(op.rect), true);
        break;
      case Op::Kind::Unclip:
        dl.PopClipRect();
        break;
    }
  }
}

}  // namespace zorv::ui
