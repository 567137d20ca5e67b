#include "launcher/gamerun.h"

#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>

#include "launcher/os/files.h"
#include "launcher/base/utf8.h"
#include "launcher/base/format.h"
#include "launcher/lock.h"
#include "launcher/log.h"
#include "launcher/os/home.h"
#include "launcher/os/localtime.h"
#include "launcher/version.h"

namespace zorv {

namespace {

// Local time as RFC 3339 with its zone offset, or Z when the offset is zero.
std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  const std::tm tm = localTime(secs);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = utcOffset(secs);
  if (off == 0) return std::string(buf) + "Z";
  const long a = off < 0 ? -off : off;
  return strf("%s%c%02d:%02d", buf, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

std::mutex collecting;  // one collection at a time: they share the .part file

struct Packed {
  std::string name;
  std::filesystem::path path;
};

std::vector<Packed> logEntries(const std::filesystem::path& root, const std::filesystem::path& g) {
  struct Stamped {
    std::filesystem::path path;
    std::filesystem::file_time_type mod;
  };
  std::vector<Stamped> logs;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(g / "logs", ec)) {
    std::error_code fe;
    if (e.is_directory(fe) || !asciiLower(e.path().filename().string()).ends_with(".log")) continue;
    const auto mod = std::filesystem::last_write_time(e.path(), fe);
    if (!fe) logs.push_back({e.path(), mod});
  }
  std::stable_sort(logs.begin(), logs.end(), [](const Stamped& a, const Stamped& b) { return a.mod > b.mod; });
  std::vector<Packed> entries;
  for (std::size_t i = 0; i < logs.size() && i < 5; i++) {
    entries.push_back({"godot/" + logs[i].path.filename().string(), logs[i].path});
  }
  for (const char* name : {"last_session.json", "breadcrumbs.log", "settings.cfg"}) {
    std::error_code fe;
    if (std::filesystem::exists(g / name, fe)) entries.push_back({std::string("godot/") + name, g / name});
  }
  for (const char* name : {"launcher.log", "last_run.txt", "build.json", "settings.json", "ptr/build.json"}) {
    std::error_code fe;
    if (std::filesystem::exists(root / name, fe)) entries.push_back({name, root / name});
  }
  return entries;
}

Error zipError(zip_t* z, const std::filesystem::path& part) {
  return Error::make(strf("zip %s: %s", part, zip_error_strerror(zip_get_error(z))));
}

std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// libzip keeps an entry's time as a time_t and never writes a DOS date before
// 1980-01-01 (a zero date comes out as 1980-11-30), so the date and time fields are
// cleared here once the archive is written: in each central directory record and in
// the local header it points to. The archive has no comment and no Zip64 records.
Error clearEntryTimes(const std::filesystem::path& zip) {
  const Error bad = Error::make(strf("zip %s: cannot clear the entry times", zip));
  std::fstream f(zip, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(0, std::ios::end);
  const std::streamoff size = f.tellg();
  std::string end(22, '\0');
  if (!f || size < 22 || !f.seekg(size - 22).read(end.data(), 22) || le(end, 0, 4) != 0x06054b50) return bad;
  const std::uint32_t count = le(end, 10, 2), cdSize = le(end, 12, 4), cdOffset = le(end, 16, 4);
  std::string cd(cdSize, '\0');
  if (!f.seekg(cdOffset).read(cd.data(), cdSize)) return bad;
  const char zeros[4] = {};
  std::string sig(4, '\0');
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < count; i++) {
    if (at + 46 > cd.size() || le(cd, at, 4) != 0x02014b50) return bad;
    std::fill_n(cd.begin() + static_cast<std::ptrdiff_t>(at) + 12, 4, '\0');
    const std::streamoff local = le(cd, at + 42, 4);
    if (!f.seekg(local).read(sig.data(), 4) || le(sig, 0, 4) != 0x04034b50) return bad;
    if (!f.seekp(local + 10).write(zeros, 4)) return bad;
    at += 46 + le(cd, at + 28, 2) + le(cd, at + 30, 2) + le(cd, at + 32, 2);
  }
  if (!f.seekp(cdOffset).write(cd.data(), cdSize) || !f.flush()) return bad;
  return Error();
}

}  // namespace

std::filesystem::path gameStdoutPath(const std::filesystem::path& gameDir) {
  const std::filesystem::path logs = gameDir.parent_path() / "logs";
  if (makeDirs(logs, 0755)) return gameDir / "game-stdout.log";
  return logs / "game-stdout.log";
}

std::function<StartResult(const std::filesystem::path&, const std::vector<std::string>&, const std::filesystem::path&)>
    startGameProcess = [](const std::filesystem::path& exe, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd) {
      return startProcess(exe, args, cwd, gameStdoutPath(cwd));
    };

std::string humanDuration(Duration d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 60) return strf("%d s", secs);
  if (secs < 3600) return strf("%d min", secs / 60);
  return strf("%d h %d min", secs / 3600, (secs % 3600) / 60);
}

Verdict judgeRun(std::int64_t code, const std::string& signal, Duration duration, const std::string& build) {
  std::string phrase = code >= 0 && code <= 255 ? strf("code %d", code)
                                                : strf("code 0x%08X", static_cast<std::uint32_t>(code));
  if (!signal.empty()) phrase = "signal " + signal;
  const std::string took = humanDuration(duration);
  if (code == 0 && signal.empty()) {
    if (duration >= std::chrono::seconds(20)) {
      return {false, strf("ZORVANTIS closed normally after %s (build %s).", took, build)};
    }
    return {true, strf("ZORVANTIS closed after only %s (%s, build %s). That is too soon to have been a quit. "
                       "The log was saved. Tell Drevo.",
                       took, phrase, build)};
  }
  return {true, strf("ZORVANTIS closed unexpectedly after %s (%s, build %s). The log was saved. Tell Drevo.", took,
                     phrase, build)};
}

RunFacts waitGame(const GameRun& run, const std::filesystem::path& root) {
  int status = 0;
  const bool waited = waitProcess(run.Pid, status);
  const Time end = realClock().now();
  const double secs = std::chrono::duration<double>(end.wall - run.Started.wall).count();
  RunFacts facts;
  facts.duration = std::chrono::seconds(static_cast<long long>(std::round(secs)));
  const ExitDetail detail = exitDetail(status, waited);
  facts.code = detail.code;
  facts.signal = detail.signal;
  facts.build = run.Build;
  releaseGameLock(root);
  facts.verdict = judgeRun(facts.code, facts.signal, facts.duration, facts.build);
  logf("game exit: code %d (0x%08X) signal %q after %s, build %s, started %s", facts.code,
       static_cast<std::uint32_t>(facts.code), facts.signal, facts.duration, facts.build, localStamp(run.Started.wall));
  logf("%s", facts.verdict.sentence);
  (void)writeFileAtomic(root / "last_run.txt", localStamp(end.wall) + "  " + facts.verdict.sentence + "\n", 0644);
  if (facts.verdict.bad) {
    const Collected c = collectLogs(root, godotUserDir());
    if (c.err) logf("collect logs failed: %v", c.err);
    else logf("logs packed: %s (%d files)", c.archive, c.files);
  }
  return facts;
}

std::string readLastRun(const std::filesystem::path& root) {
  const FileText f = readFile(root / "last_run.txt", 64 * 1024);
  if (f.err) return "";
  const std::string_view text = trimAsciiSpace(f.bytes);
  if (text.find("Tell Drevo") == std::string_view::npos) return "";
  // "2024-05-31 14:03:09  sentence": the sentence follows the first two spaces.
  const auto gap = text.find("  ", 1);
  if (gap == std::string_view::npos) return std::string(text);
  return std::string(trimAsciiSpace(text.substr(gap + 2)));
}

std::filesystem::path godotUserDir() {
  if (const std::filesystem::path appdata = envFolder("APPDATA"); !appdata.empty()) {
    return appdata / "Godot" / "app_userdata" / "ZORVANTIS";
  }
  return envFolder("HOME") / ".local" / "share" / "godot" / "app_userdata" / "ZORVANTIS";
}

Collected collectLogs(const std::filesystem::path& root, const std::filesystem::path& g) {
  std::lock_guard lock(collecting);
  Collected out;
  const std::vector<Packed> entries = logEntries(root, g);
  if (entries.empty()) {
    out.err = errorf("no logs found in %s or %s", g / "logs", root);
    return out;
  }
  const std::filesystem::path folder = root / "logs", archive = folder / "send-to-drevo.zip";
  std::filesystem::path part = archive;
  part += ".part";
  if ((out.err = makeDirs(folder, 0755))) return out;
  int code = 0;
  zip_t* z = zip_open(libraryFileName(part).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    out.err = Error::make(strf("zip %s: %s", part, zip_error_strerror(&e)));
    zip_error_fini(&e);
    return out;
  }
  const auto add = [&](const std::string& name, zip_source_t* src) -> bool {
    const zip_int64_t i = zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (i < 0) {
      zip_source_free(src);
      return false;
    }
    // Only the name and the method: the date and time fields are cleared after the close.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 0);
    return true;
  };
  for (const Packed& e : entries) {
    FILE* f = openReadStream(e.path);
    if (!f) continue;  // gone since, or locked: skipped without a word
    zip_source_t* src = zip_source_filep(z, f, 0, -1);
    if (!src) std::fclose(f);
    if (!src || !add(e.name, src)) {
      out.err = zipError(z, part);
      zip_discard(z);
      (void)removeFile(part);
      return out;
    }
    out.files++;
  }
  const std::string readme = strf(
      "ZORVANTIS logs, packed %s by launcher %s (build %s).\ngodot/: the game's last %d logs, last_session.json and "
      "breadcrumbs.log. launcher.log, last_run.txt: the launcher's record.\nSend this file to Drevo.\n",
      rfc3339Local(std::chrono::system_clock::now()), launcherVersion, buildStamp, 5);
  if (zip_source_t* src = zip_source_buffer(z, readme.data(), readme.size(), 0)) {
    if (!add("README.txt", src)) {
      // A README that cannot be added is left out.
    }
  }
  if (zip_close(z) != 0) {
    out.err = zipError(z, part);
    zip_discard(z);
    (void)removeFile(part);
    return out;
  }
  if ((out.err = clearEntryTimes(part))) {
    (void)removeFile(part);
    return out;
  }
  (void)removeFile(archive);
  if ((out.err = renamePath(part, archive))) {
    (void)removeFile(part);
    return out;
  }
  out.archive = archive;
  return out;
}

}  // namespace zorv
