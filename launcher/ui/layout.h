// The window's layout: rows and columns of natural and weighted children, fillers,
// gaps, stacks and insets, in device-independent units (dp). A frame builds a tree
// of Boxes, measures it (each box's natural size within a width it may not pass),
// then places it in the window's rectangle; each box then holds its rectangle, which
// the painting reads. Text is measured by whoever builds the leaf (a measure
// function that wraps to the width it is given).
//
// Pure functions of their input; a tree is used by one thread at a time.
#pragma once

#include <functional>
#include <vector>

namespace zorv::ui {

struct Size {
  float w = 0, h = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// Where the children of a row or column sit across it.
enum class Align {
  Start,     // top of a row, left of a column
  End,       // bottom of a row, right of a column
  Middle,    // centred
  Baseline,  // rows only: the children's first baselines on one line
};

struct Box {
  enum class Kind {
    Leaf,    // something drawn: its size is natural, or what measure gives
    Row,     // children left to right
    Column,  // children top to bottom
    Gap,     // fixed empty space along its parent's axis: gap
    Stack,   // children[0] is the background, children[1] the content
    Inset,   // children[0] inside margins
  };
  Kind kind = Kind::Leaf;

  // Above 0: the box shares the space its row or column has left over, in
  // proportion to its weight, instead of taking its natural size. A weighted leaf
  // without size is a filler.
  float weight = 0;
  // Takes the full width of its column or the full height of its row, whatever the
  // alignment says.
  bool fillCross = false;

  // Leaf: its natural size, or measure's answer for the widest it may be; baseline
  // is the distance from its top to its first text baseline (0 when none).
  Size natural;
  std::function<Size(float maxWidth)> measure;
  float baseline = 0;

  Align align = Align::Start;  // Row, Column
  float gap = 0;               // Gap: its length along the parent's axis
  bool centred = false;        // Stack: content centred in the space given, else top left
  float top = 0, right = 0, bottom = 0, left = 0;  // Inset

  std::vector<Box> children;

  // Draws the box once it is placed; called by paintTree before the box's children,
  // so a stack's background comes before its content. Empty: draws nothing.
  std::function<void(const Rect&)> paint;
  // Names a place that takes clicks, so the frame can find its rectangle; -1: none.
  int hit = -1;

  // Set by place: where the box lies, in dp from the window's top left.
  Rect rect;
};

// Shorthands for building a tree.
Box leaf(Size natural, float baseline = 0);
Box text(std::function<Size(float maxWidth)> measure, float baseline);
Box row(std::vector<Box> children, Align align = Align::Start);
Box column(std::vector<Box> children, Align align = Align::Start);
Box gap(float length);
Box filler();
Box stack(Box background, Box content, bool centred = false);
Box inset(Box child, float top, float right, float bottom, float left);
Box inset(Box child, float all);
Box weighted(Box b, float weight);
Box fillCross(Box b);

// The margin around the window's content: 16 dp when the window is narrower than
// 820 dp, else 28 dp.
float contentMargin(float windowWidth);

// The box's natural size when it may be at most maxWidth wide.
Size measure(const Box& b, float maxWidth);
// Places the box and all it holds in r (weighted children share what is left).
void place(Box& b, Rect r);
// Calls the paint functions of a placed tree, parents before children, in order.
void paintTree(const Box& b);

}  // namespace zorv::ui
