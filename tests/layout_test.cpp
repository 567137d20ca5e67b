// The window's layout: weights, fillers, gaps, alignment, stacks, insets and
// baseline rows, measured and placed in dp.
#include "launcher/ui/layout.h"

#include <gtest/gtest.h>

#include <string>

namespace zorv::ui {
namespace {

// A text of n characters, 10 dp each and 20 dp a line, wrapped to the width given;
// its baseline lies 15 dp below its top.
Box words(int n, float lineHeight = 20, float baseline = 15) {
  return text(
      [n, lineHeight](float maxWidth) {
        const int perLine = std::max(1, static_cast<int>(maxWidth / 10));
        const int lines = (n + perLine - 1) / perLine;
        return Size{static_cast<float>(std::min(n, perLine) * 10), lines * lineHeight};
      },
      baseline);
}

TEST(Layout, RowsShareWhatIsLeftByWeightAfterNaturalChildrenAndGaps) {
  struct Case {
    std::string what;
    Box box;
    float width;
    std::vector<Rect> want;  // the children's rectangles
  };
  const Case cases[] = {
      {"natural, filler, natural",
       row({leaf({30, 10}), filler(), leaf({20, 10})}),
       200,
       {{0, 0, 30, 10}, {30, 0, 150, 0}, {180, 0, 20, 10}}},
      {"weights 3 and 2 after a gap",
       row({fillCross(weighted(leaf({}), 3)), gap(22), fillCross(weighted(leaf({}), 2))}),
       122,
       {{0, 0, 60, 50}, {60, 0, 22, 0}, {82, 0, 40, 50}}},
      {"natural children wider than the row are cut, weighted ones get nothing",
       row({leaf({150, 10}), leaf({100, 10}), weighted(leaf({}), 1)}),
       200,
       {{0, 0, 150, 10}, {150, 0, 50, 10}, {200, 0, 0, 0}}},
      {"alignment end",
       row({leaf({10, 10}), leaf({10, 30})}, Align::End),
       100,
       {{0, 40, 10, 10}, {10, 20, 10, 30}}},
      {"alignment middle",
       row({leaf({10, 10})}, Align::Middle),
       100,
       {{0, 20, 10, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Box b = c.box;
    place(b, {0, 0, c.width, 50});
    ASSERT_EQ(b.children.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); i++) EXPECT_EQ(b.children[i].rect, c.want[i]) << "child " << i;
  }
}

TEST(Layout, ColumnsStackNaturalHeightsAndGiveTheRestToWeightedChildren) {
  Box b = column({leaf({40, 30}), gap(18), fillCross(weighted(leaf({}), 1)), gap(12), leaf({60, 20})}, Align::Middle);
  place(b, {10, 10, 100, 300});
  EXPECT_EQ(b.children[0].rect, (Rect{40, 10, 40, 30}));
  EXPECT_EQ(b.children[1].rect, (Rect{60, 40, 0, 18})) << "a gap is empty across";
  EXPECT_EQ(b.children[2].rect, (Rect{10, 58, 100, 220}));
  EXPECT_EQ(b.children[4].rect, (Rect{30, 290, 60, 20}));
  EXPECT_EQ(measure(b, 100), (Size{60, 80})) << "weighted children add nothing to the natural height";
}

TEST(Layout, TextWrapsToTheWidthItIsGiven) {
  Box b = column({words(25)});
  place(b, {0, 0, 100, 500});
  EXPECT_EQ(b.children[0].rect, (Rect{0, 0, 100, 60})) << "ten a line: three lines";
  Box narrow = row({leaf({60, 10}), words(25)});
  place(narrow, {0, 0, 100, 500});
  EXPECT_EQ(narrow.children[1].rect, (Rect{60, 0, 40, 140})) << "four a line beside the leaf: seven lines";
}

TEST(Layout, BaselineRowsPutEveryFirstLineOnOneLine) {
  // A large word (baseline 30 of 40) beside a small one (baseline 12 of 16).
  Box b = row({leaf({50, 40}, 30), gap(8), leaf({20, 16}, 12), inset(leaf({10, 10}, 9), 2)}, Align::Baseline);
  place(b, {0, 100, 200, 60});
  EXPECT_EQ(b.children[0].rect.y, 100);
  EXPECT_EQ(b.children[2].rect.y, 118);
  EXPECT_EQ(b.children[3].rect.y, 119) << "an inset child's baseline counts its top margin";
  EXPECT_EQ(measure(b, 200).h, 40);
  // A child that reaches further below the line makes the row taller.
  EXPECT_EQ(measure(row({leaf({10, 40}, 30), leaf({10, 30}, 5)}, Align::Baseline), 100).h, 55);
}

TEST(Layout, StacksTakeTheContentsSizeAndInsetsTheirMargins) {
  Box top = stack(leaf({}), leaf({40, 20}));
  place(top, {0, 0, 100, 100});
  EXPECT_EQ(top.children[0].rect, (Rect{0, 0, 40, 20})) << "the background takes exactly the content's size";
  EXPECT_EQ(top.children[1].rect, (Rect{0, 0, 40, 20}));
  Box centred = stack(leaf({}), leaf({40, 20}), true);
  place(centred, {0, 0, 100, 100});
  EXPECT_EQ(centred.children[0].rect, (Rect{30, 40, 40, 20}));

  Box in = inset(leaf({10, 10}), 1, 2, 3, 4);
  EXPECT_EQ(measure(in, 100), (Size{16, 14}));
  place(in, {0, 0, 50, 50});
  EXPECT_EQ(in.children[0].rect, (Rect{4, 1, 44, 46}));
}

TEST(Layout, WindowMarginsAndTheNewsCardsShare) {
  EXPECT_EQ(contentMargin(819), 16);
  EXPECT_EQ(contentMargin(820), 28);
  EXPECT_EQ(contentMargin(720), 16);
  // The body band: the news card weighted 3, a gap of 22 dp, the action column
  // weighted 2, inside the window's margins; at the minimum width of 720 dp the
  // news card still has three fifths of what is left after the gap.
  for (const float width : {720.f, 819.f, 820.f, 960.f}) {
    SCOPED_TRACE(width);
    const float m = contentMargin(width);
    Box window = inset(row({fillCross(weighted(column({}), 3)), gap(22), fillCross(weighted(column({}), 2))}), m);
    place(window, {0, 0, width, 620});
    const Box& body = window.children[0];
    const float band = width - 2 * m - 22;
    EXPECT_FLOAT_EQ(body.children[0].rect.x, m);
    EXPECT_FLOAT_EQ(body.children[0].rect.w, band * 3 / 5);
    EXPECT_FLOAT_EQ(body.children[2].rect.x, m + band * 3 / 5 + 22);
    EXPECT_FLOAT_EQ(body.children[2].rect.w, band * 2 / 5);
    EXPECT_FLOAT_EQ(body.children[0].rect.h, 620 - 2 * m);
  }
}

}  // namespace
}  // namespace zorv::ui
