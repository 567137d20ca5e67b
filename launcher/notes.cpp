/*
 * Turns a snapshot's and a news item's raw strings, sizes and times into the short texts the cards
 * show. noteLines splits a body and asks isNoteHead about lines that are not bullets; noteDate and
 * readRfc3339 both rest on readDate, so an impossible day fails in either. buildFacts joins its
 * parts through addFact, which drops empty ones, so an unreadable time leaves its part out instead
 * of failing the card. The caller passes now, which only decides whether a year is shown.
 */
#include "launcher/notes.h"

#include <time.h>

#include "launcher/base/format.h"
#include "launcher/base/utf8.h"
#include "launcher/manifest.h"
#include "launcher/os/localtime.h"

namespace zorv {

namespace {

constexpr std::string_view kMonthsUpper[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                             "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::int64_t kMiB = 1048576;
constexpr std::string_view kFactSep = "  \u00B7  ";

// s without Unicode white space at either end.
// s with every character mapped by caseMap; invalid bytes are kept as they are.
std::string mapCase(std::string_view s, char32_t (*caseMap)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s.substr(i));
    // kBadRune alone does not prove bad input, since the text may hold that character properly
    // encoded; only a byte that validRuneAt refuses is copied raw.
    if (r.cp == kBadRune && !validRuneAt(s.substr(i))) out += s[i];
    else appendRune(out, caseMap(r.cp));
    i += r.size;
  }
  return out;
}

// Reads n decimal digits at pos; false when one is missing or not a digit.
bool digitsAt(std::string_view s, std::size_t pos, std::size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// Reads "2024-05-31" exactly: four-digit year, two-digit month and day, a real day.
bool readDate(std::string_view s, std::chrono::year_month_day& out) {
  int y, m, d;
  // The length test comes first so that s[4] and s[7] exist. Text after the tenth character is
  // left to the caller: noteDate insists on exactly ten, readRfc3339 goes on to read the time
  // there.
  if (s.size() < 10 || !digitsAt(s, 0, 4, y) || s[4] != '-' || !digitsAt(s, 5, 2, m) || s[7] != '-' ||
      !digitsAt(s, 8, 2, d)) {
    return false;
  }
  out = std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                    std::chrono::day{static_cast<unsigned>(d)}};
  // Digits in the right places are not enough: 2024-02-30 gets this far and is refused here, with
  // out already overwritten.
  return out.ok();
}

// In the result tm_year counts from 1900 and tm_mon from 0, so callers add 1900 to the year but
// index kMonths directly.
struct tm localTm(std::chrono::sys_seconds t) {
  const time_t secs = static_cast<time_t>(t.time_since_epoch().count());
  return localTime(secs);
}

int localYear(std::chrono::system_clock::time_point t) {
  return localTm(std::chrono::floor<std::chrono::seconds>(t)).tm_year + 1900;
}

// "published May 31" (", 2024" added outside now's year), or "" when the text is not
// an RFC 3339 time.
std::string publishedFact(std::string_view published, std::chrono::system_clock::time_point now) {
  std::chrono::sys_seconds at;
  if (!readRfc3339(published, at)) return "";
  // The day is the local one: 2024-05-31T23:30:00Z reads "June"'s first day, "Jun 1", in a zone
  // two hours ahead of UTC.
  const struct tm tm = localTm(at);
  std::string out = strf("published %s %d", kMonths[tm.tm_mon], tm.tm_mday);
  if (tm.tm_year + 1900 != localYear(now)) out += strf(", %d", tm.tm_year + 1900);
  return out;
}

void addFact(std::string& facts, std::string_view fact) {
  if (fact.empty()) return;
  if (!facts.empty()) facts += kFactSep;
  facts += fact;
}

}  // namespace

bool readRfc3339(std::string_view s, std::chrono::sys_seconds& out) {
  using namespace std::chrono;
  year_month_day date;
  int h, mi, sec;
  // Twenty characters are the nineteen of date and time plus at least one for the zone, which also
  // makes s[19] below valid. Second 60 is let through for leap seconds and carries into the next
  // minute.
  if (!readDate(s, date) || s.size() < 20 || (s[10] != 'T' && s[10] != 't') || !digitsAt(s, 11, 2, h) ||
      s[13] != ':' || !digitsAt(s, 14, 2, mi) || s[16] != ':' || !digitsAt(s, 17, 2, sec) || h > 23 || mi > 59 ||
      sec > 60) {
    return false;
  }
  std::size_t pos = 19;
  if (s[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
    if (pos == start) return false;
  }
  const std::string_view zone = s.substr(pos);
  int offset = 0;
  if (zone != "Z" && zone != "z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digitsAt(zone, 1, 2, oh) || zone[3] != ':' ||
        !digitsAt(zone, 4, 2, om) || oh > 23 || om > 59) {
      return false;
    }
    offset = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
  }
  // The offset is local time minus UTC, so it is subtracted: 14:03:09+02:00 has offset 120, giving
  // 3 - 120 = -117 minutes after 14:00, which is 12:03:09 UTC.
  out = sys_days(date) + hours(h) + minutes(mi - offset) + seconds(sec);
  return true;
}

std::vector<noteLine> noteLines(std::string_view body) {
  std::vector<noteLine> out;
  bool gap = false;
  std::size_t pos = 0;
  // With <=, a body ending in a line feed yields one last empty line; it can only set gap, which
  // is dropped when no line follows.
  while (pos <= body.size()) {
    std::size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    // The CR of a CR LF end is white space, so trimming removes it.
    const std::string_view line = trimUnicodeSpace(body.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) {
      // A gap is remembered, not added, until a line with text arrives: "A", two blank lines and
      // "B" give A, one gap, B. Blanks before the first line are ignored because out is still
      // empty.
      gap = gap || !out.empty();
      continue;
    }
    if (gap) out.push_back({noteGap, ""});
    gap = false;
    if (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("\u2022 ")) {
      // Cutting after the first space fits both the one-byte markers and the longer UTF-8 bullet.
      out.push_back({noteBullet, std::string(trimUnicodeSpace(line.substr(line.find(' ') + 1)))});
    } else if (isNoteHead(line)) {
      out.push_back({noteHead, std::string(line)});
    } else {
      out.push_back({noteText, std::string(line)});
    }
  }
  return out;
}

bool isNoteHead(std::string_view line) {
  if (line.ends_with('.')) return false;
  int chars = 0, uppers = 0;
  for (std::size_t i = 0; i < line.size();) {
    const Rune r = decodeRune(line.substr(i));
    // Counts characters, not bytes, and gives up at the 49th. Digits and punctuation use up length
    // but are neither case, so "FIXES 1.2" is a head and "V 1.0" is not.
    if (++chars > 48 || isLowerRune(r.cp)) return false;
    if (isUpperRune(r.cp)) uppers++;
    i += r.size;
  }
  return uppers >= 3;
}

std::string noteDate(std::string_view date, std::chrono::system_clock::time_point now) {
  std::chrono::year_month_day d;
  const std::string_view text = trimUnicodeSpace(date);
  // The untrimmed original goes back, not text. A date that does parse is a plain calendar day and
  // is not shifted by the time zone.
  if (text.size() != 10 || !readDate(text, d)) return std::string(date);
  std::string out = strf("%s %d", kMonthsUpper[static_cast<unsigned>(d.month()) - 1], static_cast<unsigned>(d.day()));
  const int year = static_cast<int>(d.year());
  if (year != localYear(now)) out += strf(", %04d", year);
  return out;
}

NoteTag noteTag(const Snapshot* s, const NewsItem& item) {
  const std::string_view tag = trimUnicodeSpace(item.Tag);
  // The item's own tag wins over its build, so ThisBuild stays false here even when the builds
  // match.
  if (!tag.empty()) {
    if (mapCase(tag, toLowerRune) == "next") return {"COMING NEXT", false};
    return {mapCase(tag, toUpperRune), false};
  }
  if (item.Build.empty()) return {};
  if (s != nullptr && !s->Build.empty() && s->Build == item.Build) return {"THIS BUILD", true};
  return {"BUILD " + item.Build, false};
}

BuildFacts buildFacts(const Snapshot& s, std::chrono::system_clock::time_point now) {
  BuildFacts out;
  out.Title = s.Channel == kPtr ? "PTR  \u00B7  PUBLIC TEST" : "LIVE";
  // m is borrowed from the snapshot and is used only within this call.
  const Manifest* m = s.Available ? s.Available.get() : s.Manifest.get();
  if (m != nullptr && !m->Build.empty()) out.Name = m->Build;
  else if (!s.Build.empty()) out.Name = s.Build;
  else out.Name = "nothing installed yet";
  // Without a manifest, Facts and Next both stay empty, even if the snapshot names a next build.
  if (m == nullptr) return out;

  addFact(out.Facts, publishedFact(m->Published, now));
  if (m->Size >= kMiB) {
    // The nearest whole MiB, halves up; written so that no size can overflow.
    addFact(out.Facts, strf("%d MB", m->Size / kMiB + (m->Size % kMiB >= kMiB / 2 ? 1 : 0)));
  }
  if (s.Available && s.Installed && !s.Build.empty() && s.Build != m->Build) {
    addFact(out.Facts, "you have " + s.Build);
  }
  if (!s.NextBuild.empty()) {
    out.Next = "next: " + s.NextBuild;
    switch (s.NextState) {
      case Preload::Running:
        // Done is rounded down and the total up, so an unfinished download does not show equal
        // numbers: 411.9 of 412 MiB reads "411 / 412 MB". With no total known, the numbers are
        // left out.
        addFact(out.Next, s.NextTotal > 0 ? strf("pre-loading %d / %d MB", s.NextDone / kMiB, (s.NextTotal + kMiB - 1) / kMiB)
                                          : std::string("pre-loading"));
        break;
      case Preload::Staged: addFact(out.Next, "pre-loaded"); break;
      case Preload::NoRoom: addFact(out.Next, "no room to pre-load"); break;
      case Preload::Failed: addFact(out.Next, "pre-load failed"); break;
      case Preload::Waiting: break;
    }
    std::chrono::sys_seconds at;
    if (readRfc3339(s.NextReleaseAt, at)) {
      const struct tm tm = localTm(at);
      std::string when = strf("releases %s %d", kMonths[tm.tm_mon], tm.tm_mday);
      if (tm.tm_year + 1900 != localYear(now)) when += strf(", %d", tm.tm_year + 1900);
      addFact(out.Next, when + strf(" %02d:%02d", tm.tm_hour, tm.tm_min));
    }
  }
  return out;
}

}  // namespace zorv
