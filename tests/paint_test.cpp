// The window's fonts, text layout and painter, with an ImGui context and a font
// atlas but no window or OpenGL.
#include "launcher/ui/paint.h"

#include <gtest/gtest.h>
#include <imgui.h>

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

}  // namespace
}  // namespace zorv::ui
