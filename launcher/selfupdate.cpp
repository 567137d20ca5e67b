#include "launcher/selfupdate.h"

#include <time.h>

#include <cstdlib>
#include <sstream>
#include <thread>
#include <system_error>

#include "launcher/base/format.h"
#include "launcher/base/json.h"
#include "launcher/log.h"
#include "launcher/manifest.h"
#include "launcher/os/files.h"
#include "launcher/os/localtime.h"
#include "launcher/os/pid.h"
#include "launcher/os/proc.h"
#include "launcher/version.h"

namespace zorv {

ProbeFunc probeLauncherVersionFunc = [](const std::filesystem::path& exe) { return probeLauncherVersion(exe); };
StartFunc startLauncherProcessFunc = startLauncherProcess;
HealthyFunc awaitLauncherHealthyFunc = awaitLauncherHealthy;

namespace {

// ---- versions

std::vector<std::string_view> splitDots(std::string_view v) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = v.find('.');
    parts.push_back(v.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    v.remove_prefix(dot + 1);
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer of any length: an optional sign, then at least one digit.
struct BigInt {
  bool negative = false;
  std::string_view digits;  // without leading zeros; "" for zero
};

bool readBigInt(std::string_view s, BigInt& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  while (!s.empty() && s[0] == '0') s.remove_prefix(1);
  out.negative = negative && !s.empty();  // "-0" is zero
  out.digits = s;
  return true;
}

// -1, 0 or 1 as a is less than, equal to or greater than b.
int compareBigInt(const BigInt& a, const BigInt& b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  int magnitude = 0;
  if (a.digits.size() != b.digits.size()) magnitude = a.digits.size() < b.digits.size() ? -1 : 1;
  else magnitude = a.digits.compare(b.digits) < 0 ? -1 : (a.digits == b.digits ? 0 : 1);
  return a.negative ? -magnitude : magnitude;
}

// ---- the attempt record's time: RFC 3339 with fractional seconds

// "2024-05-31T14:03:09.123+02:00" in the local zone; no fraction when it is zero,
// "Z" when the zone's offset is zero.
std::string formatRfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const nanoseconds since = duration_cast<nanoseconds>(t.time_since_epoch());
  const seconds whole = floor<seconds>(since);
  const long long frac = (since - whole).count();
  const time_t tt = static_cast<time_t>(whole.count());
  const std::tm local = localTime(tt);
  std::string out = strf("%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                         local.tm_hour, local.tm_min, local.tm_sec);
  if (frac != 0) {
    std::string digits = strf("%09d", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  const long offset = utcOffset(tt);
  if (offset == 0) return out + "Z";
  const long mins = std::labs(offset) / 60;
  return out + strf("%s%02d:%02d", offset < 0 ? "-" : "+", mins / 60, mins % 60);
}

// Reads n digits at pos into value; false when any is not a digit.
bool fixedDigits(std::string_view s, std::size_t pos, std::size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; i++) {
    if (!isDigit(s[i])) return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// The reverse of formatRfc3339, for any offset and up to nine fraction digits (more
// are cut). Years outside what a nanosecond clock holds are refused.
bool parseRfc3339(std::string_view s, std::chrono::system_clock::time_point& out) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  if (s.size() < 20 || !fixedDigits(s, 0, 4, y) || s[4] != '-' || !fixedDigits(s, 5, 2, mo) || s[7] != '-' ||
      !fixedDigits(s, 8, 2, d) || s[10] != 'T' || !fixedDigits(s, 11, 2, h) || s[13] != ':' ||
      !fixedDigits(s, 14, 2, mi) || s[16] != ':' || !fixedDigits(s, 17, 2, sec)) {
    return false;
  }
  std::size_t pos = 19;
  long long nanos = 0;
  if (s[pos] == '.') {
    const std::size_t start = ++pos;
    long long scale = 100000000;
    for (; pos < s.size() && isDigit(s[pos]); pos++, scale /= 10) nanos += (s[pos] - '0') * scale;
    if (pos == start) return false;
  }
  int offsetMinutes = 0;
  const std::string_view zone = s.substr(pos);
  if (zone != "Z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !fixedDigits(zone, 1, 2, oh) || zone[3] != ':' ||
        !fixedDigits(zone, 4, 2, om) || oh > 23 || om > 59) {
      return false;
    }
    offsetMinutes = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok() || y < 1678 || y > 2261 || h > 23 || mi > 59 || sec > 59) return false;
  out = system_clock::time_point(duration_cast<system_clock::duration>(
      sys_days(date).time_since_epoch() + hours(h) + minutes(mi - offsetMinutes) + seconds(sec) + nanoseconds(nanos)));
  return true;
}

void writeAttempt(const std::filesystem::path& root, const updateAttempt& a) {
  Json doc = Json::object();
  doc["sha256"] = a.Sha;
  doc["count"] = a.Count;
  doc["at"] = formatRfc3339(a.At.wall);
  (void)writeFileAtomic(attemptPath(root), doc.dump(-1, ' ', false, Json::error_handler_t::replace), 0644);
}

// Removes S.new, counts the attempt and gives err: the way out of a failed check of
// the downloaded launcher.
SelfUpdateResult rejectDownload(const std::filesystem::path& self, const std::filesystem::path& root,
                                const std::string& hash, const Clock& clock, Error err) {
  (void)removeFile(newLauncherPath(self));
  recordAttempt(root, hash, clock);
  logf("self-update: %v", err);
  return {false, std::move(err)};
}

struct SwapRecord {
  std::string state, version;
  int pid = 0;
};

SwapRecord readSwapRecord(const std::filesystem::path& root) {
  const FileText f = readFile(swapRecordPath(root), 1024);
  SwapRecord r;
  if (f.err) return r;
  std::istringstream in(f.bytes);
  in >> r.state >> r.version >> r.pid;
  return r;
}

void writeSwapRecord(const std::filesystem::path& root, const std::string& state, const std::string& version,
                     int pid) {
  const std::string line = pid > 0 ? strf("%s %s %d\n", state, version, pid) : strf("%s %s\n", state, version);
  if (Error err = writeFileAtomic(swapRecordPath(root), line, 0644)) logf("self-update: %v", err);
}

// Puts S.old back at S the crash-safe way the swap took (S's own file kept under
// S.failed until it is gone), and records the swap as undone.
Error restorePrevious(const std::filesystem::path& self, const std::filesystem::path& root,
                      const std::string& version) {
  const std::filesystem::path failed = withSuffix(self, ".failed");
  (void)removeFile(failed);
  bool aside = false;
  if (Error err = replaceRunningExecutable(self, oldLauncherPath(self), failed, aside)) return err;
  writeSwapRecord(root, "undone", version, 0);
  // A new launcher that still runs (it hangs) keeps its file busy on Windows; the
  // next swap removes it then.
  (void)removeFile(failed);
  return Error();
}

// S.new takes S's place, S.old keeps the previous launcher, then S starts and must
// mark itself healthy. A failure leaves S a whole launcher: the old one.
SelfUpdateResult swapAndStart(const std::filesystem::path& self, const std::filesystem::path& root,
                              const std::string& version, const std::vector<std::string>& ownArgs) {
  const std::filesystem::path fresh = newLauncherPath(self), old = oldLauncherPath(self);
  // Written before the swap: whatever ends this process from here on, a later start
  // finds the swap unconfirmed. A record left by a failure before the swap names a
  // version that is not at S, and so means nothing.
  writeSwapRecord(root, "pending", version, ownPid());
  if (Error err = flushFile(fresh)) {
    (void)removeFile(fresh);
    return {false, errorf("self-update: cannot place the new launcher: %w", err)};
  }
  (void)removeFile(old);
  bool aside = false;
  if (Error err = replaceRunningExecutable(self, fresh, old, aside)) {
    (void)removeFile(fresh);
    if (aside) return {false, errorf("self-update: cannot move the running launcher aside: %w", err)};
    return {false, errorf("self-update: cannot place the new launcher: %w", err)};
  }
  Error why;
  int started = 0;
  if (Error err = startLauncherProcessFunc(self, ownArgs, self.parent_path(), &started)) {
    why = errorf("self-update: the new launcher did not start: %w", err);
  } else if (!awaitLauncherHealthyFunc(root, version, kHealthyWait, started)) {
    if (started > 0 && !startedProcessRuns(started)) {
      why = errorf("self-update: the new launcher %s ended before it started properly", version);
    } else {
      why = errorf("self-update: the new launcher %s did not start properly within %s", version, kHealthyWait);
      // One that hangs is ended, so that it neither runs on beside the launcher that
      // is back nor keeps its file busy.
      if (started > 0) endStartedProcess(started);
    }
  } else {
    return {true, Error()};
  }
  if (Error err = restorePrevious(self, root, version)) {
    return {false, errorf("%s, and the previous launcher could not be put back: %w", why.message(), err)};
  }
  return {false, errorf("%s: the previous launcher is back", why.message())};
}

}  // namespace

bool newerVersion(std::string_view a, std::string_view b) {
  if (a == b) return false;
  const auto pa = splitDots(a), pb = splitDots(b);
  for (std::size_t i = 0; i < pa.size() || i < pb.size(); i++) {
    const std::string_view x = i < pa.size() ? pa[i] : "", y = i < pb.size() ? pb[i] : "";
    if (x == y) continue;
    BigInt nx, ny;
    if (readBigInt(x, nx) && readBigInt(y, ny)) return compareBigInt(nx, ny) > 0;
    return x > y;  // std::string_view compares bytes as unsigned char
  }
  return false;
}

bool wantsSelfUpdate(const Manifest& m) {
  return !m.Launcher.Version.empty() && !m.Launcher.URL.empty() && newerVersion(m.Launcher.Version, launcherVersion);
}

std::filesystem::path newLauncherPath(const std::filesystem::path& self) { return withSuffix(self, ".new"); }

std::filesystem::path oldLauncherPath(const std::filesystem::path& self) { return withSuffix(self, ".old"); }

std::filesystem::path attemptPath(const std::filesystem::path& root) { return root / "launcher-update.json"; }

updateAttempt readAttempt(const std::filesystem::path& root) {
  const FileText f = readFile(attemptPath(root), 1 << 16);
  JsonValue doc;
  if (f.err || !parseJson(f.bytes, doc) || !doc.is_object()) return {};
  updateAttempt a;
  std::string at, why;
  if (!readString(doc, "sha256", a.Sha, why) || !readInt64(doc, "count", a.Count, why) ||
      !readString(doc, "at", at, why)) {
    return {};
  }
  if (!at.empty()) {  // absent, null or "": the zero time
    std::chrono::system_clock::time_point wall;
    if (!parseRfc3339(at, wall)) return {};
    a.At = Time::fromWall(wall);
  }
  return a;
}

std::int64_t attemptsFor(const std::filesystem::path& root, const std::string& hash, const Clock& clock) {
  const updateAttempt a = readAttempt(root);
  if (a.Sha != hash || clock.now() - a.At > kAttemptWindow) return 0;
  return a.Count;
}

void recordAttempt(const std::filesystem::path& root, const std::string& hash, const Clock& clock) {
  updateAttempt a;
  a.Sha = hash;
  a.Count = attemptsFor(root, hash, clock) + 1;
  a.At = clock.now();
  writeAttempt(root, a);
}

void clearAttempts(const std::filesystem::path& root) { (void)removeFile(attemptPath(root)); }

std::filesystem::path swapRecordPath(const std::filesystem::path& root) { return root / "launcher-swap.txt"; }

bool awaitLauncherHealthy(const std::filesystem::path& root, const std::string& version, Duration limit,
                          int started) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const bool runs = started <= 0 || startedProcessRuns(started);
    const SwapRecord r = readSwapRecord(root);
    if (r.state == "healthy" && r.version == version) return true;
    if (!runs || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void markLauncherHealthy(const std::filesystem::path& root, const std::string& version) {
  const SwapRecord r = readSwapRecord(root);
  if (r.state != "pending" || r.version != version) return;
  writeSwapRecord(root, "healthy", version, ownPid());
  logf("self-update: launcher %s started properly", version);
}

SwapCheck checkLauncherSwap(const std::filesystem::path& self, const std::filesystem::path& root,
                            const std::vector<std::string>& args) {
  const SwapRecord r = readSwapRecord(root);
  if (r.version != launcherVersion) return SwapCheck::Go;
  if (r.state == "undone") {
    // The old launcher gave up on this one while it was still starting.
    logf("self-update: launcher %s was replaced by the previous one while it started: ending", r.version);
    return SwapCheck::End;
  }
  if (r.state != "pending" || self.empty() || (r.pid > 0 && pidAlive(r.pid))) return SwapCheck::Go;
  // Nobody waits for this launcher to confirm itself: the swap never finished.
  std::error_code ec;
  if (!std::filesystem::exists(oldLauncherPath(self), ec)) return SwapCheck::Go;
  if (Error err = restorePrevious(self, root, r.version)) {
    logf("self-update: launcher %s was never confirmed, and the previous one could not be put back: %v", r.version,
         err);
    return SwapCheck::Go;
  }
  logf("self-update: launcher %s was never confirmed: the previous launcher is back and starts", r.version);
  if (Error err = startLauncherProcessFunc(self, args, self.parent_path(), nullptr)) {
    logf("self-update: the previous launcher did not start: %v", err);
  }
  return SwapCheck::End;
}

SelfUpdateResult selfUpdateHooks(const Context& ctx, const std::filesystem::path& self,
                                 const std::filesystem::path& root, const Manifest& m,
                                 const std::vector<std::string>& ownArgs, const ProgressFunc& progress,
                                 const RetryFunc& retry, const WaitFunc& wait, const Clock& clock) {
  if (!wantsSelfUpdate(m)) return {};
  const auto& want = m.Launcher;
  if (want.Sha256.empty()) return {false, errorf("manifest names launcher %s but no sha256", want.Version)};
  // Without its own path the launcher cannot tell where the new file belongs.
  if (self.empty()) return {false, Error::make("self-update: the running launcher's path is unknown")};
  if (const std::int64_t tried = attemptsFor(root, want.Sha256, clock); tried >= kAttemptLimit) {
    return {false, errorf("the update to %s was tried %d times in the last %s and did not stick: running this "
                          "launcher instead. Tell Drevo",
                          want.Version, tried, kAttemptWindow)};
  }

  const std::filesystem::path fresh = newLauncherPath(self);
  logf("self-update: launcher %s from %s", want.Version, want.URL);
  // The manifest gives no size for the launcher: the host's own length bounds it.
  if (Error err = downloadRetry(ctx, want.URL, fresh, want.Sha256, 0, progress, retry, wait)) {
    // A stale S.new from an earlier run goes too; the partial files stay for a resume.
    (void)removeFile(fresh);
    if (err.message().find("sha256 mismatch") != std::string::npos) recordAttempt(root, want.Sha256, clock);
    return {false, err};
  }
  std::error_code ec;
  std::filesystem::permissions(fresh, std::filesystem::perms(0755), std::filesystem::perm_options::replace, ec);

  const ProbeResult probe = probeLauncherVersionFunc(fresh);
  if (probe.err) {
    return rejectDownload(self, root, want.Sha256, clock,
                          errorf("the downloaded launcher did not answer --version (%v): not updating. Tell Drevo",
                                 probe.err));
  }
  if (probe.answer != want.Version) {
    return rejectDownload(self, root, want.Sha256, clock,
                          errorf("the launcher at %s is %s but the manifest says %s: not updating. Tell Drevo",
                                 want.URL, probe.answer, want.Version));
  }

  recordAttempt(root, want.Sha256, clock);
  SelfUpdateResult r = swapAndStart(self, root, want.Version, ownArgs);
  if (r.err) logf("%v", r.err);
  else logf("self-update: launcher %s is in place and started; this one ends", want.Version);
  return r;
}

}  // namespace zorv
