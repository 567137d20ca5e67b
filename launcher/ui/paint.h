// Between the layout and the pixels: a frame yields a display list (text runs,
// filled and stroked rounded boxes, the backdrop, clip rectangles) in dp, and the
// painter turns it into Dear ImGui draw commands in pixels. Tests build lists from
// chosen snapshots and look at them without a window or OpenGL.
//
// The fonts are one ImGui atlas entry for each typeface and pixel size in use, built
// with FreeType from the embedded files, and made again when the display scale
// changes. Each entry draws from its own face first, then from the other two, so a
// letter one face lacks comes from another that has it.
//
// The atlas holds the Latin letters and the usual punctuation from the start, and
// the other characters only once a text uses them (learn): every glyph of the three
// faces at every size would be a texture of 2048 x 2048 pixels at scale 1 (4096 x
// 4096 at scale 2) and take several times as long to build, at each start.
// Everything here runs on the window's thread, except carried, which is safe from any.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/base/error.h"
#include "launcher/ui/layout.h"

struct ImDrawList;
struct ImFont;
struct ImFontAtlas;

namespace zorv::ui {

enum class Face {
  Orbitron = 0,  // the wordmark, the tag line, the Play/Update word
  Exo2 = 1,      // the chip, the channel segments, the name field, SEND LOGS
  Inter = 2,     // all other small text
};

// A colour written #RRGGBBAA, non-premultiplied.
struct Colour {
  std::uint32_t rgba = 0;
  bool operator==(const Colour&) const = default;
};

struct Op {
  enum class Kind {
    Text,      // one line of text, its top left at rect's
    Fill,      // a filled box with corners of radius px
    Stroke,    // a box's outline, width px wide, corners of radius px
    Backdrop,  // the backdrop picture stretched over rect (the cover rectangle)
    Clip,      // drawing keeps inside rect until the matching Unclip
    Unclip,
  };
  Kind kind = Kind::Fill;
  Rect rect;
  Colour colour;
  float radius = 0;  // whole pixels, not scaled
  float width = 1;   // Stroke: whole pixels, not scaled
  Face face = Face::Inter;
  float size = 0;  // Text: sp
  std::string text;
};
using DisplayList = std::vector<Op>;

// The mark drawn for a character that none of the faces has: U+FFFD where a face
// carries it, else the white square, which Inter carries.
inline constexpr char32_t kMissingMark = 0x25A1;

// Whether one of the three faces has a glyph for cp (private-use characters and
// controls aside).
bool carried(char32_t cp);

// Text laid out to a width: its lines (explicit line feeds and word wrapping) and
// the size they take in dp.
struct TextLines {
  std::vector<std::string> lines;
  Size size;
};

class Fonts {
 public:
  // Adds an entry to atlas for each face and size (sp) at the display scale, and
  // builds the atlas with FreeType. The atlas is cleared first; it must outlive this.
  // raster: how many drawable pixels a window pixel has; glyphs are made that much
  // larger so that they stay sharp, and drawn at their window size.
  Error build(ImFontAtlas& atlas, const std::vector<std::pair<Face, float>>& sizes, float scale, float raster = 1);
  // The entry for face at size sp; nullptr when it was not built.
  ImFont* font(Face face, float size) const;
  float scale() const { return scale_; }
  // Lays text out at most maxWidth dp wide (0: no limit) and at most maxLines lines
  // (0: any), cut after the last allowed line. Empty when the font was not built.
  TextLines lay(Face face, float size, std::string_view text, float maxWidth, int maxLines) const;
  // Takes in the characters of the list's texts that a face carries and the atlas
  // does not hold yet; true when there were any, and the atlas must be built again
  // (build) before they show. Characters no face carries draw as the missing mark
  // and are not taken in.
  bool learn(const DisplayList& list);
  bool learn(std::string_view text);
  // Whether every entry of the atlas as built holds cp (rather than drawing the
  // missing mark for it).
  bool holds(char32_t cp) const;

 private:
  float scale_ = 1;
  std::map<std::pair<Face, int>, ImFont*> fonts_;  // by face and size in 1/64 sp
  std::set<char32_t> learnt_;                      // beyond the glyphs every atlas holds
  std::shared_ptr<const void> ranges_;             // the atlas's glyph ranges, kept while it lives
};

// Appends the list's drawing to dl, in pixels at the fonts' scale. backdrop is the
// texture of the backdrop picture (nullptr: Backdrop ops draw nothing).
void paint(const DisplayList& list, ImDrawList& dl, const Fonts& fonts, void* backdrop);

}  // namespace zorv::ui
