// The middle band: the news card with its scrolling list of notes, and the build
// card at the top of the action column.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "launcher/news.h"
#include "launcher/notes.h"
#include "launcher/ui/theme.h"
#include "launcher/ui/window.h"
#include "launcher/uistate.h"

namespace zorv::ui {

namespace {

constexpr float kRowMargin = 14;  // right of every row; the scroll bar lies in it
constexpr float kWheelStep = 48;  // dp per wheel notch

// Notes are dated by the calendar, so their age is worked out from the wall clock reading.
std::chrono::system_clock::time_point wallOf(const Time& t) { return t.wall; }

// A clickable word with no box: muted, the text colour under the pointer.
Box link(Frame& f, Hit hit, const std::string& word, float insetY, float insetX) {
  const TextLines t = f.fonts.lay(Face::Exo2, 11, word, 0, 1);
  // The insets belong to the box and so to its click area: a word 40 wide with an insetX of 5
  // takes clicks over 50.
  Box b = leaf({t.size.w + 2 * insetX, t.size.h + 2 * insetY}, insetY + t.size.h);
  b.hit = static_cast<int>(hit);
  b.paint = [&f, word, insetX, insetY](const Rect& r) {
    f.list.push_back({.kind = Op::Kind::Text, .rect = {r.x + insetX, r.y + insetY, r.w - 2 * insetX, 11},
                      .colour = f.over(r) ? kText : kMuted, .face = Face::Exo2, .size = 11, .text = word});
  };
  return b;
}

// A note's tag: filled for THIS BUILD, outlined otherwise.
Box tag(Frame& f, const NoteTag& t) {
  const TextLines l = f.fonts.lay(Face::Exo2, 10, t.Text, 0, 1);
  // The 14 and 4 added here are the 7 on each side and the 2 above and below that the painter
  // leaves around the text.
  Box b = leaf({l.size.w + 14, l.size.h + 4});
  b.paint = [&f, t](const Rect& r) {
    const Op::Kind kind = t.ThisBuild ? Op::Kind::Fill : Op::Kind::Stroke;
    f.list.push_back({.kind = kind, .rect = r, .colour = kEdge, .radius = 3, .width = 1});
    f.list.push_back({.kind = Op::Kind::Text, .rect = {r.x + 7, r.y + 2, r.w - 14, 10},
                      .colour = t.ThisBuild ? kText : kMuted, .face = Face::Exo2, .size = 10, .text = t.Text});
  };
  return b;
}

Box rule(Frame& f) {
  // No width of its own: fillCross stretches the line to the column.
  Box b = leaf({0, 1});
  b.paint = [&f](const Rect& r) { f.list.push_back({.kind = Op::Kind::Fill, .rect = r, .colour = kEdge}); };
  return fillCross(std::move(b));
}

Box noteRow(Frame& f, const NewsItem& item, bool first) {
  const Colour bodyColour = first ? kText : kSoft;
  const float titleSize = first ? 20 : 16;
  std::vector<Box> parts;
  // The dividing rule belongs to the row below it, so the list neither starts nor ends with one.
  if (!first) {
    parts.push_back(gap(16));
    parts.push_back(rule(f));
    parts.push_back(gap(14));
  }
  const std::string date = shown(noteDate(item.Date, wallOf(f.now)), 80);
  NoteTag t = noteTag(&f.s, item);
  t.Text = shown(t.Text, 80);
  // With neither a date nor a tag the whole line is left out, together with its gap, and the title
  // moves up.
  if (!date.empty() || !t.Text.empty()) {
    std::vector<Box> line;
    line.push_back(label(f, date, Face::Inter, 11, kMuted, 1));
    // The 10 on the left parts the tag from the date; without a date the tag starts at the row's
    // edge.
    if (!t.Text.empty()) line.push_back(inset(tag(f, t), 0, 0, 0, date.empty() ? 0 : 10));
    parts.push_back(row(std::move(line), Align::Middle));
    parts.push_back(gap(4));
  }
  parts.push_back(label(f, shown(item.Title, 400), Face::Exo2, titleSize, kText, 3));
  parts.push_back(gap(8));
  for (const noteLine& l : noteLines(item.Body)) {
    const std::string text = shown(l.Text, 2000);
    switch (l.Kind) {
      case noteHead:
        parts.push_back(gap(4));
        parts.push_back(label(f, text, Face::Orbitron, 11, kLightAccent));
        parts.push_back(gap(6));
        break;
      case noteBullet:
        // The empty box 16 wide fixes the width of the bullet's column, and the weighted label
        // wraps in what is left, so further lines align with the first and not with the dot.
        parts.push_back(fillCross(row({column({leaf({16, 0}), label(f, "\u2022", Face::Inter, 14, kMuted)}),
                                       weighted(label(f, text, Face::Inter, 14, bodyColour), 1)})));
        parts.push_back(gap(3));
        break;
      case noteGap:
        parts.push_back(gap(10));
        break;
      case noteText:
        parts.push_back(label(f, text, Face::Inter, 14, bodyColour));
        break;
    }
  }
  return inset(column(std::move(parts)), 0, kRowMargin, 0, 0);
}

// The news list in r: handles the wheel and the scroll bar's drag, then paints the
// rows that lie in view, clipped to the list, and the scroll bar over its right edge.
void paintList(Frame& f, const Rect& r) {
  // The rows are built and measured anew in each frame, because the scroll range needs the total
  // height. Only rows in view are then placed and painted.
  std::vector<Box> rows = noteRows(f);
  std::vector<float> heights;
  float total = 0;
  for (const Box& b : rows) {
    heights.push_back(measure(b, r.w).h);
    total += heights.back();
  }
  Window& w = f.w;
  // The furthest scroll: rows of 912 in a list of 304 give 608, and rows that fit give 0, which
  // also turns off the drag and the bar.
  const float most = std::max(0.f, total - r.h);
  const Rect track{r.x + r.w - 8, r.y + 2, 6, std::max(0.f, r.h - 4)};
  // The thumb is to the track as the list is to its rows, but at least 12 so that it can be
  // caught. With a list of 304 the track is 300, and rows of 912 give a thumb of 100.
  const float thumbH = total > 0 ? std::max(12.f, track.h * std::min(1.f, r.h / total)) : track.h;
  const auto thumbAt = [&](float scroll) {
    // The scroll range is mapped onto the track's free part: with the numbers above, a scroll of
    // 304 out of 608 puts the thumb 100 down the free 200.
    return Rect{track.x, track.y + (most > 0 ? (track.h - thumbH) * scroll / most : 0), track.w, thumbH};
  };
  // A positive wheel value moves towards the top, so it is subtracted; one notch down adds 48.
  if (f.over(r) && f.wheel != 0) w.newsScroll -= f.wheel * kWheelStep;
  if (f.pressed && most > 0 && f.over(thumbAt(std::clamp(w.newsScroll, 0.f, most)))) {
    w.dragging = true;
    // The drag remembers where the pointer and the scroll began and works from there in each
    // frame, so small errors do not add up and the thumb keeps its place under the pointer.
    w.dragFrom = f.pointerY;
    w.dragScroll = w.newsScroll;
  }
  // Tested on the button and not on the pointer's place, so a drag goes on when the pointer slips
  // off the narrow bar.
  if (!f.down) w.dragging = false;
  // The inverse of thumbAt: 50 down on a free track of 200 with a range of 608 scrolls by 152. The
  // test keeps the divisor above zero when the thumb's least height fills a very short track.
  if (w.dragging && track.h > thumbH) w.newsScroll = w.dragScroll + (f.pointerY - w.dragFrom) * most / (track.h - thumbH);
  // Comes after both the wheel and the drag, and also pulls the scroll back when the rows have
  // become shorter or the window taller since the last frame.
  w.newsScroll = std::clamp(w.newsScroll, 0.f, most);

  f.list.push_back({.kind = Op::Kind::Clip, .rect = r});
  float y = r.y - w.newsScroll;
  // The step to the next row sits in the loop's header so that rows skipped by continue still move
  // y on.
  for (std::size_t i = 0; i < rows.size(); y += heights[i], i++) {
    if (y + heights[i] <= r.y || y >= r.y + r.h) continue;  // out of view: not laid out
    place(rows[i], {r.x, y, r.w, heights[i]});
    paintTree(rows[i]);
  }
  // Ends the clip opened above; without it the scroll bar and all that is painted later would stay
  // cut to the list.
  f.list.push_back({.kind = Op::Kind::Unclip});
  if (most <= 0) return;  // everything is in view: no scroll bar
  const Rect thumb = thumbAt(w.newsScroll);
  const float round = std::round(3 * f.fonts.scale());
  f.list.push_back({.kind = Op::Kind::Fill, .rect = track, .colour = kScrollTrack, .radius = round});
  f.list.push_back({.kind = Op::Kind::Fill, .rect = thumb,
                    .colour = f.over(thumb) || w.dragging ? kText : kScrollThumb, .radius = round});
}

Box newsCard(Frame& f) {
  const std::string heading = f.s.Channel == kPtr ? "DEV NOTES  \u00B7  PTR" : "DEV NOTES";
  Box head = row({label(f, heading, Face::Orbitron, 12, kAccent), filler(), link(f, Hit::Notes, "ALL NOTES", 0, 0)},
                 Align::Middle);
  // The list asks for no size and lives on the weight it gets below. Its rows are not children of
  // the box, so the layout does not see their height; paintList deals with them once the rectangle
  // is known.
  Box list = leaf({0, 0});
  list.hit = static_cast<int>(Hit::List);
  list.paint = [&f](const Rect& r) { paintList(f, r); };
  Box panel = inset(column({fillCross(std::move(head)), gap(12), weighted(fillCross(std::move(list)), 1)}), 18);
  panel.paint = [&f](const Rect& r) { boxOps(f, r, kCard); };
  return panel;
}

}  // namespace

std::vector<Box> noteRows(Frame& f) {
  std::vector<NewsItem> items;
  if (f.s.News && !f.s.News->Items.empty()) items = f.s.News->Items;
  else items.push_back(newsFallback(f.s.Channel));
  std::vector<Box> rows;
  for (std::size_t i = 0; i < items.size(); i++) rows.push_back(noteRow(f, items[i], i == 0));
  return rows;
}

Box body(Frame& f) {
  // The news and the action column share the width left beside the gap three to two.
  return row({weighted(fillCross(newsCard(f)), 3), gap(22), weighted(fillCross(action(f)), 2)});
}

Box buildCard(Frame& f) {
  const BuildFacts facts = buildFacts(f.s, wallOf(f.now));
  std::vector<Box> parts;
  parts.push_back(label(f, facts.Title, Face::Orbitron, 11, kAccent));
  parts.push_back(gap(8));
  parts.push_back(label(f, shown(facts.Name, 200), Face::Exo2, 18, kText, 1));
  // Each optional line brings its own top inset, so leaving it out leaves no empty space in the
  // card.
  if (!facts.Facts.empty()) {
    parts.push_back(inset(label(f, shown(facts.Facts, 400), Face::Inter, 12, kMuted, 2), 4, 0, 0, 0));
  }
  if (!facts.Next.empty()) {
    parts.push_back(inset(label(f, shown(facts.Next, 400), Face::Inter, 12, kMuted, 2), 2, 0, 0, 0));
  }
  Box card = inset(column(std::move(parts)), 16);
  card.paint = [&f](const Rect& r) { boxOps(f, r, kCard); };
  return fillCross(std::move(card));
}

}  // namespace zorv::ui
