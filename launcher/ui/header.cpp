// The header (wordmark, tag line, status chip), the identity row (the name field and
// the Live | PTR switch), and what the two do: storing the name, switching channel.
#include <imgui.h>

#include <thread>

#include "launcher/log.h"
#include "launcher/name.h"
#include "launcher/ui/theme.h"
#include "launcher/ui/window.h"
#include "launcher/uistate.h"

namespace zorv::ui {

namespace {

// A fixed-width strut: a column holding it is at least that wide.
Box strut(float width) { return leaf({width, 0}); }

// The flash field holds the moment the flash ends, so now minus it stays negative until then; a
// zero value means no flash was set.
bool flashing(const Frame& f) { return !f.w.flash.isZero() && f.now - f.w.flash < Duration::zero(); }

// A channel segment: its label centred over a fill with radius 3 when selected.
Box segment(Frame& f, Hit hit, const std::string& word, bool selected) {
  // Read once while the tree is built, so the colours match the state the segment was built from,
  // even though paint runs later.
  const bool on = channelSwitchEnabled(f.s);
  const TextLines t = f.fonts.lay(Face::Exo2, 12, word, 0, 1);
  // The extra 40 and 10 leave 20 dp on either side of the label and 5 dp above and below it: a
  // label 30 wide and 12 high gets a box of 70 by 22.
  Box b = leaf({t.size.w + 40, t.size.h + 10});
  b.hit = static_cast<int>(hit);
  // The lambda keeps a reference to the frame but copies the word, so the box must be painted
  // while f is alive; the measured width is captured so that the text need not be laid out again.
  b.paint = [&f, word, selected, on, tw = t.size.w](const Rect& r) {
    if (selected) f.list.push_back({.kind = Op::Kind::Fill, .rect = r, .colour = kEdge, .radius = 3});
    // With the switch disabled both segments step down one shade and hovering changes nothing;
    // only an enabled, unselected segment lights up under the pointer.
    Colour c = selected ? kText : kMuted;
    if (!on) c = selected ? kMuted : kOff;
    else if (!selected && f.over(r)) c = kText;
    // At its natural width the box gives (r.w - tw) / 2 = 20, and the 5 added to y is half of the
    // 10 added to the height.
    f.list.push_back({.kind = Op::Kind::Text, .rect = {r.x + (r.w - tw) / 2, r.y + 5, tw, 12}, .colour = c,
                      .face = Face::Exo2, .size = 12, .text = word});
  };
  return b;
}

Box nameBlock(Frame& f) {
  const std::string text = f.w.name.data();
  const std::string problem = nameProblem(text);
  // An empty field never gets the alarm outline, though whatever nameProblem says about it still
  // appears in the line below.
  const bool bad = !problem.empty() && !text.empty();
  // The editor draws the text over this place; the hint shows while it is empty.
  Box area = leaf({0, 14});
  // The hit sits on the inner area and not on the padded field, so the rectangle nameEditor finds
  // has no margins: in a column 280 wide it is 280 - 24 = 256 wide and 14 high.
  area.hit = static_cast<int>(Hit::Name);
  Box field = inset(std::move(area), 9, 12, 9, 12);
  field.paint = [&f, bad](const Rect& r) {
    // The editor ran before painting, so the focus is this frame's.
    const Colour outline = bad ? kAlarm : f.nameFocused ? kMuted : kEdge;
    f.list.push_back({.kind = Op::Kind::Fill, .rect = r, .colour = kField, .radius = 4});
    f.list.push_back({.kind = Op::Kind::Stroke, .rect = r, .colour = outline, .radius = 4, .width = 1});
  };
  // The no-break space keeps a line in place while there is no problem, so the block does not
  // change height when a message appears.
  Box line = problem.empty() ? label(f, "\u00A0", Face::Inter, 11, kMuted) : label(f, problem, Face::Inter, 11, kAlarm);
  // The field's leaf has no width of its own: fillCross stretches it to the column, and the strut
  // keeps the column from shrinking below 280 dp.
  return column({strut(280), label(f, "You play as", Face::Inter, 11, kMuted), gap(6), fillCross(std::move(field)),
                 gap(4), std::move(line)});
}

Box channelBlock(Frame& f) {
  // Whatever is not kPtr shows as Live, so exactly one segment is selected.
  const bool ptr = f.w.o.Channel == kPtr;
  Box segments = row({segment(f, Hit::Live, "Live", !ptr), gap(3), segment(f, Hit::Ptr, "PTR", ptr)});
  Box sw = inset(std::move(segments), 3);
  sw.paint = [&f](const Rect& r) { boxOps(f, r, kField); };
  return column({std::move(sw), gap(4), label(f, std::string(channelHelper(f.w.o.Channel)), Face::Inter, 11, kMuted)},
                Align::End);
}

}  // namespace

Box top(Frame& f) {
  // The slashes are a label of their own because a label has a single colour.
  Box wordmark = row({label(f, "ZORV", Face::Orbitron, 38, kText), label(f, "//", Face::Orbitron, 38, kAccent),
                      label(f, "ANTIS", Face::Orbitron, 38, kText)},
                     Align::Baseline);
  Box block = column({std::move(wordmark), gap(4),
                      label(f, "VELMORINE   /   HOLD THE SKY", Face::Orbitron, 13, kLightAccent)});
  const Wording chip = chipWords(f.s, flashing(f));
  Box chipBox = inset(label(f, shown(chip.Text, 200), Face::Exo2, 11, colourOf(chip.Colour), 1), 6, 14, 6, 14);
  chipBox.paint = [&f](const Rect& r) { boxOps(f, r, kField); };
  // The filler takes the width the other two leave, which pushes the chip to the right edge.
  return row({std::move(block), filler(), std::move(chipBox)}, Align::Middle);
}

Box identity(Frame& f) { return row({nameBlock(f), filler(), channelBlock(f)}, Align::End); }

// Lays a live ImGui input over the place the layout reserved for the name. The rectangle comes
// from f.hits, so the field must already have been placed; focus is written back to f for the
// outline in nameBlock.
void nameEditor(Frame& f, bool& changed, bool& submitted) {
  const auto it = f.hits.find(Hit::Name);
  // Without a rectangle there is no editor, and changed, submitted and nameFocused keep the values
  // they had.
  if (it == f.hits.end()) return;
  const Rect r = it->second;
  const float k = f.fonts.scale();
  // The host window covers the whole display and draws nothing itself, so the input can sit
  // anywhere in it and the painted field stays visible.
  ImGui::SetNextWindowPos({0, 0});
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {0, 0});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin("##window", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollWithMouse |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav);
  // Rectangles are in dp while ImGui works in pixels: at scale 1.5 an area 256 dp wide becomes 384
  // pixels.
  ImGui::SetCursorScreenPos({r.x * k, r.y * k});
  ImGui::PushItemWidth(r.w * k);
  if (ImFont* font = f.fonts.font(Face::Exo2, 14)) ImGui::PushFont(font);
  const auto col = [](ImGuiCol which, Colour c) {
    // Red is the top byte of rgba, so its shift needs no mask; >> binds tighter than &.
    ImGui::PushStyleColor(which, IM_COL32(c.rgba >> 24, c.rgba >> 16 & 0xFF, c.rgba >> 8 & 0xFF, c.rgba & 0xFF));
  };
  // The three frame colours are fully transparent because nameBlock paints the fill and the
  // outline.
  col(ImGuiCol_FrameBg, Colour{0});
  col(ImGuiCol_FrameBgHovered, Colour{0});
  col(ImGuiCol_FrameBgActive, Colour{0});
  col(ImGuiCol_Text, kText);
  col(ImGuiCol_TextDisabled, kMuted);
  col(ImGuiCol_TextSelectedBg, kSelection);
  // InputText edits the buffer in place, so the old text has to be copied first to detect a
  // change.
  const std::string before = f.w.name.data();
  const auto filter = [](ImGuiInputTextCallbackData* d) -> int {
    // A nonzero result drops the character. The range test must come before the cast, which keeps
    // only the low byte: 0x141 would otherwise pass as 0x41, the letter A.
    return d->EventChar >= 0x80 || kNameChars.find(static_cast<char>(d->EventChar)) == std::string_view::npos;
  };
  // With EnterReturnsTrue the result reports the Enter key and not an edit, which is why changed
  // is worked out separately.
  submitted = ImGui::InputTextWithHint("##name", "your name in the game", f.w.name.data(), f.w.name.size(),
                                       ImGuiInputTextFlags_CallbackCharFilter | ImGuiInputTextFlags_EnterReturnsTrue,
                                       filter);
  f.nameFocused = ImGui::IsItemActive();
  changed = before != f.w.name.data();
  // The pops must match the pushes above: six colours, one font if there was one, one item width
  // and three style variables.
  ImGui::PopStyleColor(6);
  if (f.fonts.font(Face::Exo2, 14)) ImGui::PopFont();
  ImGui::PopItemWidth();
  ImGui::End();
  ImGui::PopStyleVar(3);
}

void saveName(Window& w) {
  // The channel is read back from the settings, so that storing a name leaves the stored channel
  // alone.
  const Settings saved = readSettings(w.o.root());
  if (Error err = writeSettings(w.o.root(), saved.Channel, cleanName(w.name.data()))) logf("name setting: %v", err);
}

void channelAction(Frame& f, const std::string& channel) {
  // Choosing the current channel again does nothing, so it starts no new flow.
  if (!channelSwitchEnabled(f.s) || f.w.o.Channel == channel) return;
  switchChannel(f.w, channel);
}

void switchChannel(Window& w, const std::string& channel) {
  // Keeps the stored name and not the text in the field, which may be a half-typed edit.
  const Settings saved = readSettings(w.o.root());
  if (Error err = writeSettings(w.o.root(), channel, saved.Name)) logf("channel setting: %v", err);
  // Done even when the write failed: the switch then holds for this run but is not stored.
  w.o = w.o.forChannel(channel);
  logf("channel -> %s: manifest %s, game dir %s", channel, w.o.ManifestURL, w.o.Dir);
  // Numbered here, in the order of the clicks: of several switches made before the
  // flow lock frees, only the last one runs.
  const std::uint64_t number = w.st.supersede();
  // The thread is detached and holds w.st by reference, so that state must outlive it; the options
  // and the close callback are copied, so a later switch can replace w.o without touching this
  // flow.
  std::thread([&st = w.st, o = w.o, close = w.req.close, number] {
    if (runFlow(st, o, number) && close) close();
  }).detach();
}

}  // namespace zorv::ui
