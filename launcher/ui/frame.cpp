// One frame of the window: the outer layout, the order of events and clicks, and the
// shared text and box recipes.
#include <imgui.h>

#include <algorithm>

#include "launcher/base/utf8.h"
#include "launcher/channel.h"
#include "launcher/name.h"
#include "launcher/os/open.h"
#include "launcher/ui/theme.h"
#include "launcher/ui/window.h"
#include "launcher/version.h"

namespace zorv::ui {

// Runs the name editor over its place in the frame; says whether the text changed
// and whether Enter was pressed (see header.cpp).
void nameEditor(Frame& f, bool& changed, bool& submitted);

Window::Window(State& state, Options options, std::vector<std::string> args)
    : st(state), gameArgs(std::move(args)), o(std::move(options)) {
  // The stored name goes through the same filter as any other text, since the settings may hold
  // anything. The filter's limit of kNameMax bounds the copy, and name must have room for that and
  // a closing zero, as it is read as a C string.
  const std::string stored = filterName(readSettings(o.root()).Name);
  std::copy(stored.begin(), stored.end(), name.begin());
}

std::string filterName(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Unfit characters are dropped one by one and the rest kept; the limit counts just what is
    // kept.
    if (out.size() < kNameMax && c != '\0' && kNameChars.find(c) != std::string_view::npos) out += c;
  }
  return out;
}

Frame::Frame(Window& window, Snapshot snapshot, const Fonts& f, Time t, Size sz)
    : w(window), s(std::move(snapshot)), fonts(f), now(t), size(sz) {}

bool Frame::over(const Rect& r) const {
  // The right and bottom edges do not belong to the rectangle, so two boxes that touch never both
  // claim the pointer.
  return pointerX >= r.x && pointerX < r.x + r.w && pointerY >= r.y && pointerY < r.y + r.h;
}

// Judges by where the button went down, not by where the pointer is now. It needs the hits of this
// frame, so findHits must have run.
bool Frame::clicked(Hit h) const {
  const auto it = hits.find(h);
  if (!pressed || it == hits.end()) return false;
  const Rect& r = it->second;
  return pressX >= r.x && pressX < r.x + r.w && pressY >= r.y && pressY < r.y + r.h;
}

void readPointer(Frame& f) {
  const ImGuiIO& io = ImGui::GetIO();
  const float k = f.fonts.scale();
  // While ImGui has no valid mouse position the frame's pointer keeps the values it had. Dividing
  // by the scale turns pixels into dp: pixel 300 at scale 2 is 150.
  if (ImGui::IsMousePosValid(&io.MousePos)) {
    f.pointerX = io.MousePos.x / k;
    f.pointerY = io.MousePos.y / k;
  }
  f.pressed = ImGui::IsMouseClicked(ImGuiMouseButton_Left);
  f.pressX = io.MouseClickedPos[0].x / k;
  f.pressY = io.MouseClickedPos[0].y / k;
  f.down = ImGui::IsMouseDown(ImGuiMouseButton_Left);
  f.wheel = io.MouseWheel;
}

Box label(Frame& f, std::string text, Face face, float size, Colour c, int maxLines) {
  const Fonts& fonts = f.fonts;
  const ImFont* font = fonts.font(face, size);
  const float baseline = font ? font->Ascent / font->FontSize * size : size;
  // The measuring lambda takes a copy of the text, because the painter below moves the original
  // away. The prefix is needed since the parameter hides the function of the same name.
  Box b = ui::text([&fonts, face, size, maxLines, text](float maxWidth) {
    return fonts.lay(face, size, text, maxWidth, maxLines).size;
  }, baseline);
  b.paint = [&f, face, size, c, maxLines, text = std::move(text)](const Rect& r) {
    // A hair of slack so that a text laid out at its own width wraps as it measured.
    const TextLines lines = f.fonts.lay(face, size, text, r.w + 0.5f, maxLines);
    float y = r.y;
    for (const std::string& line : lines.lines) {
      // An empty line gets no drawing but still moves y on by one line.
      if (!line.empty()) {
        f.list.push_back({.kind = Op::Kind::Text, .rect = {r.x, y, r.w, size}, .colour = c, .face = face,
                          .size = size, .text = line});
      }
      y += size;
    }
  };
  return b;
}

void boxOps(Frame& f, const Rect& r, Colour fill, float radius) {
  f.list.push_back({.kind = Op::Kind::Fill, .rect = r, .colour = fill, .radius = radius});
  f.list.push_back({.kind = Op::Kind::Stroke, .rect = r, .colour = kEdge, .radius = radius, .width = 1});
}

namespace {

void findHits(const Box& b, std::map<Hit, Rect>& out) {
  // A negative hit marks a box that takes no clicks. If two boxes share one hit, the later in the
  // tree wins.
  if (b.hit >= 0) out[static_cast<Hit>(b.hit)] = b.rect;
  for (const Box& c : b.children) findHits(c, out);
}

// The backdrop scaled to cover the window with its aspect kept, centred.
Rect coverRect(Size window) {
  constexpr float kW = 1672, kH = 941;
  // The larger ratio covers both sides: a window of 836 x 941 has ratios 0.5 and 1, so the picture
  // keeps its size and starts at x = -418, cut equally left and right.
  const float k = std::max(window.w / kW, window.h / kH);
  return {(window.w - kW * k) / 2, (window.h - kH * k) / 2, kW * k, kH * k};
}

}  // namespace

void frame(Frame& f) {
  Window& w = f.w;
  // Comes before the layout, because the Play button and the sentence under it are built from this
  // answer.
  f.nameOK = validName(w.name.data()).ok;
  // Finished jobs are taken in before the tree is built, so their notes show in this very frame
  // and not the next.
  takePackedLogs(w);
  takeRepair(w);

  const float margin = contentMargin(f.size.w);
  Box content = column({fillCross(top(f)), gap(18), fillCross(identity(f)), gap(18),
                        weighted(fillCross(body(f)), 1), gap(12), fillCross(footer(f))});
  Box root = inset(std::move(content), margin);
  place(root, {0, 0, f.size.w, f.size.h});
  // Must follow place, which gives the boxes their rectangles, and come before the first test of a
  // click.
  findHits(root, f.hits);

  bool changed = false, submitted = false;
  nameEditor(f, changed, submitted);
  // An edited name is saved before the game can be started by the same Enter.
  if (changed || submitted) saveName(w);
  // Clicks act after the tree was built from this frame's snapshot, so a change they make to the
  // state shows from the next frame on.
  if (f.clicked(Hit::Play) || submitted) playAction(f);
  if (f.clicked(Hit::Live)) channelAction(f, std::string(kLive));
  if (f.clicked(Hit::Ptr)) channelAction(f, std::string(kPtr));
  if (f.clicked(Hit::Notes)) openURL(developerNotesURL);
  if (f.clicked(Hit::Logs)) sendLogs(w);
  if (f.clicked(Hit::Pause)) pauseAction(f);
  if (f.clicked(Hit::Repair) && repairable(f.s) && !w.repairing) repairAction(w);

  // The list is filled from back to front: the ground colour, the picture, the overlay that tones
  // it, then the boxes.
  f.list.push_back({.kind = Op::Kind::Fill, .rect = {0, 0, f.size.w, f.size.h}, .colour = kBackground});
  if (w.hasBack) {
    f.list.push_back({.kind = Op::Kind::Backdrop, .rect = coverRect(f.size)});
    f.list.push_back({.kind = Op::Kind::Fill, .rect = {0, 0, f.size.w, f.size.h}, .colour = kOverlay});
  }
  paintTree(root);
}

}  // namespace zorv::ui
