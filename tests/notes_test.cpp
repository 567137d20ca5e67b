/*
 * Checks the functions that turn news text, dates, tags and a launcher snapshot into the words a
 * player reads. Each test walks a table of inputs and expected strings, with SCOPED_TRACE naming
 * the row that fails. The two outside influences on dates are pinned: the current time is passed
 * in, built by utc(), and the tests that print a date set the local zone through ZoneGuard. The
 * snapshot tests build their Manifest with manifest() and then compare only the strings that
 * buildFacts returns.
 */
#include "launcher/notes.h"

#include <gtest/gtest.h>

#include "tests/testutil.h"
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/manifest.h"

namespace zorv {
namespace {

using test::ZoneGuard;

using std::chrono::system_clock;
// The size and progress rows are written around whole multiples of this, one byte or a few to
// either side, to pin the rounding.
constexpr std::int64_t kMiB = 1048576;

// Builds the moment from a calendar date taken as UTC, whatever the local zone. The default of
// noon keeps the calendar day the same in a zone less than twelve hours from UTC, so only rows
// that give an hour sit close to a change of day.
system_clock::time_point utc(int y, unsigned m, unsigned d, int h = 12, int mi = 0) {
  using namespace std::chrono;
  return sys_days(year{y} / month{m} / day{d}) + hours(h) + minutes(mi);
}

// Flattens the lines into one string, so that a mismatch prints both lists whole. Kind appears as
// its number, and an empty list gives an empty string, which is what the rows with no lines
// expect.
std::string show(const std::vector<noteLine>& lines) {
  std::string out;
  for (const noteLine& l : lines) out += "[" + std::to_string(l.Kind) + "|" + l.Text + "]";
  return out;
}

// Expected and actual lines both pass through show(), so count, order, kind and text are compared
// at once.
TEST(Notes, BodyBecomesHeadsBulletsGapsAndText) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<noteLine> want;
  };
  // In the sample body the three line feeds after FIXES leave two blank lines, and they become a
  // single gap. A gap appears only between lines that have text, so blank lines at either end
  // vanish and a body of nothing but blank lines gives no lines.
  const Case cases[] = {
      {"the sample body", "FIXES\n\n\n- crash on join\n* lag\nThanks.",
       {{noteHead, "FIXES"}, {noteGap, ""}, {noteBullet, "crash on join"}, {noteBullet, "lag"}, {noteText, "Thanks."}}},
      {"blank lines at both ends give no gap", "\n\nHello\n\n", {{noteText, "Hello"}}},
      {"CR LF ends", "FIXES\r\n\r\n- crash on join\r\nThanks.\r\n",
       {{noteHead, "FIXES"}, {noteGap, ""}, {noteBullet, "crash on join"}, {noteText, "Thanks."}}},
      {"bullet sign and three spaces", "\u2022   spaced", {{noteBullet, "spaced"}}},
      {"a marker without a space is text", "-dash\n-\n*-item", {{noteText, "-dash"}, {noteText, "-"}, {noteText, "*-item"}}},
      {"lines of white space are blank", "a\n \t \u00A0\nb", {{noteText, "a"}, {noteGap, ""}, {noteText, "b"}}},
      {"lines are trimmed, inner spaces kept", "\t  two  words \u3000\n   -  spaced  bullet ",
       {{noteText, "two  words"}, {noteBullet, "spaced  bullet"}}},
      {"a head outside ASCII", "\u00DCBERSICHT\nDer Rest", {{noteHead, "\u00DCBERSICHT"}, {noteText, "Der Rest"}}},
      {"a bulleted head stays a bullet", "- NEW MAPS", {{noteBullet, "NEW MAPS"}}},
      {"empty body", "", {}},
      {"only blank lines", "\n \r\n\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(show(noteLines(c.body)), show(c.want));
  }
}

// Besides the three rules in the name, the table pins an upper limit of 48 characters.
TEST(Notes, HeadsNeedThreeCapitalsNoLowerCaseNoFullStop) {
  struct Case {
    std::string line;
    bool head;
  };
  // Digits, spaces and uncased letters neither count as capitals nor spoil a head: "1.0.0" fails
  // with no capitals and "UI" with two. The Chinese row with ABC reaches three through ABC alone,
  // and with AB it stops at two. An exclamation mark at the end is allowed where a full stop is
  // not.
  const Case cases[] = {
      {"NEW MAPS", true},
      {"PATCH 0.9.3 \u2014 FIXES", true},
      {"NEW MAPS.", false},
      {"New maps", false},
      {"UI", false},
      {"Hotfix NOTES", false},
      {"NEW MAPS!", true},
      {"1.0.0", false},
      {"", false},
      // Cases outside ASCII.
      {"\u00C4\u00D6\u00DC", true},                            // ÄÖÜ
      {"\u039D\u0388\u0391 \u03A7\u0386\u03A1\u03A4\u0395\u03A3", true},  // ΝΈΑ ΧΆΡΤΕΣ
      {"NEUE KARTEN F\u00FCR", false},                         // a lower-case ü
      {"STRA\u00DFE", false},                                  // ß is lower case
      {"\u65B0\u5730\u56FE ABC", true},                        // uncased letters count for neither
      {"\u65B0\u5730\u56FE AB", false},
      // Length in characters, not bytes.
      {std::string(48, 'A'), true},
      {std::string(49, 'A'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(isNoteHead(c.line), c.head);
  }
  // A limit counted in bytes would already refuse this string, and one more letter must tip it
  // over.
  std::string e48;
  for (int i = 0; i < 48; i++) e48 += "\u00C9";  // 48 characters, 96 bytes
  EXPECT_TRUE(isNoteHead(e48));
  EXPECT_FALSE(isNoteHead(e48 + "\u00C9"));
}

// A date that parses is trimmed and reworded, with the year added only when it differs from that
// of now. Anything else comes back untouched.
TEST(Notes, DatesReadOnlyInTheExactForm) {
  ZoneGuard zone("UTC0");
  const auto now = utc(2024, 7, 1);
  struct Case {
    std::string date, want;
  };
  // The surrounding white space, the no-break space included, goes only when the date inside is
  // good: " soon " keeps both of its spaces. 2024 is a leap year, so February 29 is read there,
  // while the same day in 2023 is returned as written.
  const Case cases[] = {
      {"2024-05-31", "MAY 31"},
      {"2023-12-28", "DEC 28, 2023"},
      {"2025-01-03", "JAN 3, 2025"},
      {" \t2024-05-31\u00A0 ", "MAY 31"},
      {"2024-02-29", "FEB 29"},
      {"31.05.2024", "31.05.2024"},
      {"2024-5-31", "2024-5-31"},
      {"2024-02-30", "2024-02-30"},
      {"2023-02-29", "2023-02-29"},
      {"2024-13-01", "2024-13-01"},
      {"2024-05-31T10:00:00Z", "2024-05-31T10:00:00Z"},
      {" soon ", " soon "},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(noteDate(c.date, now), c.want);
  }
}

// The year is left out by comparing with the local year of now, not the UTC one. POSIX zone
// strings count westward, so XST-1 lies east: 23:30 on December 31 becomes 00:30 on January 1,
// 2025, and a date in 2024 then needs its year.
TEST(Notes, DateYearIsTheFrameYearInTheLocalZone) {
  ZoneGuard zone("UTC0");
  const auto now = utc(2024, 12, 31, 23, 30);  // still 2024 in UTC
  EXPECT_EQ(noteDate("2024-05-31", now), "MAY 31");
  zone.use("XST-1");  // an hour ahead of UTC: 2025 already
  EXPECT_EQ(noteDate("2024-05-31", now), "MAY 31, 2024");
}

// A tag with visible text decides the word by itself and also keeps ThisBuild false, even when the
// builds match. Only without one is the item's build compared with the installed build.
TEST(Notes, TagWordsAndTheTagWinningOverTheBuild) {
  struct Case {
    const char* what;
    std::optional<std::string> snapshotBuild;  // nullopt: no snapshot
    std::string tag, build;
    std::string want;
    bool thisBuild;
  };
  // "next" is matched after trimming and without regard to case, and has wording of its own. Other
  // tags are only put in capitals.
  const Case cases[] = {
      {"next with spaces", "0.9.2", " Next ", "", "COMING NEXT", false},
      {"a free tag in capitals", "0.9.2", "hotfix", "", "HOTFIX", false},
      {"capitals outside ASCII", "0.9.2", "h\u00E9t\u00E9", "", "H\u00C9T\u00C9", false},
      {"the tag wins over this build", "0.9.3", "hotfix", "0.9.3", "HOTFIX", false},
      {"a blank tag is no tag", "0.9.3", " \t ", "0.9.3", "THIS BUILD", true},
      {"this build", "0.9.3", "", "0.9.3", "THIS BUILD", true},
      {"another build", "0.9.2", "", "0.9.3", "BUILD 0.9.3", false},
      {"no snapshot", std::nullopt, "", "0.9.3", "BUILD 0.9.3", false},
      {"nothing installed", "", "", "0.9.3", "BUILD 0.9.3", false},
      {"no tag and no build", "0.9.3", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Snapshot s;
    // The table keeps two states apart: nullopt sends a null pointer to noteTag, while an empty
    // string sends a snapshot whose Build is empty. Both must read as another build.
    if (c.snapshotBuild) s.Build = *c.snapshotBuild;
    NewsItem item;
    item.Tag = c.tag;
    item.Build = c.build;
    const NoteTag got = noteTag(c.snapshotBuild ? &s : nullptr, item);
    EXPECT_EQ(got.Text, c.want);
    EXPECT_EQ(got.ThisBuild, c.thisBuild);
  }
}

// The defaults matter to the callers: a size of 0 and an empty publish time each add nothing to
// Facts, so a test can look at one part alone.
std::shared_ptr<const Manifest> manifest(std::string build, std::int64_t size, std::string published = "") {
  Manifest m;
  m.Build = std::move(build);
  m.Size = size;
  m.Published = std::move(published);
  return std::make_shared<const Manifest>(std::move(m));
}

TEST(Notes, BuildFactsSizeInNearestMebibytes) {
  struct Case {
    std::int64_t size;
    std::string facts;
  };
  // Below one mebibyte nothing is shown, even for kMiB - 1, which would round to 1. From there
  // halves round up: 1572864 is exactly 1.5 and gives 2, one byte less gives 1. The largest value
  // must not overflow on the way; it is one byte short of 8796093022208 mebibytes and rounds to
  // that.
  const Case cases[] = {
      {0, ""},
      {524287, ""},
      {kMiB - 1, ""},
      {kMiB, "1 MB"},
      {1572863, "1 MB"},
      {1572864, "2 MB"},
      {412 * kMiB, "412 MB"},
      {INT64_MAX, "8796093022208 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Snapshot s;
    s.Manifest = manifest("0.9.3", c.size);
    EXPECT_EQ(buildFacts(s, utc(2024, 7, 1)).Facts, c.facts);
  }
}

TEST(Notes, BuildFactsPublishedDateInTheLocalZone) {
  ZoneGuard zone("UTC0");
  struct Case {
    const char* tz;
    std::string published;
    system_clock::time_point now;
    std::string facts;
  };
  // The printed day is the local one after the offset is applied. 23:30 at -02:00 is 01:30 UTC on
  // June 1. XST+5 lies west, so 02:00 UTC on June 1 is still 21:00 on May 31, and XST-3 moves
  // 22:00 on December 31 into 2025. A time without an offset, or with a space for the T, prints
  // nothing.
  const Case cases[] = {
      {"UTC0", "2024-05-31T14:03:09Z", utc(2024, 7, 1), "published May 31"},
      {"UTC0", "2024-05-31T14:03:09Z", utc(2025, 7, 1), "published May 31, 2024"},
      {"UTC0", "2024-05-31T23:30:00.250-02:00", utc(2024, 7, 1), "published Jun 1"},
      {"UTC0", "2024-01-03t10:00:00z", utc(2024, 7, 1), "published Jan 3"},
      {"XST+5", "2024-06-01T02:00:00Z", utc(2024, 7, 1), "published May 31"},
      {"XST-3", "2024-12-31T22:00:00Z", utc(2024, 7, 1), "published Jan 1, 2025"},
      {"UTC0", "2024-05-31", utc(2024, 7, 1), ""},
      {"UTC0", "2024-05-31 14:03:09Z", utc(2024, 7, 1), ""},
      {"UTC0", "2024-05-31T14:03:09", utc(2024, 7, 1), ""},
      {"UTC0", "2024-02-30T14:03:09Z", utc(2024, 7, 1), ""},
      {"UTC0", "yesterday", utc(2024, 7, 1), ""},
      {"UTC0", "", utc(2024, 7, 1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.published + " in " + c.tz);
    zone.use(c.tz);
    Snapshot s;
    s.Manifest = manifest("0.9.3", 0, c.published);
    EXPECT_EQ(buildFacts(s, c.now).Facts, c.facts);
  }
}

TEST(Notes, BuildFactsNextBuildAndItsPreload) {
  ZoneGuard zone("XST-2");  // two hours east of UTC
  struct Case {
    Preload state;
    std::int64_t done, total;
    std::string releaseAt;
    std::string next;
  };
  // Progress is rounded to the nearest mebibyte: five bytes over 37 stays 37, three bytes short of
  // 412 shows 412. A total of 0 drops the figures, and a release time that cannot be read drops
  // that part. The year appears for 2027 because now is in December 2026.
  const Case cases[] = {
      {Preload::Staged, 0, 0, "2027-01-20T08:00:00Z", "next: 1044  ·  pre-loaded  ·  releases Jan 20, 2027 10:00"},
      {Preload::Running, 37 * kMiB + 5, 412 * kMiB - 3, "2026-12-20T08:00:00Z",
       "next: 1044  ·  pre-loading 37 / 412 MB  ·  releases Dec 20 10:00"},
      {Preload::Running, 0, 0, "2026-12-20T08:00:00Z", "next: 1044  ·  pre-loading  ·  releases Dec 20 10:00"},
      {Preload::Waiting, 0, 0, "2026-12-20T08:00:00Z", "next: 1044  ·  releases Dec 20 10:00"},
      {Preload::NoRoom, 0, 0, "2026-12-20T08:00:00Z", "next: 1044  ·  no room to pre-load  ·  releases Dec 20 10:00"},
      {Preload::Failed, 0, 0, "later", "next: 1044  ·  pre-load failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    Snapshot s;
    s.Manifest = manifest("1043", 0);
    s.NextBuild = "1044";
    s.NextState = c.state;
    s.NextDone = c.done;
    s.NextTotal = c.total;
    s.NextReleaseAt = c.releaseAt;
    EXPECT_EQ(buildFacts(s, utc(2026, 12, 18)).Next, c.next);
  }
  EXPECT_EQ(buildFacts(Snapshot{}, utc(2026, 12, 18)).Next, "") << "no next build, no line";
}

TEST(Notes, BuildFactsTitleNameAndWhatYouHave) {
  ZoneGuard zone("UTC0");
  const auto now = utc(2024, 7, 1);
  struct Case {
    const char* what;
    Snapshot s;
    BuildFacts want;
  };
  const auto waiting = manifest("0.9.3", 412 * kMiB, "2024-05-31T14:03:09Z");
  const auto current = manifest("0.9.2", 0);
  // Name comes from Available first, then from Manifest, then from the installed Build, skipping a
  // manifest with an empty build name. "you have" needs an installed build that differs from the
  // waiting one, so it is absent when both are 0.9.2 and when Installed is false. The channel is
  // matched exactly, in lower case.
  const Case cases[] = {
      {"no manifest at all", {}, {"LIVE", "nothing installed yet", ""}},
      {"no manifest, a build on ptr", {.Build = "0.9.2", .Installed = true, .Channel = "ptr"},
       {"PTR  \u00B7  PUBLIC TEST", "0.9.2", ""}},
      {"channel PTR is not ptr", {.Channel = "PTR"}, {"LIVE", "nothing installed yet", ""}},
      {"an update waits",
       {.Phase = PhaseUpdateReady, .Build = "0.9.2", .Installed = true, .Manifest = current, .Channel = "live",
        .Available = waiting},
       {"LIVE", "0.9.3", "published May 31  \u00B7  412 MB  \u00B7  you have 0.9.2"}},
      {"the last manifest without a waiting one",
       {.Phase = PhaseReady, .Build = "0.9.2", .Installed = true, .Manifest = waiting},
       {"LIVE", "0.9.3", "published May 31  \u00B7  412 MB"}},
      {"a waiting launcher of the same build",
       {.Phase = PhaseUpdateReady, .Build = "0.9.2", .Installed = true, .Available = current},
       {"LIVE", "0.9.2", ""}},
      {"waiting but nothing installed", {.Phase = PhaseProblem, .Build = "0.9.2", .Available = waiting},
       {"LIVE", "0.9.3", "published May 31  \u00B7  412 MB"}},
      {"a manifest without a build name", {.Build = "0.9.2", .Installed = true, .Manifest = manifest("", 0)},
       {"LIVE", "0.9.2", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BuildFacts got = buildFacts(c.s, now);
    EXPECT_EQ(got.Title, c.want.Title);
    EXPECT_EQ(got.Name, c.want.Name);
    EXPECT_EQ(got.Facts, c.want.Facts);
  }
}

}  // namespace
}  // namespace zorv
