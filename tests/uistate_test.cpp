/*
 * Checks the launcher's wording and button rules as plain functions of a Snapshot, with no window
 * or network. Most tests are tables: each row gives a snapshot and the words, colours or flags
 * expected from it, and one loop runs the functions over the rows with the row's label as trace.
 * Rows name just the fields that matter and leave the rest at their defaults. The host line
 * depends on the local time zone and fixes it for the test; the speed figures come from a real
 * RateMeter fed with made-up times.
 */
#include "launcher/uistate.h"

#include <gtest/gtest.h>

#include "tests/testutil.h"
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "launcher/base/rate.h"
#include "launcher/gamerun.h"
#include "launcher/manifest.h"

namespace zorv {
namespace {

using test::ZoneGuard;

// The texts say MB but count in these units, so 412 * kMiB reads as "412 MB".
constexpr std::int64_t kMiB = 1048576;

// Colours are compared by name, so a failure says which one was meant.
std::string colourName(const Rgba& c) {
  if (c == kTextColour) return "text";
  if (c == kMutedColour) return "muted";
  if (c == kAlarmColour) return "alarm";
  // A colour outside the three matches no expected name, so it fails as "other".
  return "other";
}

// An empty launcher version makes a manifest whose news is the build; with a version set, the
// wording names the launcher instead, as the two constants below show.
std::shared_ptr<const Manifest> manifest(std::string build, std::int64_t size, std::string launcher = "") {
  Manifest m;
  m.Build = std::move(build);
  m.Size = size;
  m.Launcher.Version = std::move(launcher);
  return std::make_shared<const Manifest>(std::move(m));
}

// The rows that use these have build 0.9.2 installed. kWaiting is therefore a newer build, while
// kLauncherOnly carries the same build and differs by its launcher. Changing either version
// changes the expected texts in several tests.
const auto kWaiting = manifest("0.9.3", 412 * kMiB);                // "build 0.9.3 (412 MB)"
const auto kLauncherOnly = manifest("0.9.2", 412 * kMiB, "1.3.0");  // "launcher 1.3.0"
// An empty run: for these tests it is enough that the snapshot's Game is set, which makes inGame
// true in any phase.
const auto kGame = std::make_shared<const GameRun>();
const Error kBoom = Error::make("zip: bad entry");

// The other tests compare against the constants themselves and would pass with any values, so the
// bytes are pinned here once.
TEST(UiState, PaletteValues) {
  EXPECT_EQ(kTextColour, (Rgba{0xE8, 0xED, 0xF3, 0xFF}));
  EXPECT_EQ(kMutedColour, (Rgba{0x8C, 0x9E, 0xB3, 0xFF}));
  EXPECT_EQ(kAlarmColour, (Rgba{0xFF, 0x73, 0x66, 0xFF}));
}

TEST(UiState, ChannelWordsAndHelpers) {
  EXPECT_EQ(channelWord("ptr"), "PTR");
  EXPECT_EQ(channelHelper("ptr"), "PTR \u2014 the next build");
  // The match is exact, so another case, a trailing space or an empty name all fall back to Live.
  for (const char* other : {"live", "PTR", "Ptr", "", "ptr "}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(channelWord(other), "Live");
    EXPECT_EQ(channelHelper(other), "Live \u2014 everyone plays here");
  }
}

TEST(UiState, PctIn64BitsTruncatedAndZeroWithoutTotal) {
  EXPECT_EQ(pct(100, 400), 25);
  // Two thirds is 66.67 percent, cut to 66 and not rounded, so 100 appears only when everything
  // has arrived.
  EXPECT_EQ(pct(2, 3), 66);
  EXPECT_EQ(pct(400, 400), 100);
  // A total of 0 or -1 means the size is unknown; the answer is 0 and nothing is divided.
  EXPECT_EQ(pct(5, 0), 0);
  EXPECT_EQ(pct(5, -1), 0);
  // Half of INT64_MAX times 100 does not fit in 64 bits, so a plain multiplication first would
  // overflow. The half is itself cut down, a hair under 50 percent, hence 49.
  EXPECT_EQ(pct(INT64_MAX / 2, INT64_MAX), 49) << "no overflow for the largest sizes";
  EXPECT_EQ(pct(3 * 1024 * kMiB, 4 * 1024 * kMiB), 75);  // 3 GiB of 4: past 32 bits
}

// Takes one snapshot through both functions, because chip and sentence appear together but follow
// different rules: an offline launcher with a game installed has a muted chip and still says that
// it launches.
TEST(UiState, ChipAndStatusSentenceForEveryPhase) {
  struct Case {
    const char* what;
    Snapshot s;
    std::string chip, chipColour, status, statusColour;
  };
  // The number in a label is the phase. INSTALLING needs a known total that has been reached: 400
  // of 400 gives it, 399 of 400 is still 99%, and 0 of 0 stays at DOWNLOADING 0%. Without a
  // channel the words say Live. In the row with an address, the login and the value of the query
  // must come out as ***. The two phases outside the range must give an empty chip and still a
  // usable sentence.
  const Case cases[] = {
      {"0", {.Phase = PhaseChecking, .Channel = "live"}, "CHECKING", "muted", "checking Live", "muted"},
      {"1", {.Phase = PhaseUpdatingLauncher}, "UPDATING LAUNCHER", "text", "updating the launcher", "muted"},
      {"2 without a total", {.Phase = PhaseInstalling, .Done = 0, .Total = 0}, "DOWNLOADING 0%", "text",
       "getting Live", "muted"},
      {"2 with no size from the host", {.Phase = PhaseInstalling, .Done = 5000, .Total = -1}, "DOWNLOADING 0%",
       "text", "getting Live", "muted"},
      {"2 a quarter in", {.Phase = PhaseInstalling, .Done = 100, .Total = 400}, "DOWNLOADING 25%", "text",
       "getting Live", "muted"},
      {"2 all in", {.Phase = PhaseInstalling, .Done = 400, .Total = 400}, "INSTALLING", "text", "getting Live",
       "muted"},
      {"3 all in on ptr", {.Phase = PhaseUpdating, .Done = 400, .Total = 400, .Channel = "ptr"}, "INSTALLING", "text",
       "updating PTR", "muted"},
      {"3 nearly in", {.Phase = PhaseUpdating, .Done = 399, .Total = 400}, "DOWNLOADING 99%", "text", "updating Live",
       "muted"},
      {"4", {.Phase = PhaseReady, .Installed = true}, "READY", "text", "launches Live", "muted"},
      {"4 nothing installed", {.Phase = PhaseReady}, "READY", "text", "no Live on disk", "alarm"},
      {"5", {.Phase = PhaseOffline, .Installed = true}, "OFFLINE", "muted", "launches Live \u00B7 offline", "muted"},
      {"5 nothing installed", {.Phase = PhaseOffline, .Channel = "ptr"}, "OFFLINE", "muted",
       "no PTR on disk \u00B7 the download host is out of reach", "alarm"},
      {"6 with an error", {.Phase = PhaseProblem, .Err = kBoom, .Channel = "live"}, "PROBLEM", "alarm",
       "couldn't get Live: zip: bad entry   Tell Drevo.", "alarm"},
      {"6 without an error", {.Phase = PhaseProblem, .Channel = "ptr"}, "PROBLEM", "alarm",
       "couldn't get PTR   Tell Drevo.", "alarm"},
      {"6 with an address that holds secrets",
       {.Phase = PhaseProblem, .Err = Error::make("manifest: HTTP 503 from https://drevo:pw@h.example/l.json?t=tok"),
        .Channel = "live"},
       "PROBLEM", "alarm", "couldn't get Live: manifest: HTTP 503 from https://***@h.example/l.json?t=***   Tell Drevo.",
       "alarm"},
      {"7 with an update waiting",
       {.Phase = PhaseInGame, .Build = "0.9.2", .Installed = true, .Available = kWaiting}, "IN GAME", "text",
       "new Live when you quit: build 0.9.3 (412 MB)", "text"},
      {"7", {.Phase = PhaseInGame, .Installed = true}, "IN GAME", "text", "Live is running", "muted"},
      {"8 a build", {.Phase = PhaseUpdateReady, .Build = "0.9.2", .Installed = true, .Available = kWaiting},
       "UPDATE READY", "text", "installs build 0.9.3 (412 MB), then Play", "text"},
      {"8 a launcher", {.Phase = PhaseUpdateReady, .Build = "0.9.2", .Installed = true, .Available = kLauncherOnly},
       "UPDATE READY", "text", "installs launcher 1.3.0, then Play", "text"},
      {"9 on ptr with an error",
       {.Phase = PhaseUpdateFailed, .Build = "0.9.2", .Installed = true, .Err = kBoom, .Channel = "ptr",
        .Available = kWaiting},
       "UPDATE FAILED", "alarm",
       "build 0.9.3 (412 MB) did not install: zip: bad entry \u00B7 build 0.9.2 plays as installed   Tell Drevo.",
       "alarm"},
      {"9 without an error",
       {.Phase = PhaseUpdateFailed, .Build = "0.9.2", .Installed = true, .Available = kWaiting}, "UPDATE FAILED",
       "alarm", "build 0.9.3 (412 MB) did not install \u00B7 build 0.9.2 plays as installed   Tell Drevo.", "alarm"},
      {"unknown phase", {.Phase = static_cast<Phase>(42), .Installed = true}, "", "muted", "launches Live", "muted"},
      {"negative phase", {.Phase = static_cast<Phase>(-1)}, "", "muted", "no Live on disk", "alarm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both come from the same unchanged snapshot, so neither can depend on the other having run.
    const Wording chipped = chip(c.s), status = statusLine(c.s);
    EXPECT_EQ(chipped.Text, c.chip);
    EXPECT_EQ(colourName(chipped.Colour), c.chipColour);
    EXPECT_EQ(status.Text, c.status);
    EXPECT_EQ(colourName(status.Colour), c.statusColour);
  }
}

// The second argument of chipWords asks for the brief CHECKING word. It may replace a resting
// state but must not hide work in progress or a running game.
TEST(UiState, ChipFlashesCheckingOnlyWhenNothingRuns) {
  struct Case {
    const char* what;
    Snapshot s;
    std::string word;
  };
  // The last row has the phase of the second but with a game running, and that alone keeps its own
  // word. Designated fields must stay in the order in which Snapshot declares them, or the rows do
  // not compile.
  const Case cases[] = {
      {"offline", {.Phase = PhaseOffline, .Installed = true}, "CHECKING"},
      {"ready", {.Phase = PhaseReady, .Installed = true}, "CHECKING"},
      {"problem", {.Phase = PhaseProblem}, "CHECKING"},
      {"update failed", {.Phase = PhaseUpdateFailed, .Installed = true}, "CHECKING"},
      {"updating the launcher", {.Phase = PhaseUpdatingLauncher}, "UPDATING LAUNCHER"},
      {"installing", {.Phase = PhaseInstalling, .Done = 1, .Total = 4}, "DOWNLOADING 25%"},
      {"updating", {.Phase = PhaseUpdating}, "DOWNLOADING 0%"},
      {"in game", {.Phase = PhaseInGame, .Installed = true}, "IN GAME"},
      {"a game runs in phase 4", {.Phase = PhaseReady, .Installed = true, .Game = kGame}, "READY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Wording flashing = chipWords(c.s, true);
    EXPECT_EQ(flashing.Text, c.word);
    // A flash is always muted, even over the alarm colour of a problem; where there is no flash,
    // text and colour must both equal the normal chip.
    if (c.word == "CHECKING") EXPECT_EQ(flashing.Colour, kMutedColour);
    else EXPECT_EQ(flashing, chip(c.s));
    // Without the request, every row must give the plain chip.
    EXPECT_EQ(chipWords(c.s, false), chip(c.s));
  }
}

// Covers the predicates side by side, since the button and the channel switch combine several of
// them and a change to one shows up in the others.
TEST(UiState, ButtonAndSwitchPredicatesByPhase) {
  struct Case {
    const char* what;
    Snapshot s;
    // playWithName is what playEnabled gives once a name is typed; buttonWithoutName says that the
    // button works with no name at all.
    bool busy, inGame, playable, playWithName, buttonWithoutName, channelSwitch;
    std::string action;
  };
  // The rows where the flags part are the ones to watch. In phases 2 and 3 the launcher is busy
  // yet the channel can be switched; in phase 0 it is not busy and the channel cannot. A game
  // running in phase 4 leaves playable true but turns Play off. Phase 7 counts as in game even
  // without a Game. Phase 8 is the one row with UPDATE, which needs no name.
  const Case cases[] = {
      {"0", {.Phase = PhaseChecking, .Installed = true}, false, false, false, false, false, false, "PLAY"},
      {"1", {.Phase = PhaseUpdatingLauncher, .Installed = true}, true, false, false, false, false, false, "PLAY"},
      {"2", {.Phase = PhaseInstalling}, true, false, false, false, false, true, "PLAY"},
      {"3", {.Phase = PhaseUpdating, .Installed = true}, true, false, false, false, false, true, "PLAY"},
      {"4", {.Phase = PhaseReady, .Installed = true}, false, false, true, true, false, true, "PLAY"},
      {"4 nothing installed", {.Phase = PhaseReady}, false, false, false, false, false, true, "PLAY"},
      {"4 while a game runs", {.Phase = PhaseReady, .Installed = true, .Game = kGame}, false, true, true, false, false,
       false, "PLAY"},
      {"5", {.Phase = PhaseOffline, .Installed = true}, false, false, true, true, false, true, "PLAY"},
      {"6", {.Phase = PhaseProblem}, false, false, false, false, false, true, "PLAY"},
      {"7", {.Phase = PhaseInGame, .Installed = true}, false, true, false, false, false, false, "PLAY"},
      {"8", {.Phase = PhaseUpdateReady, .Installed = true, .Available = kWaiting}, false, false, false, false, true,
       true, "UPDATE"},
      {"9", {.Phase = PhaseUpdateFailed, .Installed = true, .Available = kWaiting}, false, false, true, true, false,
       true, "PLAY"},
      {"unknown phase", {.Phase = static_cast<Phase>(42), .Installed = true}, false, false, false, false, false, false,
       "PLAY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(busy(c.s), c.busy);
    EXPECT_EQ(inGame(c.s), c.inGame);
    EXPECT_EQ(playable(c.s), c.playable);
    EXPECT_EQ(playEnabled(c.s, true), c.playWithName);
    // Without a name Play is off in all rows, whatever the phase.
    EXPECT_FALSE(playEnabled(c.s, false));
    // With a name, the button works either as Play or as Update, so the expected value joins the
    // two columns.
    EXPECT_EQ(buttonEnabled(c.s, true), c.playWithName || c.buttonWithoutName);
    EXPECT_EQ(buttonEnabled(c.s, false), c.buttonWithoutName);
    EXPECT_EQ(channelSwitchEnabled(c.s), c.channelSwitch);
    EXPECT_EQ(actionWord(c.s), c.action);
    // Depends on the manifest alone and not on the phase.
    EXPECT_EQ(updateWaiting(c.s), c.s.Available != nullptr);
  }
}

// The hint takes the place of the status sentence when a missing name is the one thing in the way.
// It would mislead where typing a name changes nothing.
TEST(UiState, NameHintExactlyWhenPlayWouldBeLiveButForTheName) {
  const std::string hint = "pick a name: it is what the others see";
  struct Case {
    const char* what;
    Snapshot s;
    bool hint;
  };
  // Update ready expects no hint, because its button works without a name; update failed does,
  // because there the button is Play again. With nothing installed or a game running, a name would
  // not help either.
  const Case cases[] = {
      {"ready", {.Phase = PhaseReady, .Installed = true}, true},
      {"offline", {.Phase = PhaseOffline, .Installed = true}, true},
      {"update failed", {.Phase = PhaseUpdateFailed, .Build = "0.9.2", .Installed = true, .Available = kWaiting},
       true},
      {"update ready", {.Phase = PhaseUpdateReady, .Build = "0.9.2", .Installed = true, .Available = kWaiting},
       false},
      {"nothing installed", {.Phase = PhaseReady}, false},
      {"a game runs", {.Phase = PhaseReady, .Installed = true, .Game = kGame}, false},
      {"in game", {.Phase = PhaseInGame, .Installed = true}, false},
      {"checking", {.Phase = PhaseChecking, .Installed = true}, false},
      {"problem", {.Phase = PhaseProblem}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Once a name is given, the normal sentence shows in every row.
    EXPECT_EQ(sentence(c.s, true), statusLine(c.s));
    const Wording shown = sentence(c.s, false);
    if (c.hint) {
      EXPECT_EQ(shown.Text, hint);
      EXPECT_EQ(shown.Colour, kTextColour);
    } else {
      // Compares text and colour together, so an alarm sentence keeps its colour while the name is
      // missing.
      EXPECT_EQ(shown, statusLine(c.s));
    }
  }
}

// Several conditions can hold at once and the line has room for one, so the first rule that fits
// wins.
TEST(UiState, BuildLineInOrderOfPrecedence) {
  struct Case {
    const char* what;
    Snapshot s;
    std::string text, colour;
  };
  // The number in a label is the rule's rank, not the phase. Rows called "beats" satisfy two rules
  // and expect the text of the lower number: a problem with an update waiting says "Live is not
  // ready" and leaves the update out. Rule 6 has an error set, but its words are absent here, as
  // the status sentence carries them. Rule 11 shows that ready and offline need something
  // installed to get their usual text.
  const Case cases[] = {
      {"1 problem beats a waiting build",
       {.Phase = PhaseProblem, .Build = "0.9.2", .Installed = true, .Available = kWaiting}, "Live is not ready",
       "alarm"},
      {"2 updating the launcher", {.Phase = PhaseUpdatingLauncher, .Build = "0.9.2", .Installed = true},
       "updating the launcher", "muted"},
      {"3 the first build on the way", {.Phase = PhaseInstalling, .Build = "0.9.3"},
       "Live \u00B7 build 0.9.3 on the way", "muted"},
      {"3 on the way beats a waiting build",
       {.Phase = PhaseUpdating, .Build = "0.9.3", .Installed = true, .Channel = "ptr", .Available = kWaiting},
       "PTR \u00B7 build 0.9.3 on the way", "muted"},
      {"4 checking with nothing on disk", {.Phase = PhaseChecking}, "Live \u00B7 nothing on disk yet", "muted"},
      {"5 checking beats a waiting build",
       {.Phase = PhaseChecking, .Build = "0.9.2", .Installed = true, .Available = kWaiting}, "Live \u00B7 build 0.9.2",
       "muted"},
      {"6 update failed on ptr",
       {.Phase = PhaseUpdateFailed, .Build = "0.9.2", .Installed = true, .Err = kBoom, .Channel = "ptr",
        .Available = kWaiting},
       "PTR \u00B7 build 0.9.2 \u00B7 build 0.9.3 (412 MB) did not install", "muted"},
      {"7 a waiting build in phase 8",
       {.Phase = PhaseUpdateReady, .Build = "0.9.2", .Installed = true, .Available = kWaiting},
       "Live \u00B7 build 0.9.2 \u00B7 new: build 0.9.3 (412 MB)", "muted"},
      {"7 waiting beats offline",
       {.Phase = PhaseOffline, .Build = "0.9.2", .Installed = true, .Available = kLauncherOnly},
       "Live \u00B7 build 0.9.2 \u00B7 new: launcher 1.3.0", "muted"},
      {"7 waiting beats current",
       {.Phase = PhaseReady, .Build = "0.9.2", .Installed = true, .Available = kWaiting},
       "Live \u00B7 build 0.9.2 \u00B7 new: build 0.9.3 (412 MB)", "muted"},
      {"8 offline", {.Phase = PhaseOffline, .Build = "0.9.2", .Installed = true},
       "Live \u00B7 build 0.9.2 \u00B7 offline", "muted"},
      {"9 current", {.Phase = PhaseReady, .Build = "0.9.2", .Installed = true}, "Live is current", "muted"},
      {"10 in game", {.Phase = PhaseInGame, .Build = "0.9.2", .Installed = true}, "Live \u00B7 build 0.9.2",
       "muted"},
      {"10 unknown phase", {.Phase = static_cast<Phase>(42), .Build = "0.9.2", .Installed = true},
       "Live \u00B7 build 0.9.2", "muted"},
      {"11 ready with nothing installed", {.Phase = PhaseReady}, "no Live on disk", "alarm"},
      {"11 offline with nothing installed", {.Phase = PhaseOffline, .Channel = "ptr"}, "no PTR on disk", "alarm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One call gives both text and colour, which the two checks below take apart.
    const Wording line = buildLine(c.s);
    EXPECT_EQ(line.Text, c.text);
    EXPECT_EQ(colourName(line.Colour), c.colour);
  }
}

TEST(UiState, HostLineAfterAFailedCheckWithTheLastAnswerInTheLocalZone) {
  // The POSIX form counts hours west of UTC, so -2 lies to the east. The guard comes first and
  // lives until the test ends, because the zone is applied when a line is made.
  ZoneGuard zone("XST-2");  // two hours ahead of UTC

  using namespace std::chrono;
  // 07:05 UTC is 09:05 in the test's zone, which is the time expected below.
  const Time at0705utc = Time::fromWall(sys_days(year{2024} / 5 / 31) + hours(7) + minutes(5));
  const std::string alone = "the download host is out of reach";
  const std::string withTime = alone + " \u00B7 last answer 09:05";
  // Runs past both ends of the phases 0 to 9 that the tables above number, so odd values are
  // covered as well.
  for (int p = -1; p <= 10; p++) {
    SCOPED_TRACE(p);
    // Ready, offline, in game, update ready and update failed show the line. While checking or
    // downloading, and in a problem, the failed check stays unmentioned.
    const bool shows = p == 4 || p == 5 || p == 7 || p == 8 || p == 9;
    // Checked is left unset at first: with no earlier answer the sentence stands without a time.
    Snapshot s{.Phase = static_cast<Phase>(p), .Installed = true, .CheckErr = kBoom};
    EXPECT_EQ(hostLine(s), shows ? alone : "");
    s.Checked = at0705utc;
    EXPECT_EQ(hostLine(s), shows ? withTime : "");
    // With the error cleared the line disappears, although the time of the last answer is still
    // set.
    s.CheckErr = Error();
    EXPECT_EQ(hostLine(s), "");
  }
  // Midnight and the hour after it, two digits each.
  const Snapshot late{.Phase = PhaseOffline,
                      .Checked = Time::fromWall(sys_days(year{2024} / 5 / 31) + hours(22) + minutes(9)),
                      .CheckErr = kBoom};
  // 22:09 UTC is 00:09 on the next day; the line gives the clock time without a date.
  EXPECT_EQ(hostLine(late), alone + " \u00B7 last answer 00:09");

  // A host that answered with a manifest the launcher refused was reached.
  Snapshot refused{.Phase = PhaseOffline,
                   .CheckErr = Error::make("manifest: older than one already seen", ErrKind::Signature)};
  // The error's kind selects this text; its message about an older manifest is not shown.
  EXPECT_EQ(hostLine(refused), "the download host's manifest was refused");
  // The time is added in the same way as for a host out of reach.
  refused.Checked = at0705utc;
  EXPECT_EQ(hostLine(refused), "the download host's manifest was refused \u00B7 last answer 09:05");

  // A proxy at fault is named, as the console names it.
  const Snapshot proxy{.Phase = PhaseOffline,
                       .CheckErr = Error::wrap("cannot reach the download host",
                                               Error::make("the proxy 10.0.0.1:3128 refused the connection",
                                                           ErrKind::Proxy))};
  // The proxy error sits inside a wrapping one, so its kind must be found through the wrapper. Its
  // own message is shown, without the outer words.
  EXPECT_EQ(hostLine(proxy), "the proxy 10.0.0.1:3128 refused the connection");
}

TEST(UiState, ProgressLineInWholeMebibytesWithTheTryCounter) {
  struct Case {
    std::int64_t done, total;
    int retry, tries;
    std::string line;
  };
  // Sizes are cut to whole units: 1048575 bytes is one short of a mebibyte and reads 0. The
  // counter starts with the second try, so 1 of 3 adds nothing, and it is left out when the try
  // exceeds the number of tries, as in 2 of 1. A total of 0 or -1 drops the second figure. From
  // 1024 MB on, the unit stays MB.
  const Case cases[] = {
      {1048575, 2097152, 0, 0, "0 / 2 MB"},
      {37 * kMiB + 5, 412 * kMiB, 1, 3, "37 / 412 MB"},
      {37 * kMiB, 412 * kMiB, 2, 3, "37 / 412 MB \u00B7 try 2 of 3"},
      {37 * kMiB, 412 * kMiB, 3, 3, "37 / 412 MB \u00B7 try 3 of 3"},
      {37 * kMiB, 412 * kMiB, 2, 1, "37 / 412 MB"},
      {5 * 1024 * kMiB, 6 * 1024 * kMiB, 0, 0, "5120 / 6144 MB"},
      // No size from the host: only what has arrived.
      {5 * kMiB, -1, 0, 0, "5 MB"},
      {0, 0, 2, 3, "0 MB \u00B7 try 2 of 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // No rate or cap is set here, so the line ends after the sizes and the try counter.
    const Snapshot s{.Phase = PhaseUpdating, .Done = c.done, .Total = c.total, .Retry = c.retry, .Tries = c.tries};
    EXPECT_EQ(progressLine(s), c.line);
  }
}

// These texts stand in when a channel has no news of its own; as with the channel words, just the
// exact name "ptr" gets the other text.
TEST(UiState, NewsFallbackPerChannel) {
  const NewsItem ptr = newsFallback("ptr");
  EXPECT_EQ(ptr.Title, "PTR: the next build.");
  EXPECT_EQ(ptr.Body,
            "What is being tested, a step ahead of Live, on its own server. It can break; that is what it is for. "
            "Play joins it. Live above switches back; nothing is re-downloaded.");
  for (const char* other : {"live", "PTR", ""}) {
    SCOPED_TRACE(other);
    const NewsItem live = newsFallback(other);
    EXPECT_EQ(live.Title, "Install once. It keeps itself current.");
    EXPECT_EQ(live.Body,
              "This window fetches whatever build the server runs, then Play. Type the name the others will see. "
              "Live is what everyone plays; PTR is the next build.");
    // The fallback carries no date, build or tag, so nothing dated can appear beside it.
    EXPECT_TRUE(live.Date.empty() && live.Build.empty() && live.Tag.empty());
  }
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

TEST(UiState, SpeedAndTimeWordsForReading) {
  EXPECT_EQ(speedWords(840 * 1024), "840 KB/s");
  EXPECT_EQ(speedWords(0), "0 KB/s");
  // Two fifths of a mebibyte comes to 419430 bytes after integer division, a little under 0.4, and
  // still has to read as .4: the decimal is rounded.
  EXPECT_EQ(speedWords(21 * kMiB + 2 * kMiB / 5), "21.4 MB/s");
  // Just under 100 MB/s would round to 100.0; it has to look like the speeds above it, which have
  // no decimal.
  EXPECT_EQ(speedWords(100 * kMiB - 1000), "100 MB/s");
  EXPECT_EQ(speedWords(112 * kMiB), "112 MB/s");
  // Minutes are rounded: 3569 s is 59.48 minutes and gives 59, while 3570 s is 59.5 and becomes a
  // full hour, never "60 min". Past an hour the steps are coarser: 8500 s is about 141.7 minutes
  // and reads 2 h 20 min.
  const std::pair<std::int64_t, std::string> times[] = {
      {0, "about 1 s"},         {18, "about 18 s"},       {59, "about 59 s"},      {60, "about 1 min"},
      {200, "about 3 min"},     {3569, "about 59 min"},   {3570, "about 1 h"},     {4800, "about 1 h 20 min"},
      {7200 + 1300, "about 2 h 20 min"},
  };
  for (const auto& [seconds, words] : times) EXPECT_EQ(timeLeftWords(seconds), words) << seconds;
}

// The figures come from the meter the flow feeds with its progress reports, every
// 200 ms while bytes arrive and once a second while none do.
TEST(UiState, ProgressLineWithSpeedTimeLeftAndCap) {
  // One progress report as the meter receives it: done is the running total, not the bytes since
  // the report before.
  struct Report {
    double at;  // seconds from the first report
    std::int64_t done;
  };
  // Makes a download at an even speed with five reports a second, both ends included: 3 seconds at
  // 4 MiB/s from 0 give 16 reports, the last at 3.0 s with 12 MiB.
  auto steady = [](std::int64_t from, std::int64_t perSecond, double seconds) {
    std::vector<Report> r;
    for (int i = 0; i <= static_cast<int>(seconds * 5); i++) r.push_back({i * 0.2, from + perSecond * i / 5});
    return r;
  };
  struct Case {
    std::string name;
    std::vector<Report> reports;
    // The moment at which the line is read, which may lie after the last report. A cap of 0 means
    // no limit, and a total of -1 an unknown size.
    double now;
    std::int64_t total, cap;
    bool paused;
    std::string line;
  };
  std::vector<Report> stall = steady(0, 4 * kMiB, 5);
  // Four more reports, at 6 to 9 seconds, repeat the same total, as happens when no bytes arrive.
  for (int i = 1; i <= 4; i++) stall.push_back({5.0 + i, 20 * kMiB});
  // The host comes back after 25 s of silence, at 2 MB/s: the speed starts afresh,
  // never a time left of hours from the silence before.
  std::vector<Report> back = steady(0, 4 * kMiB, 5);
  // The first bytes after the gap, 64 KiB of them. steady repeats this report as its own first
  // one, so a duplicate at 30.0 s must not disturb the meter.
  back.push_back({30.0, 20 * kMiB + 64 * 1024});
  for (const Report& r : steady(20 * kMiB + 64 * 1024, 2 * kMiB, 2)) back.push_back({30.0 + r.at, r.done});
  // The time left is the missing bytes over the speed: in "steady" 400 MB at 4 MB/s are 100 s,
  // about 2 min. The stalled 819 KB/s equals 4 MiB over the five seconds from 4 to 9. "Just back"
  // takes the first 28 reports, which end at 30.0 s, and at 30.4 s there is no speed to show yet.
  // A resumed file starts at 300 MB, but its speed counts just the 4 MB since. Paused, or with all
  // bytes in, speed and cap both disappear.
  const Case cases[] = {
      {"not a second yet", steady(0, 4 * kMiB, 0.8), 0.8, 412 * kMiB, 0, false, "3 / 412 MB"},
      {"steady", steady(0, 4 * kMiB, 3), 3, 412 * kMiB, 0, false, "12 / 412 MB \u00B7 4.0 MB/s \u00B7 about 2 min left"},
      {"stalled: the speed decays", stall, 9, 412 * kMiB, 0, false, "20 / 412 MB \u00B7 819 KB/s \u00B7 stalled"},
      {"just back from a stall", std::vector<Report>(back.begin(), back.begin() + 28), 30.4, 412 * kMiB, 0, false,
       "20 / 412 MB"},
      {"back from a stall for 2 s", back, 32, 412 * kMiB, 0, false, "24 / 412 MB \u00B7 2.0 MB/s \u00B7 about 3 min left"},
      {"a resumed file counts only this run's bytes", steady(300 * kMiB, 2 * kMiB, 2), 2, 412 * kMiB, 0, false,
       "304 / 412 MB \u00B7 2.0 MB/s \u00B7 about 54 s left"},
      {"past 4 GiB", steady(5 * 1024 * kMiB, 20 * kMiB, 2), 2, 6 * 1024 * kMiB, 0, false,
       "5160 / 6144 MB \u00B7 20.0 MB/s \u00B7 about 49 s left"},
      {"capped", steady(0, 5 * kMiB, 2), 2, 412 * kMiB, 5 * kMiB, false,
       "10 / 412 MB \u00B7 5.0 MB/s \u00B7 about 1 min left \u00B7 capped at 5 MB/s"},
      {"a cap before the speed is known", steady(0, kMiB, 0.4), 0.4, 412 * kMiB, 512 * 1024, false,
       "0 / 412 MB \u00B7 capped at 512 KB/s"},
      {"no total: no time", steady(0, kMiB, 2), 2, -1, 0, false, "2 MB \u00B7 1.0 MB/s"},
      {"paused", steady(0, 4 * kMiB, 3), 3, 412 * kMiB, 5 * kMiB, true, "paused at 12 / 412 MB"},
      {"all in: unpacking", steady(0, 4 * kMiB, 3), 3, 12 * kMiB, 5 * kMiB, false, "12 / 12 MB"},
  };
  // All times in the test are offsets from this one start, so nothing sleeps and the result does
  // not depend on the machine's speed.
  const Time t0{std::chrono::system_clock::now(), std::chrono::steady_clock::now(), true};
  // Turns seconds with a fraction into the clock's own unit before adding them to t0.
  auto at = [&](double s) { return t0.add(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s))); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh meter for each row, as reports from the row before would count towards the speed.
    RateMeter meter;
    for (const Report& r : c.reports) meter.add(at(r.at), r.done);
    // The meter is read at now, after all reports are in. Done comes from the last report, so the
    // sizes and the speed describe the same download.
    const Snapshot s{.Phase = PhaseInstalling, .Done = c.reports.back().done, .Total = c.total,
                     .Rate = meter.rate(at(c.now)), .Stalled = meter.stalled(at(c.now)), .Paused = c.paused,
                     .Cap = c.cap};
    EXPECT_EQ(progressLine(s), c.line);
  }
}

TEST(UiState, PausedAndVerifyingWords) {
  // 37 of 412 MB would read DOWNLOADING 8%; the paused flag takes precedence over the phase's own
  // word.
  const Snapshot paused{.Phase = PhaseUpdating, .Done = 37 * kMiB, .Total = 412 * kMiB, .Paused = true};
  EXPECT_EQ(chip(paused).Text, "PAUSED");
  EXPECT_EQ(chip(paused).Colour, kMutedColour);
  const Snapshot verifying{.Phase = PhaseVerifying, .Installed = true, .Done = 300 * kMiB, .Total = 1024 * kMiB,
                           .FilesChecked = 1204, .FilesTotal = 5000};
  EXPECT_EQ(chip(verifying).Text, "VERIFYING");
  // Verifying counts as busy, so the button is off even with a name and a game installed. Unlike
  // during an install, the channel cannot be switched either.
  EXPECT_TRUE(busy(verifying));
  EXPECT_FALSE(buttonEnabled(verifying, true));
  EXPECT_FALSE(channelSwitchEnabled(verifying));
  // File counts get a comma between thousands, but the sizes do not: 1024 MB stays as it is. The
  // sizes follow the files here, and no percentage is shown.
  EXPECT_EQ(progressLine(verifying), "checked 1,204 / 5,000 files \u00B7 300 / 1024 MB");
}

}  // namespace
}  // namespace zorv
