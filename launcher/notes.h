// The text rules of the news card and the build card: a note's free text as headed,
// bulleted and spaced lines, a note's date and tag words, and the build card's three
// texts. Pure functions over their arguments and the frame time: no I/O, no lock,
// nothing kept. The window calls them on every frame; any thread may call them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/flow.h"
#include "launcher/news.h"

namespace zorv {

// Reads an RFC 3339 time ("2024-05-31T14:03:09Z", "2024-05-31t14:03:09.5+02:00") to
// the second; the fraction is read and dropped. False for anything else.
bool readRfc3339(std::string_view s, std::chrono::sys_seconds& out);

// What a line of a note's body is. The numbers are stable.
enum noteKind : int {
  noteText = 0,    // an ordinary line of text
  noteHead = 1,    // a section head inside the note
  noteBullet = 2,  // a bullet point; the text is what follows the marker
  noteGap = 3,     // a vertical gap where the body had blank lines; the text is empty
};

struct noteLine {
  noteKind Kind = noteText;
  std::string Text;

  bool operator==(const noteLine&) const = default;
};

// The body's lines, trimmed of white space at both ends. CR LF ends count as LF. A
// line that starts with "- ", "* " or "• " is a bullet; a head (isNoteHead) is a
// head; anything else is text. A run of blank lines between two lines gives one
// gap; blank lines at the start or the end give none.
std::vector<noteLine> noteLines(std::string_view body);

// Whether a trimmed line is a section head: at most 48 characters, no "." at the
// end, no lower-case letter and at least three upper-case letters (Unicode cases).
bool isNoteHead(std::string_view line);

// The date as shown: "MAY 31" for a date written 2024-05-31 (white space around it
// allowed), with ", 2024" added when the year is not the year of now (local zone).
// A text that is not such a date (a free word, 31.05.2024, 2024-02-30) is returned
// as given, untrimmed.
std::string noteDate(std::string_view date, std::chrono::system_clock::time_point now);

struct NoteTag {
  std::string Text;        // "" when the note shows no tag
  bool ThisBuild = false;  // the tag names the build in the snapshot ("THIS BUILD")
};
// The note's tag word: its own tag in capitals ("COMING NEXT" for "next"), else
// "THIS BUILD" when its build is the snapshot's build, else "BUILD " and its build;
// no tag when it names neither. s may be null (no snapshot).
NoteTag noteTag(const Snapshot* s, const NewsItem& item);

struct BuildFacts {
  std::string Title;  // "LIVE", or "PTR  ·  PUBLIC TEST"
  std::string Name;   // the build shown, or "nothing installed yet"
  std::string Facts;  // "published May 31  ·  412 MB  ·  you have 0.9.2"; "" with no fact
  // The channel's next build: "next: 1044  ·  pre-loaded  ·  releases Jan 20 10:00",
  // or "pre-loading 37 / 412 MB", "no room to pre-load", "pre-load failed" in the
  // middle, or nothing there while it waits; "" when the manifest names none.
  std::string Next;
};
// The build card's texts from the waiting manifest (Available), else the last one
// (Manifest), else the snapshot's build alone. Dates are shown in the local zone.
BuildFacts buildFacts(const Snapshot& s, std::chrono::system_clock::time_point now);

}  // namespace zorv
