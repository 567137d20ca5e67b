// Frames of the window built from chosen snapshots, checked on their display lists:
// words, colours, sizes and places. An ImGui context and the real font atlas, no
// window and no OpenGL.
#include "launcher/ui/window.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>

#include "launcher/base/format.h"
#include "launcher/delta.h"
#include "launcher/gamerun.h"
#include "launcher/manifest.h"
#include "launcher/news.h"
#include "launcher/ui/theme.h"
#include "tests/testutil.h"

namespace zorv::ui {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh fixture: a bare ImGui context, a font atlas and a Window built from st_
// and opts_. A test sets the pointer, the name or fields of window_, then calls run() with a
// Snapshot and checks the returned ops and the hits map. Pointer, wheel and window_ keep their
// values between frames, so a test that changes them must put them back before a check that needs
// them neutral.
class WindowFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    // The context comes first because GetIO() works on the current context, and the atlas must be
    // filled before the first NewFrame.
    ctx_ = ImGui::CreateContext();
    // Without a file name ImGui neither reads nor writes its settings file, so runs leave nothing
    // behind that could alter a later one.
    ImGui::GetIO().IniFilename = nullptr;
    const Error err = fonts_.build(*ImGui::GetIO().Fonts, typeSizes(), 1);
    // A fatal failure here makes gtest skip the test body, so no test runs with window_ still
    // null.
    ASSERT_TRUE(err.ok()) << err.message();
    opts_.Root = opts_.Dir = dir_.path();
    opts_.Channel = "live";
    opts_.BaseManifest = opts_.ManifestURL = "https://downloads.zorvantis.example/latest.json";
    window_ = std::make_unique<Window>(st_, opts_, std::vector<std::string>{});
  }
  // Runs before the members are destroyed, so window_ and fonts_ outlive the context and their
  // destructors must not need it.
  void TearDown() override { ImGui::DestroyContext(ctx_); }

  // Zeroes the whole buffer before copying, otherwise "D" set after "Drevo" would still read
  // "Drevo" with its tail. The length is not checked, so a name must fit the buffer.
  void setName(const std::string& name) {
    window_->name.fill(0);
    std::copy(name.begin(), name.end(), window_->name.begin());
  }

  // One frame of the given snapshot in a window of the given size (dp).
  DisplayList run(const Snapshot& s, Size size = {960, 620}) {
    // NewFrame needs a display size and a positive time step, which a platform backend would
    // normally supply. EndFrame is enough to close the frame: the checks read the Frame's own
    // list, so ImGui's draw data is not rendered. The hits are copied out because the Frame dies
    // on return.
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(size.w, size.h);
    io.DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    Frame f(*window_, s, fonts_, Time::fromWall(std::chrono::system_clock::now()), size);
    f.pointerX = pointerX;
    f.pointerY = pointerY;
    f.wheel = wheel;
    frame(f);
    ImGui::EndFrame();
    hits = f.hits;
    return f.list;
  }

  // The pointers refer into the list passed in. With a temporary, as in texts(run(s), ...), they
  // may be used only within that same expression.
  static std::vector<const Op*> texts(const DisplayList& list, const std::string& text) {
    std::vector<const Op*> out;
    for (const Op& op : list) {
      if (op.kind == Op::Kind::Text && op.text == text) out.push_back(&op);
    }
    return out;
  }
  // A call on its own is already a check: the text must be drawn exactly once, as one whole op.
  // The failure is not fatal, so a reference still has to come back: an empty op when nothing
  // matched, the first match when there were several.
  static const Op& text(const DisplayList& list, const std::string& t) {
    const auto found = texts(list, t);
    EXPECT_EQ(found.size(), 1u) << "\"" << t << "\"";
    // Static, so that the returned reference stays valid after the call.
    static const Op none;
    return found.empty() ? none : *found[0];
  }
  // The ops drawn exactly over r, in order.
  static std::vector<Op> at(const DisplayList& list, const Rect& r) {
    // Returns copies, so the result may outlive the list. The comparison is exact, which suits
    // rectangles taken from hits or derived from them by whole numbers.
    std::vector<Op> out;
    for (const Op& op : list) {
      if (op.kind != Op::Kind::Text && op.rect == r) out.push_back(op);
    }
    return out;
  }

  // The starting point for most cases: an installed build at rest on the live channel, without
  // news, an index or an offered update. Tests change only the fields they are about.
  static Snapshot ready(const std::string& build = "1042") {
    Snapshot s;
    s.Phase = PhaseReady;
    s.Installed = true;
    s.Build = build;
    s.Channel = "live";
    return s;
  }

  // Each item holds a heading, two bullets and a paragraph, so "FIXES" and "one" are drawn once
  // per visible item and their count tells how many items were drawn. The titles are numbered from
  // 0.
  static std::shared_ptr<const News> feed(int items) {
    auto n = std::make_shared<News>();
    for (int i = 0; i < items; i++) {
      n->Items.push_back({.Date = "", .Title = "Note " + std::to_string(i), .Body = "FIXES\n- one\n- two\n\nmore text"});
    }
    return n;
  }

  test::TempDir dir_;
  Options opts_;
  State st_;
  Fonts fonts_;
  ImGuiContext* ctx_ = nullptr;
  // Declared after st_ and opts_, from which it is built, so it is destroyed before them.
  std::unique_ptr<Window> window_;
  // A pointer at -1, -1 lies outside the window, so nothing is hovered until a test moves it.
  float pointerX = -1, pointerY = -1, wheel = 0;
  // Clickable areas of the latest frame only; each run() replaces them.
  std::map<Hit, Rect> hits;
};

TEST_F(WindowFrame, TheChipShowsThePhasesWordInItsColour) {
  struct Case {
    Phase phase;
    std::int64_t done, total;
    std::string word;
    Colour colour;
  };
  // The progress rows differ in more than the phase: 42 of 100 reads as a percentage, while 100 of
  // 100 means the download is over and reads INSTALLING.
  for (const Case& c : std::vector<Case>{
           {PhaseChecking, 0, 0, "CHECKING", kMuted},
           {PhaseInstalling, 42, 100, "DOWNLOADING 42%", kText},
           {PhaseUpdating, 100, 100, "INSTALLING", kText},
           {PhaseReady, 0, 0, "READY", kText},
           {PhaseOffline, 0, 0, "OFFLINE", kMuted},
           {PhaseProblem, 0, 0, "PROBLEM", kAlarm},
           {PhaseUpdateFailed, 0, 0, "UPDATE FAILED", kAlarm},
       }) {
    Snapshot s = ready();
    s.Phase = c.phase;
    s.Done = c.done;
    s.Total = c.total;
    const DisplayList list = run(s);
    const Op& chip = text(list, c.word);
    EXPECT_EQ(chip.colour, c.colour) << c.word;
    EXPECT_EQ(chip.face, Face::Exo2);
    EXPECT_EQ(chip.size, 11);
    // The word sits in its box: 14 dp in from the box's left, at the window's right margin.
    const auto box = std::find_if(list.begin(), list.end(), [&](const Op& op) {
      // The box is found through the word's own position, so an exact match also proves the 14 dp
      // inset.
      return op.kind == Op::Kind::Fill && op.colour == kField && op.rect.x == chip.rect.x - 14;
    });
    ASSERT_NE(box, list.end()) << c.word;
    // The right edge stays at 932 for every word, however long it is.
    EXPECT_FLOAT_EQ(box->rect.x + box->rect.w, 960 - 28);
  }
}

TEST_F(WindowFrame, PlayAndUpdateLookEnabledOrIdle) {
  struct Case {
    Phase phase;
    std::string name, word;
    bool enabled;
  };
  // A one-letter name is too short to play, and a good name does not help while checking. UPDATE
  // stays enabled with an empty name, because updating does not depend on it.
  for (const Case& c : std::vector<Case>{
           {PhaseReady, "Drevo", "PLAY", true},
           {PhaseReady, "D", "PLAY", false},
           {PhaseChecking, "Drevo", "PLAY", false},
           {PhaseUpdateReady, "", "UPDATE", true},
       }) {
    setName(c.name);
    Snapshot s = ready();
    s.Phase = c.phase;
    const DisplayList list = run(s);
    const Op& word = text(list, c.word);
    EXPECT_EQ(word.face, Face::Orbitron);
    EXPECT_EQ(word.size, 18);
    EXPECT_EQ(word.colour, c.enabled ? kOnHot : kMuted) << c.word << " " << c.name;
    // The hit area is the button's drawn rectangle, and it is present in the idle look too; at()
    // would throw if it were missing.
    const std::vector<Op> button = at(list, hits.at(Hit::Play));
    ASSERT_FALSE(button.empty());
    EXPECT_EQ(button[0].colour, c.enabled ? kHot : kIdleButton);
    EXPECT_EQ(button.size(), c.enabled ? 1u : 2u) << "the idle look has an outline";
    EXPECT_FLOAT_EQ(hits.at(Hit::Play).h, 54);
  }
  // The pointer over the enabled button turns it to the hover colour.
  setName("Drevo");
  // This frame only refreshes hits, so that the pointer can be put inside the button for the next
  // one.
  run(ready());
  const Rect play = hits.at(Hit::Play);
  pointerX = play.x + 5;
  pointerY = play.y + 5;
  EXPECT_EQ(at(run(ready()), play)[0].colour, kHotHover);
}

TEST_F(WindowFrame, TheNameFieldSaysWhatIsWrongWithTheName) {
  struct Case {
    std::string name, line;
    Colour lineColour, outline;
  };
  // An empty name gives an alarm line but keeps the plain outline; a name that is too short turns
  // both to the alarm colour. A good name still draws the line, holding only a no-break space, so
  // it can be found here.
  for (const Case& c : std::vector<Case>{
           {"", "pick a name: it is what the others see", kAlarm, kEdge},
           {"D", "at least 2 characters", kAlarm, kAlarm},
           {"Drevo", "\u00A0", kMuted, kEdge},
       }) {
    setName(c.name);
    const DisplayList list = run(ready());
    // The status sentence under Play may say the same in 12 sp; the problem line is 11 sp.
    const auto lines = texts(list, c.line);
    const auto line = std::find_if(lines.begin(), lines.end(), [](const Op* op) { return op->size == 11; });
    ASSERT_NE(line, lines.end()) << c.name;
    EXPECT_EQ((*line)->colour, c.lineColour) << c.name;
    const Rect area = hits.at(Hit::Name);
    // The hit area is the text area inside the field. Padding of 12 at the sides and 9 above and
    // below gives the drawn box, so a box 280 wide holds an area 256 wide.
    const std::vector<Op> field = at(list, {area.x - 12, area.y - 9, area.w + 24, area.h + 18});
    ASSERT_EQ(field.size(), 2u) << c.name;
    EXPECT_EQ(field[0].colour, kField);
    EXPECT_EQ(field[1].kind, Op::Kind::Stroke);
    EXPECT_EQ(field[1].colour, c.outline) << c.name;
    EXPECT_FLOAT_EQ(field[0].rect.w, 280) << "the name block is 280 dp wide";
  }
}

TEST_F(WindowFrame, TheProgressFillIsTheDonePartOfTheTrackInWholePixels) {
  struct Case {
    std::int64_t done, total;
  };
  // No total at all, two fractions that do not divide evenly, a finished download, and counts so
  // large that multiplying them by the width in 64-bit integers would overflow.
  for (const Case& c : std::vector<Case>{{0, 0}, {1, 3}, {2, 3}, {412, 412}, {INT64_MAX / 2, INT64_MAX}}) {
    Snapshot s = ready();
    s.Phase = PhaseUpdating;
    s.Done = c.done;
    s.Total = c.total;
    const DisplayList list = run(s);
    // Height 2 tells the track from the rules between news items, which share its colour but are 1
    // high.
    const auto track = std::find_if(list.begin(), list.end(), [](const Op& op) {
      return op.kind == Op::Kind::Fill && op.colour == kEdge && op.rect.h == 2;
    });
    ASSERT_NE(track, list.end());
    // The fill is expected directly after its track in the list; the check against end() covers a
    // track that is the last op.
    const auto fill = track + 1;
    const bool drawn = fill != list.end() && fill->colour == kHot && fill->rect.h == 2;
    if (c.total <= 0 || c.done == 0) {
      EXPECT_FALSE(drawn) << c.done << "/" << c.total;
      continue;
    }
    ASSERT_TRUE(drawn) << c.done << "/" << c.total;
    const auto width = static_cast<std::int64_t>(track->rect.w);
    // Multiplies in floating point to avoid the overflow, then cuts the fraction off: on a track
    // 100 wide, 1/3 gives 33 and 2/3 gives 66, not 67.
    const auto want = static_cast<std::int64_t>(static_cast<long double>(width) * c.done / c.total);
    EXPECT_EQ(fill->rect.w, static_cast<float>(want)) << c.done << "/" << c.total;
    EXPECT_EQ(fill->rect.x, track->rect.x);
  }
}

TEST_F(WindowFrame, TheNewsCardShowsTheBuiltInNoteOrTheFeedWithRules) {
  // With no feed in the snapshot the card falls back to the built-in note of the channel.
  Snapshot ptr = ready();
  ptr.Channel = "ptr";
  DisplayList list = run(ptr);
  text(list, "DEV NOTES  \u00B7  PTR");
  const NewsItem fallback = newsFallback("ptr");
  const Op& title = text(list, fallback.Title);
  EXPECT_EQ(title.size, 20);
  EXPECT_EQ(title.colour, kText);
  const auto rules = [](const DisplayList& l) {
    return std::count_if(l.begin(), l.end(),
                         [](const Op& op) { return op.kind == Op::Kind::Fill && op.colour == kEdge && op.rect.h == 1; });
  };
  EXPECT_EQ(rules(list), 0);

  Snapshot three = ready();
  three.News = feed(3);
  list = run(three);
  text(list, "DEV NOTES");
  // Rules stand between items, so three items have two and the single built-in note has none.
  EXPECT_EQ(rules(list), 2);
  EXPECT_EQ(text(list, "Note 0").size, 20);
  EXPECT_EQ(text(list, "Note 1").size, 16);
  EXPECT_EQ(text(list, "Note 2").size, 16);
  // Matches come in drawing order, so index 0 belongs to the newest-placed first item, which has
  // the larger title and the brighter body text.
  const auto ones = texts(list, "one");
  ASSERT_EQ(ones.size(), 3u);
  EXPECT_EQ(ones[0]->colour, kText);
  EXPECT_EQ(ones[1]->colour, kSoft);
  const auto heads = texts(list, "FIXES");
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(heads[2]->face, Face::Orbitron);
  EXPECT_EQ(heads[2]->colour, kLightAccent);
}

TEST_F(WindowFrame, TheNewsListDrawsOnlyWhatIsInViewAndKeepsItsScroll) {
  Snapshot s = ready();
  s.News = feed(20);
  DisplayList list = run(s);
  EXPECT_FALSE(texts(list, "Note 0").empty());
  EXPECT_TRUE(texts(list, "Note 19").empty()) << "rows below the view are not drawn";
  // A scroll bar shows that there is more.
  const auto thumb = std::find_if(list.begin(), list.end(), [](const Op& op) { return op.colour == kScrollThumb; });
  ASSERT_NE(thumb, list.end());
  EXPECT_FLOAT_EQ(thumb->rect.w, 6);

  // The wheel scrolls to the end, and the position survives a new feed and a channel switch.
  const Rect view = hits.at(Hit::List);
  pointerX = view.x + 10;
  pointerY = view.y + 10;
  // Far more than the list can scroll, so the stored position ends up clamped to the end.
  wheel = -1000;
  list = run(s);
  // Left turned, the wheel would push every later frame to the end again, and the check that the
  // position is kept would prove nothing.
  wheel = 0;
  EXPECT_FALSE(texts(list, "Note 19").empty());
  EXPECT_TRUE(texts(list, "Note 0").empty());
  const float end = window_->newsScroll;
  EXPECT_GT(end, 0);
  // A new object with the same content has the same height, so the old position is still in range.
  s.News = feed(20);
  s.Channel = "ptr";
  run(s);
  EXPECT_EQ(window_->newsScroll, end);
  // A short feed clamps it rather than showing empty space.
  s.News = feed(1);
  list = run(s);
  EXPECT_EQ(window_->newsScroll, 0);
  EXPECT_FALSE(texts(list, "Note 0").empty());
}

TEST_F(WindowFrame, TheBuildCardAndTheFooterTellTheFacts) {
  Snapshot s = ready("0.9.2");
  auto m = std::make_shared<Manifest>();
  m->Build = "0.9.3";
  // MB here means 1048576 bytes, so this size must read as 412 MB.
  m->Size = 412 * 1048576LL;
  m->Published = "2024-05-31T10:00:00Z";
  s.Available = m;
  s.Phase = PhaseUpdateReady;
  DisplayList list = run(s);
  EXPECT_EQ(text(list, "LIVE").colour, kAccent);
  // The large number is the offered build; the installed 0.9.2 appears in the facts line and the
  // footer.
  EXPECT_EQ(text(list, "0.9.3").size, 18);
  bool facts = false;
  for (const Op& op : list) {
    // A substring match, so whatever else the line holds is not checked here.
    facts |= op.kind == Op::Kind::Text && op.text.find("412 MB  \u00B7  you have 0.9.2") != std::string::npos;
  }
  EXPECT_TRUE(facts);
  text(list, "launcher 1.2.0   \u00B7   build 0.9.2");
  // The built-in manifest shows no source; another one shows where it is, without /latest.json.
  for (const Op& op : list) EXPECT_EQ(op.text.find("downloads.zorvantis.example"), std::string::npos);

  window_->o.BaseManifest = window_->o.ManifestURL = "http://127.0.0.1:8080/games/ptr/latest.json";
  // A default Snapshot has no build, so the footer gives the launcher version alone.
  list = run(Snapshot{});
  text(list, "http://127.0.0.1:8080/games/ptr");
  text(list, "launcher 1.2.0");
  text(list, "nothing installed yet");
}

TEST_F(WindowFrame, OutsideTextCannotBreakTheLayout) {
  Snapshot s = ready();
  s.Phase = PhaseProblem;
  s.Installed = false;
  // Line breaks, a terminal colour sequence, a tab, a word too long for any line, and U+202E,
  // which reverses the direction of the text after it.
  s.Err = Error::make("host said:\n\x1b[31mred\r\t" + std::string(5000, 'x') + " \u202e end");
  auto n = std::make_shared<News>();
  n->Items.push_back({.Title = "title\nwith\x07" + std::string(3000, 'y'), .Body = "- \x1b[2J" + std::string(3000, 'z')});
  s.News = n;
  for (const Size size : {Size{960, 620}, Size{720, 480}}) {
    const DisplayList list = run(s, size);
    for (const Op& op : list) {
      if (op.kind != Op::Kind::Text) continue;
      // Read as unsigned, since the bytes of multi-byte UTF-8 characters could be negative as
      // plain char and would fail the comparison.
      for (const unsigned char c : op.text) EXPECT_GE(c, 0x20) << "a control character reached the window";
      EXPECT_EQ(op.text.find("\u202e"), std::string::npos);
      EXPECT_EQ(op.text.find("\\x1b"), std::string::npos) << "no escaped code: " << op.text;
      EXPECT_EQ(op.text.find("\\u202e"), std::string::npos) << "no escaped code: " << op.text;
      // The right edge comes from measuring the text with the real font, not from the op's own
      // rectangle; half a unit is allowed for rounding.
      EXPECT_LE(op.rect.x + fonts_.lay(op.face, op.size, op.text, 0, 1).size.w, size.w + 0.5f) << op.text;
    }
    // The sentence keeps to 3 lines, the title too.
    EXPECT_LE(std::count_if(list.begin(), list.end(), [](const Op& op) { return op.text.starts_with("yyy"); }), 3);
  }
}

TEST_F(WindowFrame, TheBackdropCoversTheWindowUnderItsOverlay) {
  window_->hasBack = false;
  DisplayList list = run(ready());
  EXPECT_EQ(list[0].colour, kBackground);
  EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](const Op& op) { return op.kind == Op::Kind::Backdrop; }));

  window_->hasBack = true;
  list = run(ready(), {720, 620});
  // List order is paint order: background, picture, overlay. The assertion is fatal because the
  // checks below read this op's rectangle.
  ASSERT_EQ(list[1].kind, Op::Kind::Backdrop);
  const Rect cover = list[1].rect;
  EXPECT_FLOAT_EQ(cover.h, 620);
  // The picture keeps its proportions and fills the height: 620 high makes it about 1101.6 wide,
  // so in a window 720 wide it starts near -190.8 and is cropped equally on both sides.
  EXPECT_NEAR(cover.w / cover.h, 1672.f / 941, 1e-4);
  EXPECT_NEAR(cover.x, (720 - cover.w) / 2, 1e-3);
  EXPECT_EQ(list[2].colour, kOverlay);
}

TEST_F(WindowFrame, TheChannelSwitchShowsTheChannelInForceAndWhetherItIsOn) {
  Snapshot s = ready();
  DisplayList list = run(s);
  EXPECT_EQ(text(list, "Live").colour, kText);
  EXPECT_EQ(text(list, "PTR").colour, kMuted);
  text(list, "Live \u2014 everyone plays here");
  EXPECT_EQ(at(list, hits.at(Hit::Live)).at(0).colour, kEdge) << "the selected segment is filled";
  // The segment that is not selected can still be clicked but has no shape of its own drawn over
  // it.
  EXPECT_TRUE(at(list, hits.at(Hit::Ptr)).empty());

  s.Phase = PhaseInGame;  // the switch is off while the game runs
  list = run(s);
  EXPECT_EQ(text(list, "Live").colour, kMuted);
  EXPECT_EQ(text(list, "PTR").colour, kOff);
  // The segments sit at the right margin, also in the narrowest window.
  run(s, {720, 480});
  // The segment ends at 701: the margin is 16 at this width, and 3 more separate the segment from
  // the edge of the switch.
  EXPECT_FLOAT_EQ(hits.at(Hit::Ptr).x + hits.at(Hit::Ptr).w + 3, 720 - 16);
}

}  // namespace
}  // namespace zorv::ui

namespace zorv::ui {
namespace {

// PAUSE and RESUME sit at the right end of the progress line while a game download
// runs; REPAIR in the footer is on only when a repair may start; a repair shows its
// progress as a download does, and what it could not mend in the alarm colour.
TEST_F(WindowFrame, ThePlayersControlsShowWhereTheyApply) {
  constexpr std::int64_t kMiB = 1048576;
  // Unlike text(), this accepts a missing word and gives an empty optional, so the comparison
  // fails cleanly instead of reading a match that is not there.
  auto colourOf = [](const DisplayList& list, const std::string& t) {
    const auto found = texts(list, t);
    return found.empty() ? std::optional<Colour>() : std::optional<Colour>(found[0]->colour);
  };
  Snapshot s = ready();
  s.Phase = PhaseUpdating;
  s.Done = 37 * kMiB;
  s.Total = 412 * kMiB;
  // 375 MB remain, which at 4 MB/s take about 94 seconds, shown as "about 2 min left".
  s.Rate = 4 * kMiB;
  s.Cap = 5 * kMiB;
  DisplayList list = run(s);
  const Op& pause = text(list, "PAUSE");
  EXPECT_EQ(pause.colour, kMuted);
  EXPECT_EQ(pause.face, Face::Exo2);
  EXPECT_EQ(pause.size, 11);
  text(list, "37 / 412 MB \u00B7 4.0 MB/s \u00B7 about 2 min left \u00B7 capped at 5 MB/s");
  // Fatal, because hits[] below would otherwise insert an empty rectangle and the position checks
  // would run on that.
  ASSERT_TRUE(hits.count(Hit::Pause));
  const auto track = std::find_if(list.begin(), list.end(), [](const Op& op) {
    return op.kind == Op::Kind::Fill && op.colour == kEdge && op.rect.h == 2;
  });
  ASSERT_NE(track, list.end());
  EXPECT_NEAR(hits[Hit::Pause].x + hits[Hit::Pause].w, track->rect.x + track->rect.w, 0.5f) << "flush right";
  // Under the pointer it lights up.
  pointerX = hits[Hit::Pause].x + 2;
  pointerY = hits[Hit::Pause].y + 2;
  EXPECT_EQ(text(run(s), "PAUSE").colour, kText);
  // Takes the pointer off again, so that RESUME is checked in its resting colour.
  pointerX = pointerY = -1;

  s.Paused = true;
  list = run(s);
  EXPECT_EQ(text(list, "RESUME").colour, kMuted);
  EXPECT_EQ(text(list, "PAUSED").colour, kMuted);
  text(list, "paused at 37 / 412 MB");

  // Unpacking, and the launcher's own update, cannot be paused.
  s.Paused = false;
  // Done equal to Total means that nothing is left to download, the same state in which the chip
  // reads INSTALLING.
  s.Done = s.Total;
  EXPECT_TRUE(texts(run(s), "PAUSE").empty());
  s.Phase = PhaseUpdatingLauncher;
  s.Done = 1;
  EXPECT_TRUE(texts(run(s), "PAUSE").empty());

  // REPAIR: on at rest with an index; off without one, while a game runs, or busy.
  Snapshot rest = ready();
  rest.Indexed = true;
  EXPECT_EQ(colourOf(run(rest), "REPAIR"), kMuted);
  Snapshot running = rest, inGame = rest, updating = rest;
  // The phase stays ready here: a game that is present turns REPAIR off by itself, without
  // PhaseInGame.
  running.Game = std::make_shared<GameRun>();
  inGame.Phase = PhaseInGame;
  updating.Phase = PhaseUpdating;
  for (const Snapshot& off : {ready(), running, inGame, updating}) {
    EXPECT_EQ(colourOf(run(off), "REPAIR"), kOff) << off.Phase;
  }

  Snapshot verifying = rest;
  verifying.Phase = PhaseVerifying;
  verifying.Done = 300 * kMiB;
  verifying.Total = 1024 * kMiB;
  verifying.FilesChecked = 1204;
  verifying.FilesTotal = 5000;
  list = run(verifying);
  text(list, "VERIFYING");
  text(list, "checked 1,204 / 5,000 files \u00B7 300 / 1024 MB");
  EXPECT_TRUE(texts(list, "PAUSE").empty());
  EXPECT_EQ(colourOf(list, "REPAIR"), kOff);

  // During a repair Done and Total count files, not bytes as while verifying; the downloaded
  // amount comes from Fetched.
  verifying.Repairing = true;
  verifying.Done = 1;
  verifying.Total = 3;
  verifying.Fetched = 14000;
  verifying.Rate = 2 * kMiB;
  text(run(verifying), "repairing 1 / 3 files \u00B7 14 KB downloaded \u00B7 2.0 MB/s");

  const Error refused = Error::make("connect: connection refused", ErrKind::ConnRefused);
  // The error is nested three deep, yet the note must show only the short innermost reason and the
  // path, without the URL of the request.
  window_->note = repairNote(VerifyReport{
      .checked = true, .files = 5000, .bytes = 1073741824, .repaired = 2, .unrepaired = 1, .downloaded = 3 * kMiB,
      .err = errorf("cannot repair %s: %w", "data/a.pck",
                    Error::wrap("Get \"http://127.0.0.1:8080/chunks/0123\": connect: connection refused", refused,
                                ErrKind::Transport)),
      .unrepairedPath = "data/a.pck"});
  window_->noteAlarm = true;
  // A valid name keeps the name field's problem line out of the alarm colour; otherwise its words
  // would be collected into the sentence below.
  setName("Bo");
  list = run(rest);
  std::string said;
  for (const Op& op : list) {
    if (op.kind != Op::Kind::Text || op.colour != kAlarm) continue;
    // The note may be wrapped into several ops, so the lines are joined with spaces to compare the
    // whole sentence whatever the line breaks.
    said += (said.empty() ? "" : " ") + op.text;
  }
  EXPECT_EQ(said, "checked 5,000 files (1.0 GB): 2 repaired, 3 MB downloaded, 1 could not be repaired "
                  "(connection refused: data/a.pck)");
  EXPECT_EQ(repairNote(VerifyReport{.checked = true, .files = 5000, .bytes = 1073741824}),
            "checked 5,000 files (1.0 GB): all intact");
  // A cancelled run gets its own sentence even though checked and the counts are set, so it cannot
  // be taken for an intact result.
  EXPECT_EQ(repairNote(VerifyReport{.checked = true, .files = 5000, .bytes = 1073741824, .err = cancelledError()}),
            "the repair was stopped before it was done");
}

}  // namespace
}  // namespace zorv::ui
