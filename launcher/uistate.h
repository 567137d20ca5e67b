// The status wording of the window: every word that tells the player where the
// launcher stands (the header chip, the status sentence, the build, host and progress
// lines, the Play button's word), the predicates that decide whether Play and the
// channel switch are live, and the built-in news note for a channel without a feed.
//
// Pure functions over one state snapshot: they keep nothing, lock nothing, do no I/O
// and never fail; each builds at most one short string. The window calls them on
// every frame with its private snapshot; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/flow.h"
#include "launcher/news.h"

namespace zorv {

// A colour: red, green, blue and alpha bytes, not premultiplied (#RRGGBBAA).
struct Rgba {
  std::uint8_t R = 0, G = 0, B = 0, A = 0;

  bool operator==(const Rgba&) const = default;
};

// The palette colours the wording uses.
inline constexpr Rgba kTextColour{0xE8, 0xED, 0xF3, 0xFF};   // what the player should act on or notice
inline constexpr Rgba kMutedColour{0x8C, 0x9E, 0xB3, 0xFF};  // routine states
inline constexpr Rgba kAlarmColour{0xFF, 0x73, 0x66, 0xFF};  // something is missing or broken

// A text with the colour to draw it in.
struct Wording {
  std::string Text;
  Rgba Colour;

  bool operator==(const Wording&) const = default;
};

// "PTR" for exactly "ptr"; "Live" for anything else.
std::string_view channelWord(std::string_view channel);
// The switch's helper text: "PTR — the next build" or "Live — everyone plays here".
std::string_view channelHelper(std::string_view channel);

// A download, an install or the player's repair runs: phase 1, 2, 3 or 10.
bool busy(const Snapshot& s);
// The game this launcher started runs (Game set, or phase 7).
bool inGame(const Snapshot& s);
// A newer build or launcher waits (Available set).
bool updateWaiting(const Snapshot& s);
// Play starts the game on a press: playable (flow.h), not in game, and the name accepted.
bool playEnabled(const Snapshot& s, bool nameOK);
// The Play/Update button takes a press: phase 8 (Update), or playEnabled.
bool buttonEnabled(const Snapshot& s, bool nameOK);
// The button's word: "UPDATE" in phase 8, else "PLAY".
std::string_view actionWord(const Snapshot& s);
// The Live | PTR switch takes a press: not in game, and the phase is 2 to 6, 8 or 9.
bool channelSwitchEnabled(const Snapshot& s);
// What waits, as describeAvailable names it ("build 0.9.3 (412 MB)"); "" when nothing does.
std::string availableWord(const Snapshot& s);
// done * 100 / total, truncated; 0 when total is not positive.
std::int64_t pct(std::int64_t done, std::int64_t total);

// The header chip's word ("READY", "DOWNLOADING 42%", ...); "" (muted) for an unknown phase.
Wording chip(const Snapshot& s);
// The chip as shown: "CHECKING" (muted) while flashing, unless busy or in game; else chip.
Wording chipWords(const Snapshot& s, bool flashing);
// The status sentence for the phase ("launches Live", "couldn't get PTR: ...   Tell Drevo.").
Wording statusLine(const Snapshot& s);
// The status sentence as shown: the name hint when Play would be live but for the
// name (nameOK false), else statusLine.
Wording sentence(const Snapshot& s, bool nameOK);
// The line about the build on disk and on the way ("Live · build 0.9.2 · new: ...").
Wording buildLine(const Snapshot& s);
// "the download host is out of reach", or "the download host's manifest was refused"
// when it answered with one the launcher refused (with " · last answer HH:MM" in the
// local zone when a check ever answered), after a failed check in phases 4, 5, 7, 8
// and 9; else "".
std::string hostLine(const Snapshot& s);
// The megabyte counter of a running download ("37 / 412 MB · try 2 of 3"); without a
// known total only what has arrived ("37 MB"); then transferFigures. A paused one
// reads "paused at 37 / 412 MB".
std::string progressLine(const Snapshot& s);
// What the progress line and the console's bar add after the counter, each part when
// it is known: the speed, the time left ("about 18 s left", or "stalled" when nothing
// came for seconds) and the player's cap: " · 21.4 MB/s · about 18 s left · capped at
// 5 MB/s". "" when none is, and once all has arrived (the build is being unpacked).
std::string transferFigures(const Snapshot& s);
// n with a comma between each group of three digits: "5,000".
std::string groupDigits(std::int64_t n);
// A size for reading: "1.0 GB" from 1 GiB on, else whole megabytes ("3 MB"), a part
// of one counting as one.
std::string roughSize(std::int64_t bytes);
// What a transfer brought: "14 KB" below 1 MB (a part of one counting as one), else
// roughSize.
std::string fetchedWords(std::int64_t bytes);
// A speed for reading: "840 KB/s" below 1 MB/s, "21.4 MB/s" below 100, then "112 MB/s"
// (binary units, as the megabyte counter).
std::string speedWords(std::int64_t bytesPerSecond);
// A time left for reading: "about 18 s", "about 3 min", "about 1 h 20 min" (to five
// minutes from an hour on).
std::string timeLeftWords(std::int64_t seconds);

// The built-in note of a channel with no feed to show: Title and Body set; Date,
// Build and Tag empty.
NewsItem newsFallback(std::string_view channel);

}  // namespace zorv
