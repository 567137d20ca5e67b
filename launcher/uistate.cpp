#include "launcher/uistate.h"

#include <time.h>

#include "launcher/base/format.h"
#include "launcher/channel.h"
#include "launcher/log.h"
#include "launcher/manifest.h"
#include "launcher/os/localtime.h"

namespace zorv {

namespace {

// One MB in these texts is 1048576 bytes, so progressLine shows 100,000,000 bytes as 95 MB.
constexpr std::int64_t kMiB = 1048576;

bool phaseIn(const Snapshot& s, std::initializer_list<Phase> phases) {
  for (Phase p : phases) {
    if (s.Phase == p) return true;
  }
  return false;
}

// The parts joined into one string, allocated once.
std::string cat(std::initializer_list<std::string_view> parts) {
  // The views may point into temporaries such as availableWord(s): these live until the caller's
  // full expression ends, and the result owns its own copy.
  std::size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (std::string_view p : parts) out += p;
  return out;
}

// The separator before an error's message: ": " when there is an error, else "".
std::string_view errSep(const Error& err) { return err ? ": " : ""; }

}  // namespace

// Any channel other than kPtr reads as Live, an empty one included.
std::string_view channelWord(std::string_view channel) { return channel == kPtr ? "PTR" : "Live"; }

std::string_view channelHelper(std::string_view channel) {
  return channel == kPtr ? "PTR \u2014 the next build" : "Live \u2014 everyone plays here";
}

bool busy(const Snapshot& s) {
  return phaseIn(s, {PhaseUpdatingLauncher, PhaseInstalling, PhaseUpdating, PhaseVerifying});
}

// Either sign is enough: a set Game counts as in game whatever the phase.
bool inGame(const Snapshot& s) { return s.Game != nullptr || s.Phase == PhaseInGame; }

bool updateWaiting(const Snapshot& s) { return s.Available != nullptr; }

bool playEnabled(const Snapshot& s, bool nameOK) { return playable(s) && !inGame(s) && nameOK; }

// An update that is ready enables the button whatever the name verdict; only the Play side asks
// for a good name.
bool buttonEnabled(const Snapshot& s, bool nameOK) { return s.Phase == PhaseUpdateReady || playEnabled(s, nameOK); }

std::string_view actionWord(const Snapshot& s) { return s.Phase == PhaseUpdateReady ? "UPDATE" : "PLAY"; }

// The switch stays on during a download, but is off while checking, verifying, updating the
// launcher or in game.
bool channelSwitchEnabled(const Snapshot& s) {
  return !inGame(s) && phaseIn(s, {PhaseInstalling, PhaseUpdating, PhaseReady, PhaseOffline, PhaseProblem,
                                   PhaseUpdateReady, PhaseUpdateFailed});
}

std::string availableWord(const Snapshot& s) { return s.Available ? describeAvailable(*s.Available, s.Build) : ""; }

std::int64_t pct(std::int64_t done, std::int64_t total) {
  // Worked out in 128 bits: done * 100 overflows 64 for sizes past 92 PB.
  __extension__ using Wide = __int128;
  // The division rounds down, so 199 of 200 gives 99 and 100 appears only once done reaches total.
  // A total of 0 gives 0 instead of dividing by it.
  return total > 0 ? static_cast<std::int64_t>(static_cast<Wide>(done) * 100 / total) : 0;
}

Wording chip(const Snapshot& s) {
  switch (s.Phase) {
    case PhaseChecking: return {"CHECKING", kMutedColour};
    case PhaseUpdatingLauncher: return {"UPDATING LAUNCHER", kTextColour};
    case PhaseInstalling:
    case PhaseUpdating:
      // Paused is tested before the byte counts, so a paused transfer keeps its word even when all
      // bytes are in.
      if (s.Paused) return {"PAUSED", kMutedColour};
      // With every byte in, the word changes to INSTALLING, so the chip does not show 100%.
      if (s.Total > 0 && s.Done >= s.Total) return {"INSTALLING", kTextColour};
      return {strf("DOWNLOADING %d%%", pct(s.Done, s.Total)), kTextColour};
    case PhaseReady: return {"READY", kTextColour};
    case PhaseVerifying: return {"VERIFYING", kTextColour};
    case PhaseOffline: return {"OFFLINE", kMutedColour};
    case PhaseProblem: return {"PROBLEM", kAlarmColour};
    case PhaseInGame: return {"IN GAME", kTextColour};
    case PhaseUpdateReady: return {"UPDATE READY", kTextColour};
    case PhaseUpdateFailed: return {"UPDATE FAILED", kAlarmColour};
  }
  return {"", kMutedColour};
}

Wording chipWords(const Snapshot& s, bool flashing) {
  // The re-check flash covers only a resting phase; work in progress or a running game keeps its
  // own word.
  if (flashing && !busy(s) && !inGame(s)) return {"CHECKING", kMutedColour};
  return chip(s);
}

Wording statusLine(const Snapshot& s) {
  const std::string_view x = channelWord(s.Channel);
  switch (s.Phase) {
    case PhaseChecking: return {cat({"checking ", x}), kMutedColour};
    case PhaseUpdatingLauncher: return {"updating the launcher", kMutedColour};
    case PhaseInstalling: return {cat({"getting ", x}), kMutedColour};
    case PhaseUpdating: return {cat({"updating ", x}), kMutedColour};
    case PhaseVerifying: return {cat({"checking ", x, " file by file"}), kMutedColour};
    case PhaseOffline:
      if (s.Installed) return {cat({"launches ", x, " \u00B7 offline"}), kMutedColour};
      return {cat({"no ", x, " on disk \u00B7 the download host is out of reach"}), kAlarmColour};
    case PhaseProblem:
      // The message passes through hideAddressSecrets before it is put on screen; errSep adds the
      // colon only when there is an error.
      return {cat({"couldn't get ", x, errSep(s.Err), hideAddressSecrets(s.Err.message()), "   Tell Drevo."}), kAlarmColour};
    case PhaseInGame:
      if (updateWaiting(s)) return {cat({"new ", x, " when you quit: ", availableWord(s)}), kTextColour};
      return {cat({x, " is running"}), kMutedColour};
    case PhaseUpdateReady: return {cat({"installs ", availableWord(s), ", then Play"}), kTextColour};
    case PhaseUpdateFailed:
      return {cat({availableWord(s), " did not install", errSep(s.Err), hideAddressSecrets(s.Err.message()), " \u00B7 build ", s.Build,
                   " plays as installed   Tell Drevo."}),
              kAlarmColour};
    // Ready leaves the switch for the lines below, where Installed decides between launching and
    // nothing on disk.
    case PhaseReady: break;
  }
  if (s.Installed) return {cat({"launches ", x}), kMutedColour};
  return {cat({"no ", x, " on disk"}), kAlarmColour};
}

Wording sentence(const Snapshot& s, bool nameOK) {
  // The name hint takes the line only when the name is all that stands in the way of playing.
  if (playable(s) && !inGame(s) && !nameOK) return {"pick a name: it is what the others see", kTextColour};
  return statusLine(s);
}

Wording buildLine(const Snapshot& s) {
  const std::string_view x = channelWord(s.Channel);
  const std::string_view b = s.Build;
  // The order of these tests matters, as the first match wins and the later ones rely on the
  // earlier having returned.
  if (s.Phase == PhaseProblem) return {cat({x, " is not ready"}), kAlarmColour};
  if (s.Phase == PhaseUpdatingLauncher) return {"updating the launcher", kMutedColour};
  if (s.Phase == PhaseInstalling || s.Phase == PhaseUpdating) {
    return {cat({x, " \u00B7 build ", b, " on the way"}), kMutedColour};
  }
  if (s.Phase == PhaseChecking && !s.Installed) return {cat({x, " \u00B7 nothing on disk yet"}), kMutedColour};
  if (s.Phase == PhaseChecking) return {cat({x, " \u00B7 build ", b}), kMutedColour};
  // Tested before updateWaiting, which would otherwise announce the build that failed to install
  // as new.
  if (s.Phase == PhaseUpdateFailed) {
    return {cat({x, " \u00B7 build ", b, " \u00B7 ", availableWord(s), " did not install"}), kMutedColour};
  }
  if (updateWaiting(s)) return {cat({x, " \u00B7 build ", b, " \u00B7 new: ", availableWord(s)}), kMutedColour};
  if (s.Phase == PhaseOffline && s.Installed) return {cat({x, " \u00B7 build ", b, " \u00B7 offline"}), kMutedColour};
  // A waiting update has returned above, so "is current" is said only when none is known.
  if (s.Installed && s.Phase == PhaseReady) return {cat({x, " is current"}), kMutedColour};
  if (s.Installed) return {cat({x, " \u00B7 build ", b}), kMutedColour};
  return {cat({"no ", x, " on disk"}), kAlarmColour};
}

std::string hostLine(const Snapshot& s) {
  // A Problem phase gets no host line, nor does a check, download or verification under way; the
  // empty string means there is nothing to say.
  if (!s.CheckErr || !phaseIn(s, {PhaseReady, PhaseOffline, PhaseInGame, PhaseUpdateReady, PhaseUpdateFailed})) {
    return "";
  }
  // A host that answered with a manifest the launcher refused was not out of reach,
  // and a proxy at fault is named (without its user-info).
  std::string what = manifestRefused(s.CheckErr) ? "the download host's manifest was refused"
                                                 : "the download host is out of reach";
  if (const Error proxy = findKind(s.CheckErr, ErrKind::Proxy)) what = hideAddressSecrets(proxy.message());
  // Without any earlier answer there is no time to show, so the words stand alone.
  if (s.Checked.isZero()) return what;
  // The wall reading is shown in the local zone, as the launcher's clock keeps it.
  const time_t secs = std::chrono::system_clock::to_time_t(s.Checked.wall);
  const std::tm tm = localTime(secs);
  return strf("%s \u00B7 last answer %02d:%02d", what, tm.tm_hour, tm.tm_min);
}

std::string progressLine(const Snapshot& s) {
  // During a repair Done and Total count files; in the other branches they are bytes, so this case
  // must come first.
  if (s.Phase == PhaseVerifying && s.Repairing) {
    std::string line = strf("repairing %s / %s files \u00B7 %s downloaded", groupDigits(s.Done), groupDigits(s.Total),
                            fetchedWords(s.Fetched));
    // A negative Rate leaves the speed out, while 0 is still printed, as "0 KB/s".
    if (s.Rate >= 0) line += " \u00B7 " + speedWords(s.Rate);
    if (s.Stalled) line += " \u00B7 stalled";
    return line;
  }
  if (s.Phase == PhaseVerifying) {
    return strf("checked %s / %s files \u00B7 %d / %d MB", groupDigits(s.FilesChecked), groupDigits(s.FilesTotal),
                s.Done / kMiB, s.Total / kMiB);
  }
  std::string line = s.Total > 0 ? strf("%d / %d MB", s.Done / kMiB, s.Total / kMiB) : strf("%d MB", s.Done / kMiB);
  // Returns early so that a paused line carries no try count, speed, time left or cap.
  if (s.Paused) return "paused at " + line;
  if (s.Tries > 1 && s.Retry > 1) line += strf(" \u00B7 try %d of %d", s.Retry, s.Tries);
  return line + transferFigures(s);
}

std::string groupDigits(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  // Commas go in from the right, so an insertion does not move the places still to come: 1234567
  // becomes 1234,567 and then 1,234,567. Stopping at i > 0 avoids a leading comma on 123.
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), ",");
  return n < 0 ? "-" + digits : digits;
}

std::string roughSize(std::int64_t bytes) {
  constexpr std::int64_t kGiB = 1073741824;
  if (bytes >= kGiB) {
    // Rounded to the nearest tenth: 1124 MiB gives 11 tenths, "1.1 GB".
    const std::int64_t tenths = (bytes * 10 + kGiB / 2) / kGiB;
    return strf("%d.%d GB", tenths / 10, tenths % 10);
  }
  // Any part of a MB counts as a whole one, so a single byte reads as 1 MB and only 0 as 0 MB.
  return strf("%d MB", bytes / kMiB + (bytes % kMiB != 0 ? 1 : 0));
}

std::string fetchedWords(std::int64_t bytes) {
  // Rounded up as well, so the first byte fetched already shows as 1 KB.
  if (bytes < kMiB) return strf("%d KB", (bytes + 1023) / 1024);
  return roughSize(bytes);
}

std::string speedWords(std::int64_t bytesPerSecond) {
  const std::int64_t b = std::max<std::int64_t>(bytesPerSecond, 0);
  if (b < kMiB) return strf("%d KB/s", b / 1024);
  if (b < 100 * kMiB) {
    const std::int64_t tenths = (b * 10 + kMiB / 2) / kMiB;
    // A speed just under 100 MB/s can round to 1000 tenths; it then falls through to the whole
    // figure and reads "100 MB/s", not "100.0 MB/s".
    if (tenths < 1000) return strf("%d.%d MB/s", tenths / 10, tenths % 10);
  }
  return strf("%d MB/s", (b + kMiB / 2) / kMiB);
}

std::string timeLeftWords(std::int64_t seconds) {
  const std::int64_t s = std::max<std::int64_t>(seconds, 1);
  if (s < 60) return strf("about %d s", s);
  // The limit is 30 s short of an hour because 3570 s would round to "about 60 min"; below it
  // becomes "about 1 h".
  if (s < 3600 - 30) return strf("about %d min", std::max<std::int64_t>((s + 30) / 60, 1));
  // Rounded to the nearest five minutes: 5000 s gives 17 * 5 = 85, "about 1 h 25 min".
  const std::int64_t minutes = (s + 150) / 300 * 5;
  if (minutes % 60 == 0) return strf("about %d h", minutes / 60);
  return strf("about %d h %d min", minutes / 60, minutes % 60);
}

std::string transferFigures(const Snapshot& s) {
  constexpr const char* kSep = " \u00B7 ";
  std::string out;
  if (s.Total > 0 && s.Done >= s.Total) return out;  // all in: what is left is unpacking
  if (s.Rate >= 0) {
    out += kSep + speedWords(s.Rate);
    // A Rate of 0 counts as stalled, which also keeps it from being the divisor below.
    if (s.Stalled || s.Rate == 0) {
      out += std::string(kSep) + "stalled";
    } else if (s.Total > 0 && s.Done < s.Total) {
      const std::int64_t left = s.Total - s.Done;
      // Half the rate is added to round to the nearest second: 100 MB left at 3 MB/s gives 33 s.
      out += kSep + timeLeftWords((left + s.Rate / 2) / s.Rate) + " left";
    }
  }
  // The cap is shown even when no speed is known; 0 or less adds nothing.
  if (s.Cap > 0) {
    // A cap is a round figure as the player set it: "5 MB/s", not "5.0 MB/s".
    const bool wholeMB = s.Cap >= kMiB && s.Cap % kMiB == 0 && s.Cap < 100 * kMiB;
    out += kSep + ("capped at " + (wholeMB ? strf("%d MB/s", s.Cap / kMiB) : speedWords(s.Cap)));
  }
  return out;
}

// Only Title and Body are filled in; the item's other fields stay as constructed.
NewsItem newsFallback(std::string_view channel) {
  NewsItem note;
  if (channel == kPtr) {
    note.Title = "PTR: the next build.";
    note.Body =
        "What is being tested, a step ahead of Live, on its own server. It can break; that is what it is "
        "for. Play joins it. Live above switches back; nothing is re-downloaded.";
  } else {
    note.Title = "Install once. It keeps itself current.";
    note.Body =
        "This window fetches whatever build the server runs, then Play. Type the name the others will see. "
        "Live is what everyone plays; PTR is the next build.";
  }
  return note;
}

}  // namespace zorv
