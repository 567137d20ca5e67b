// The window's fonts, text layout and painter, with an ImGui context and a font
// atlas but no window or OpenGL.
#include "launcher/ui/paint.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include "launcher/base/utf8.h"
#include "launcher/ui/window.h"

namespace zorv::ui {
namespace {

class Paint : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;  // a test leaves no imgui.ini behind
    const Error err = fonts.build(*ImGui::GetIO().Fonts, {{Face::Orbitron, 28}, {Face::Exo2, 12}, {Face::Inter, 14}}, 1);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  void TearDown() override { ImGui::DestroyContext(ctx_); }

  // A frame's background draw list, ready for painting.
  ImDrawList& frame(float scale) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(960 * scale, 620 * scale);
    io.DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    return *ImGui::GetBackgroundDrawList();
  }

  Fonts fonts;
  ImGuiContext* ctx_ = nullptr;
};

TEST_F(Paint, EachFaceAndSizeHasItsOwnEntry) {
  for (const auto& [face, size] : std::vector<std::pair<Face, float>>{{Face::Orbitron, 28}, {Face::Exo2, 12}, {Face::Inter, 14}}) {
    ImFont* f = fonts.font(face, size);
    ASSERT_NE(f, nullptr);
    EXPECT_FLOAT_EQ(f->FontSize, size);
  }
  EXPECT_EQ(fonts.font(Face::Inter, 28), nullptr);
  EXPECT_NE(fonts.font(Face::Orbitron, 28), fonts.font(Face::Inter, 14));
  // The faces differ: the same word is not equally wide in two of them.
  EXPECT_NE(fonts.lay(Face::Exo2, 12, "ZORVANTIS", 0, 0).size.w, fonts.lay(Face::Inter, 14, "ZORVANTIS", 0, 0).size.w * 12 / 14);
}

TEST_F(Paint, TextWrapsAtWordsAndIsCutAfterTheLastAllowedLine) {
  const std::string text = "Climb dive and hold the sky over the velmorine ridges until the storm breaks";
  const TextLines one = fonts.lay(Face::Inter, 14, text, 0, 0);
  ASSERT_EQ(one.lines.size(), 1u);
  EXPECT_EQ(one.lines[0], text);
  EXPECT_FLOAT_EQ(one.size.h, 14);

  const TextLines wrapped = fonts.lay(Face::Inter, 14, text, 150, 0);
  ASSERT_GT(wrapped.lines.size(), 2u);
  std::string joined;
  for (const auto& l : wrapped.lines) {
    EXPECT_LE(fonts.lay(Face::Inter, 14, l, 0, 0).size.w, 150) << l;
    EXPECT_FALSE(l.empty() || l.front() == ' ' || l.back() == ' ') << "\"" << l << "\"";
    joined += (joined.empty() ? "" : " ") + l;
  }
  EXPECT_EQ(joined, text) << "no word is lost or split";
  EXPECT_LE(wrapped.size.w, 150);
  EXPECT_FLOAT_EQ(wrapped.size.h, 14.f * wrapped.lines.size());

  const TextLines two = fonts.lay(Face::Inter, 14, text, 150, 2);
  ASSERT_EQ(two.lines.size(), 2u);
  EXPECT_EQ(two.lines[1], wrapped.lines[1]);

  const TextLines feeds = fonts.lay(Face::Inter, 14, "a\n\nb", 0, 0);
  EXPECT_EQ(feeds.lines, (std::vector<std::string>{"a", "", "b"}));
  // A word wider than the line goes on in pieces rather than stopping.
  EXPECT_GT(fonts.lay(Face::Inter, 14, std::string(60, 'W'), 100, 0).lines.size(), 3u);
}

TEST_F(Paint, TheListBecomesDrawCommandsInPixels) {
  Fonts scaled;  // the atlas made again for a display scale of 2, before the frame
  ASSERT_TRUE(scaled.build(*ImGui::GetIO().Fonts, {{Face::Inter, 14}}, 2).ok());
  ImDrawList& dl = frame(2);
  const int vertices = dl.VtxBuffer.Size;
  const DisplayList list = {
      {.kind = Op::Kind::Clip, .rect = {10, 20, 100, 50}},
      {.kind = Op::Kind::Fill, .rect = {10, 20, 100, 50}, .colour = {0x0B1220E1}, .radius = 6},
      {.kind = Op::Kind::Stroke, .rect = {10, 20, 100, 50}, .colour = {0x1C2A40FF}, .radius = 6},
      {.kind = Op::Kind::Text, .rect = {12, 22, 80, 14}, .colour = {0xE8EDF3FFu}, .face = Face::Inter, .size = 14,
       .text = "LIVE"},
      {.kind = Op::Kind::Unclip},
  };
  paint(list, dl, scaled, nullptr);
  EXPECT_GT(dl.VtxBuffer.Size, vertices);
  bool clipped = false;
  for (const ImDrawCmd& cmd : dl.CmdBuffer) {
    if (cmd.ClipRect.x == 20 && cmd.ClipRect.y == 40 && cmd.ClipRect.z == 220 && cmd.ClipRect.w == 140) clipped = true;
  }
  EXPECT_TRUE(clipped) << "the clip rectangle in pixels at scale 2";
  bool filled = false;
  for (const ImDrawVert& v : dl.VtxBuffer) {
    if (v.col == IM_COL32(0x0B, 0x12, 0x20, 0xE1)) filled = true;
  }
  EXPECT_TRUE(filled) << "the card colour, #0B1220E1";
  ImGui::EndFrame();
}

// Outside text as the window draws it, beside the log's form of the same text.
TEST(WindowText, IsComposedWithoutInvisiblesAndMarksWhatNoFaceHas) {
  struct Case {
    std::string in, shown, logged;  // logged: empty when it is the input itself
  };
  const Case cases[] = {
      {"Café Ørsted Łódź", "Café Ørsted Łódź", ""},
      // Decomposed accents compose, marks in canonical order first.
      {"Cafe\u0301 A\u030A", "Café Å", ""},
      {"Tie\u0302\u0301ng Vie\u0323\u0302t", "Tiếng Việt", ""},
      {"\u03B1\u0301\u03BB\u03C6\u03B1", "\u03AC\u03BB\u03C6\u03B1", ""},
      {"\u0418\u0306\u0446\u0435", "Йце", ""},
      // A mark with no letter made of it stays with its letter, composed or not.
      {"q\u0303", "q\u0303", ""},
      // Arrows, stars, the thin and no-break spaces are carried.
      {"A \u2192 B \u2605\u2009\u00A0x", "A \u2192 B \u2605\u2009\u00A0x", ""},
      // Invisible format characters go; the log shows the bidirectional ones escaped.
      {"zero\u200Bwidth co\u00ADop \u200E\u200F\uFEFFx", "zerowidth coop x", ""},
      {"\u202Eevil\u202C \u2066iso\u2069", "evil iso", "\\u202eevil\\u202c \\u2066iso\\u2069"},
      // Controls: a terminal's escape sequence goes whole, line ends become spaces.
      {"\x1b[2J\x1b[31mred\x1b[0m", "red", "\\x1b[2J\\x1b[31mred\\x1b[0m"},
      {"line\nnext\ttab\r\nend\x07!", "line next tab end!", "line\\nnext\\ttab\\r\\nend\\x07!"},
      {"a\u2028b\u0085c\x7f", "a b c", "a\\u2028b\\u0085c\\x7f"},
      // What none of the three faces has: one mark each, a run of bad bytes one mark.
      {"\u4E2D\u6587 \U0001F600 \u05E9\u05DC", "\u25A1\u25A1 \u25A1 \u25A1\u25A1", ""},
      {"bad\xff\xfe\xfd" "bytes", "bad\u25A1bytes", "bad\\xff\\xfe\\xfdbytes"},
      {"wide\u3000space", "wide space", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(c.in, 600), c.shown) << c.in;
    EXPECT_EQ(safeText(c.in, 600), c.logged.empty() ? c.in : c.logged) << c.in;
  }
  // A cut keeps a letter with its marks and ends in the ellipsis, within the bytes.
  EXPECT_EQ(shown("aaaaq\u0303bbbb", 8), "aaaa\u2026");
  EXPECT_EQ(shown("\u0416\u0416\u0416\u0416", 7), "\u0416\u0416\u2026");
}

TEST_F(Paint, TheAtlasTakesInTheLettersTextsUseAndMarksTheRest) {
  // Cyrillic, Greek and Vietnamese letters join the atlas once a text uses them.
  const std::u32string letters = U"\u0416\u03C9\u1EC7";
  for (const char32_t cp : letters) EXPECT_FALSE(fonts.holds(cp)) << static_cast<unsigned>(cp);
  EXPECT_TRUE(fonts.holds(U'\u00E9'));
  DisplayList list = {{.kind = Op::Kind::Text, .face = Face::Orbitron, .size = 28, .text = "\u0416\u03C9 Vi\u1EC7t"},
                      {.kind = Op::Kind::Text, .face = Face::Inter, .size = 14, .text = "\u4E2D caf\u00E9"}};
  EXPECT_TRUE(fonts.learn(list));
  EXPECT_FALSE(fonts.learn(list)) << "nothing new the second time";
  EXPECT_FALSE(fonts.learn("\u4E2D\u25A1 plain")) << "what no face has is never taken in";
  ASSERT_TRUE(fonts.build(*ImGui::GetIO().Fonts, {{Face::Orbitron, 28}, {Face::Exo2, 12}, {Face::Inter, 14}}, 1).ok());
  // Every entry holds them, Orbitron's from the faces that carry them.
  for (const char32_t cp : letters) EXPECT_TRUE(fonts.holds(cp)) << static_cast<unsigned>(cp);
  for (const auto& [face, size] : std::vector<std::pair<Face, float>>{{Face::Orbitron, 28}, {Face::Exo2, 12}, {Face::Inter, 14}}) {
    ImFont* f = fonts.font(face, size);
    const ImFontGlyph* mark = f->FindGlyphNoFallback(static_cast<ImWchar>(kMissingMark));
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(f->FindGlyph(0x4E2D), mark) << "a character no face has draws as the mark";
    EXPECT_GT(mark->AdvanceX, 0);
  }
  EXPECT_FLOAT_EQ(fonts.lay(Face::Inter, 14, "\u4E2D", 0, 0).size.w, fonts.lay(Face::Inter, 14, "\u25A1", 0, 0).size.w);
}

}  // namespace
}  // namespace zorv::ui
