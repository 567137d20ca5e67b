/*
 * Turns a tree of Boxes into rectangles in two passes. measure works out sizes without changing
 * the tree, and place then hands rectangles down from parent to child, calling measure again as it
 * goes. Because of that a leaf's measure function can run several times for one placement and must
 * give the same answer for the same width. Rows and columns share mainLengths for their long axis
 * and crossStart for the other. All state lives in the boxes, and paintTree reads the rectangles
 * place wrote, so it has to come last.
 */
#include "launcher/ui/layout.h"

#include <algorithm>
#include <utility>

namespace zorv::ui {

float contentMargin(float windowWidth) { return windowWidth < 820 ? 16 : 28; }

Box leaf(Size natural, float baseline) {
  Box b;
  b.natural = natural;
  b.baseline = baseline;
  return b;
}

// The kind stays Leaf; having a measure function is what makes the natural size be ignored.
Box text(std::function<Size(float maxWidth)> measure, float baseline) {
  Box b;
  b.measure = std::move(measure);
  b.baseline = baseline;
  return b;
}

namespace {

Box container(Box::Kind kind, std::vector<Box> children, Align align) {
  Box b;
  b.kind = kind;
  b.children = std::move(children);
  b.align = align;
  return b;
}

}  // namespace

Box row(std::vector<Box> children, Align align) { return container(Box::Kind::Row, std::move(children), align); }

Box column(std::vector<Box> children, Align align) {
  return container(Box::Kind::Column, std::move(children), align);
}

Box gap(float length) {
  Box b;
  b.kind = Box::Kind::Gap;
  b.gap = length;
  return b;
}

// An empty leaf of weight 1: it asks for nothing and takes its share of whatever is left over.
Box filler() { return weighted(Box(), 1); }

Box stack(Box background, Box content, bool centred) {
  Box b = container(Box::Kind::Stack, {}, Align::Start);
  // The order is fixed: measure and place take the content from index 1, and paintTree draws index
  // 0 first.
  b.children.push_back(std::move(background));
  b.children.push_back(std::move(content));
  b.centred = centred;
  return b;
}

Box inset(Box child, float top, float right, float bottom, float left) {
  Box b = container(Box::Kind::Inset, {}, Align::Start);
  b.children.push_back(std::move(child));
  b.top = top;
  b.right = right;
  b.bottom = bottom;
  b.left = left;
  return b;
}

Box inset(Box child, float all) { return inset(std::move(child), all, all, all, all); }

Box weighted(Box b, float weight) {
  b.weight = weight;
  return b;
}

Box fillCross(Box b) {
  b.fillCross = true;
  return b;
}

namespace {

// The first text baseline of a box from its top, when it is laid out maxWidth wide.
float baselineOf(const Box& b, float maxWidth) {
  switch (b.kind) {
    case Box::Kind::Leaf:
      return b.baseline;
    case Box::Kind::Row: {
      float most = 0;
      // The row's baseline is its lowest child's, since baseline alignment moves the other
      // children down to meet it.
      for (const Box& c : b.children) most = std::max(most, baselineOf(c, maxWidth));
      return most;
    }
    case Box::Kind::Column:
      return b.children.empty() ? 0 : baselineOf(b.children.front(), maxWidth);
    case Box::Kind::Stack:
      return baselineOf(b.children.at(1), maxWidth);
    case Box::Kind::Inset:
      // The top margin pushes the baseline down: a margin of 6 over a child with its baseline at
      // 10 gives 16.
      return b.top + baselineOf(b.children.at(0), maxWidth - b.left - b.right);
    case Box::Kind::Gap:
      return 0;
  }
  return 0;
}

// The lengths of a row's (or a column's) children along its axis: natural children
// first, each within what is left; then the weighted ones share the rest.
std::vector<float> mainLengths(const Box& b, bool across, float length, float crossWidth) {
  std::vector<float> out(b.children.size(), 0);
  float used = 0, weights = 0;
  for (std::size_t i = 0; i < b.children.size(); i++) {
    const Box& c = b.children[i];
    // Weighted children are only counted here; their share is not known until all natural children
    // have taken theirs.
    if (c.weight > 0) {
      weights += c.weight;
      continue;
    }
    float want;
    if (c.kind == Box::Kind::Gap) want = c.gap;
    else if (across) want = measure(c, std::max(0.f, length - used)).w;
    else want = measure(c, crossWidth).h;
    // Caps a child that wants more than is left, so the lengths never add up to more than the
    // space; once it is used up, later children get 0.
    out[i] = std::min(want, std::max(0.f, length - used));
    used += out[i];
  }
  const float left = std::max(0.f, length - used);
  for (std::size_t i = 0; i < b.children.size(); i++) {
    // With 200 left over, weights 1 and 3 get 50 and 150. The division is reached only for a child
    // with a weight above 0, so weights is not zero here.
    if (b.children[i].weight > 0) out[i] = left * b.children[i].weight / weights;
  }
  return out;
}

// Where a child of cross size `size` starts in a span of `span` from `from`.
float crossStart(Align align, float from, float span, float size) {
  // For a child of 30 in a span of 100 from 0, End gives 70 and Middle 35. Baseline falls to the
  // default, and placeRow then replaces the result.
  switch (align) {
    case Align::End:
      return from + span - size;
    case Align::Middle:
      return from + (span - size) / 2;
    default:
      return from;
  }
}

void placeRow(Box& b, Rect r) {
  const std::vector<float> widths = mainLengths(b, true, r.w, r.w);
  float line = 0;  // the shared baseline, from the row's top
  if (b.align == Align::Baseline) {
    for (std::size_t i = 0; i < b.children.size(); i++) line = std::max(line, baselineOf(b.children[i], widths[i]));
  }
  float x = r.x;
  for (std::size_t i = 0; i < b.children.size(); i++) {
    Box& c = b.children[i];
    const bool empty = c.kind == Box::Kind::Gap;
    // A child gets its natural height at the width it was given, cut to the row, unless it fills
    // the row; a gap has no height.
    const float h = empty ? 0 : c.fillCross ? r.h : std::min(r.h, measure(c, widths[i]).h);
    float y = crossStart(b.align, r.y, r.h, h);
    // Each child moves down by what its baseline lacks: with the line at 40, a child whose
    // baseline is at 30 starts 10 below the row's top.
    if (b.align == Align::Baseline) y = r.y + line - baselineOf(c, widths[i]);
    place(c, {x, y, widths[i], h});
    x += widths[i];
  }
}

void placeColumn(Box& b, Rect r) {
  // Heights are measured at the full column width, as text height depends on where it wraps.
  const std::vector<float> heights = mainLengths(b, false, r.h, r.w);
  float y = r.y;
  for (std::size_t i = 0; i < b.children.size(); i++) {
    Box& c = b.children[i];
    const bool empty = c.kind == Box::Kind::Gap;
    const float w = empty ? 0 : c.fillCross ? r.w : std::min(r.w, measure(c, r.w).w);
    place(c, {crossStart(b.align, r.x, r.w, w), y, w, heights[i]});
    y += heights[i];
  }
}

}  // namespace

Size measure(const Box& b, float maxWidth) {
  switch (b.kind) {
    case Box::Kind::Leaf:
      // A measure function takes precedence over natural, which such a leaf leaves at zero.
      return b.measure ? b.measure(maxWidth) : b.natural;
    case Box::Kind::Gap:
      // A gap does not know its parent's direction, so it answers with both; rows and columns
      // below substitute a size that is zero across them.
      return {b.gap, b.gap};
    case Box::Kind::Row: {
      Size s;
      float over = 0;  // the most any child reaches below the shared baseline
      const float line = b.align == Align::Baseline ? baselineOf(b, maxWidth) : 0;
      for (const Box& c : b.children) {
        const Size cs = c.kind == Box::Kind::Gap ? Size{c.gap, 0} : measure(c, std::max(0.f, maxWidth - s.w));
        // A weighted child adds nothing to the width, as it only shares leftovers, but its height
        // still counts.
        if (c.weight <= 0) s.w += cs.w;
        s.h = std::max(s.h, cs.h);
        // With baseline 30 and height 38 a child reaches 8 below the line; another with 10 and 14
        // reaches 4. The row is then 30 + 8 = 38 high.
        over = std::max(over, cs.h - baselineOf(c, maxWidth));
      }
      if (b.align == Align::Baseline) s.h = line + over;
      return s;
    }
    case Box::Kind::Column: {
      Size s;
      for (const Box& c : b.children) {
        const Size cs = c.kind == Box::Kind::Gap ? Size{0, c.gap} : measure(c, maxWidth);
        if (c.weight <= 0) s.h += cs.h;
        s.w = std::max(s.w, cs.w);
      }
      return s;
    }
    case Box::Kind::Stack:
      // The background has no say in the size; it is stretched to the content in place.
      return measure(b.children.at(1), maxWidth);
    case Box::Kind::Inset: {
      const Size in = measure(b.children.at(0), std::max(0.f, maxWidth - b.left - b.right));
      return {in.w + b.left + b.right, in.h + b.top + b.bottom};
    }
  }
  return {};
}

void place(Box& b, Rect r) {
  // Set before the children are placed; a stack overwrites it below.
  b.rect = r;
  switch (b.kind) {
    case Box::Kind::Leaf:
    case Box::Kind::Gap:
      return;
    case Box::Kind::Row:
      return placeRow(b, r);
    case Box::Kind::Column:
      return placeColumn(b, r);
    case Box::Kind::Stack: {
      const Size s = measure(b.children.at(1), r.w);
      const Size fit{std::min(s.w, r.w), std::min(s.h, r.h)};
      // Content of 100 by 40 centred in 300 by 200 at the origin lands at 100, 80.
      const Rect content = b.centred ? Rect{r.x + (r.w - fit.w) / 2, r.y + (r.h - fit.h) / 2, fit.w, fit.h}
                                     : Rect{r.x, r.y, fit.w, fit.h};
      // The stack shrinks to its content, so its own paint and hit cover that rectangle and not
      // all the space it was given.
      b.rect = content;
      place(b.children[0], content);
      place(b.children[1], content);
      return;
    }
    case Box::Kind::Inset:
      // The child gets everything inside the margins, even beyond its natural size; the clamps
      // keep a box smaller than its margins from getting a negative size.
      place(b.children[0], {r.x + b.left, r.y + b.top, std::max(0.f, r.w - b.left - b.right),
                            std::max(0.f, r.h - b.top - b.bottom)});
      return;
  }
}

void paintTree(const Box& b) {
  if (b.paint) b.paint(b.rect);
  for (const Box& c : b.children) paintTree(c);
}

}  // namespace zorv::ui
