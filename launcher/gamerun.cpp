#include "launcher/gamerun.h"

#include <zip.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "launcher/os/files.h"
#include "launcher/base/utf8.h"
#include "launcher/base/format.h"
#include "launcher/lock.h"
#include "launcher/log.h"
#include "launcher/os/home.h"
#include "launcher/os/localtime.h"
#include "launcher/os/regular.h"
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

// One file for the archive: where it lies (base/rel, reached without following a
// link), its name inside, and, once planned, the part of it that is packed.
struct Packed {
  std::string name;  // inside the archive
  std::filesystem::path base, rel;
  bool gameLog = false;  // one of the game's own logs (packed after the records when space runs short)
  std::unique_ptr<RegularFile> file;
  std::int64_t from = 0, len = 0;  // the packed part: the newest len bytes
  std::string note;                // for the README: what the file is
};

struct Skipped {
  std::string name, why;
};

// A name as bytes made into an archive name: UTF-8 names without a backslash or a
// control character stay as they are; in any other, each such byte, each byte that is
// not part of a valid character, and each "%", becomes %XX, so the name still tells
// the bytes and the archive stays valid.
std::string archiveName(std::string_view bytes, bool& escaped) {
  // A backslash is a folder separator to Windows unpackers, which would put the file
  // outside the folder it is unpacked into; a control character breaks listings.
  const auto odd = [](std::string_view s) {
    const auto c = static_cast<unsigned char>(s[0]);
    return !validRuneAt(s) || c == '\\' || c < 0x20 || c == 0x7f;
  };
  escaped = false;
  for (std::string_view s = bytes; !s.empty(); s.remove_prefix(decodeRune(s).size)) {
    if (odd(s)) escaped = true;
  }
  if (!escaped) return std::string(bytes);
  std::string out;
  for (std::string_view s = bytes; !s.empty();) {
    const std::size_t n = decodeRune(s).size;
    if (odd(s) || s[0] == '%') out += strf("%%%02X", static_cast<unsigned char>(s[0]));
    else out += s.substr(0, n);
    s.remove_prefix(n);
  }
  return out;
}

// The game's five newest logs, then the state files of the game and the launcher's
// records, each that exists; what exists but is not taken goes to skipped.
std::vector<Packed> logEntries(const std::filesystem::path& root, const std::filesystem::path& g,
                               std::vector<Skipped>& skipped) {
  std::vector<Packed> entries;
  const auto add = [&](const std::string& name, const std::filesystem::path& base, const std::filesystem::path& rel,
                       bool gameLog, std::string note) {
    auto file = std::make_unique<RegularFile>();
    std::string why;
    switch (file->open(base, rel, why)) {
      case RegularFile::Opened::Missing:
        return;
      case RegularFile::Opened::Refused:
        skipped.push_back({name, why});
        return;
      case RegularFile::Opened::Yes:
        entries.push_back({name, base, rel, gameLog, std::move(file), 0, 0, std::move(note)});
        return;
    }
  };
  const FolderList listed = listFolderNoFollow(g, "logs");
  if (!listed.err.ok() && !listed.err.message().ends_with("no such file or directory")) {
    skipped.push_back({"godot/", listed.err.message()});
  }
  std::vector<const FolderEntry*> logs;
  for (const FolderEntry& e : listed.entries) {
    if (!asciiLower(e.name).ends_with(".log")) continue;
    bool escaped = false;
    if (e.regular) logs.push_back(&e);
    else skipped.push_back({"godot/" + archiveName(e.name, escaped), e.kind});
  }
  std::stable_sort(logs.begin(), logs.end(), [](const FolderEntry* a, const FolderEntry* b) { return a->mod > b->mod; });
  for (std::size_t i = 0; i < logs.size() && i < 5; i++) {
    bool escaped = false;
    const std::string name = "godot/" + archiveName(logs[i]->name, escaped);
    add(name, g, std::filesystem::path("logs") / utf8Path(logs[i]->name), true,
        escaped ? "its name is not UTF-8, or holds a backslash or a control character: those bytes are written as %XX"
                : "");
  }
  for (const char* name : {"last_session.json", "breadcrumbs.log", "settings.cfg"}) {
    add(std::string("godot/") + name, g, name, false, "");
  }
  add("launcher.log", root, "launcher.log", false, "");
  add("last_run.txt", root, "last_run.txt", false, "");
  add("build.json", root, "build.json", false, "the installed build");
  add("settings.json", root, "settings.json", false, "the channel and the player's name");
  add("ptr/build.json", root, std::filesystem::path("ptr") / "build.json", false, "the installed PTR build");
  add("game-stdout.log", root, std::filesystem::path("logs") / "game-stdout.log", false,
      "the game's standard output and error");
  add("ptr/game-stdout.log", root, std::filesystem::path("ptr") / "logs" / "game-stdout.log", false,
      "the PTR game's standard output and error");
  return entries;
}

// Sets each entry's packed part: at most its newest kPackedPerFile bytes, and all
// together at most kPackedTotal, the launcher's records and the state files served
// before the game's logs. An entry left without room is skipped.
void planParts(std::vector<Packed>& entries, std::vector<Skipped>& skipped) {
  std::int64_t room = kPackedTotal;
  for (const bool gameLogs : {false, true}) {
    for (Packed& e : entries) {
      if (e.gameLog != gameLogs) continue;
      e.len = std::min({e.file->size(), kPackedPerFile, room});
      e.from = e.file->size() - e.len;
      room -= e.len;
    }
  }
  std::erase_if(entries, [&](const Packed& e) {
    if (e.len > 0 || e.file->size() == 0) return false;
    skipped.push_back({e.name, "no room left in the archive"});
    return true;
  });
}

// A libzip source over the packed part of an open file: it gives the bytes from
// from up to from + len, fewer when the file has shrunk since.
struct PartSource {
  RegularFile* file;
  std::int64_t from, len, at = 0;
  zip_error_t error;
};

zip_int64_t readPart(void* user, void* data, zip_uint64_t size, zip_source_cmd_t cmd) {
  auto* p = static_cast<PartSource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      p->at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(size), p->len - p->at));
      std::size_t got = 0;
      if (want > 0 && p->file->readAt(p->from + p->at, {static_cast<char*>(data), want}, got)) {
        zip_error_set(&p->error, ZIP_ER_READ, EIO);
        return -1;
      }
      p->at += static_cast<std::int64_t>(got);
      return static_cast<zip_int64_t>(got);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      // The size keeps libzip from preparing for a Zip64 entry.
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = static_cast<zip_uint64_t>(p->len);
      st->valid |= ZIP_STAT_SIZE;
      return sizeof *st;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&p->error, data, size);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&p->error);
      delete p;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&p->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The README: when and by what it was packed, then every file packed (with the part
// taken when it was cut) and every file left out with the reason.
std::string readmeText(const std::vector<Packed>& packed, const std::vector<Skipped>& skipped) {
  std::string text = strf(
      "ZORVANTIS logs, packed %s by launcher %s (build %s).\ngodot/: the game's last %d logs, last_session.json and "
      "breadcrumbs.log. launcher.log, last_run.txt: the launcher's record.\nSend this file to Drevo.\n",
      rfc3339Local(std::chrono::system_clock::now()), launcherVersion, buildStamp, 5);
  text += "\nPacked:\n";
  for (const Packed& e : packed) {
    text += "  " + safeText(e.name, 512);
    if (e.len < e.file->size()) {
      text += strf(" (cut: its newest %d of %d bytes)", e.len, e.file->size());
    } else {
      text += strf(" (%d bytes)", e.len);
    }
    if (!e.note.empty()) text += ": " + e.note;
    text += "\n";
  }
  if (!skipped.empty()) {
    text += "Not packed:\n";
    for (const Skipped& s : skipped) text += "  " + safeText(s.name, 512) + ": " + safeText(s.why, 512) + "\n";
  }
  return text;
}

// Removes what an interrupted collection left in the folder: the .part file and
// libzip's temporary files beside it (the .part name and six more characters).
// A temporary file written in the last minute may belong to a collection of another
// launcher that still runs, and stays.
void removeStaleParts(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = libraryFileName(e.path().filename());
    if (!name.starts_with("send-to-drevo.zip.part")) continue;
    std::error_code fe;
    const auto mod = std::filesystem::last_write_time(e.path(), fe);
    if (fe || now - mod < std::chrono::minutes(1)) continue;
    if (e.is_symlink(fe) || e.is_regular_file(fe)) (void)removeFile(e.path());
  }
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

namespace {

// Keeps the game's output log within its cap until stopped, then once more.
void capGameOutput(std::stop_token stop, std::filesystem::path output) {
  std::mutex m;
  std::condition_variable_any wake;
  std::unique_lock lock(m);
  for (;;) {
    (void)wake.wait_for(lock, stop, kGameOutputCheck, [] { return false; });
    const std::int64_t kept = keepNewest(output, kGameOutputLimit, kGameOutputKeep);
    if (kept >= 0) logf("game output %s cut to its newest %d bytes", output, kept);
    if (stop.stop_requested()) return;
  }
}

}  // namespace

RunFacts waitGame(const GameRun& run, const std::filesystem::path& root) {
  int status = 0;
  bool waited = false;
  {
    std::jthread capper;
    if (!run.Output.empty()) capper = std::jthread(capGameOutput, run.Output);
    waited = waitProcess(run.Pid, status);
  }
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
  std::vector<Skipped> skipped;
  std::vector<Packed> entries = logEntries(root, g, skipped);
  // Files left out alone are no report: the error says where the logs were looked for.
  if (entries.empty()) {
    out.err = errorf("no logs found in %s or %s", g / "logs", root);
    return out;
  }
  planParts(entries, skipped);
  const std::filesystem::path folder = root / "logs", archive = folder / "send-to-drevo.zip";
  const std::filesystem::path part = withSuffix(archive, ".part");
  if ((out.err = makeOwnFolder(folder, 0755))) return out;
  removeStaleParts(folder);
  int code = 0;
  zip_t* z = zip_open(libraryPath(part).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    out.err = Error::make(strf("zip %s: %s", part, zip_error_strerror(&e)));
    zip_error_fini(&e);
    return out;
  }
  // Without ZIP_FL_OVERWRITE: two files whose names come out the same keep the first.
  const auto add = [&](const std::string& name, zip_source_t* src) -> zip_int64_t {
    const zip_int64_t i = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (i < 0) {
      zip_source_free(src);
      return -1;
    }
    // Only the name and the method: the date and time fields are cleared after the close.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 0);
    return i;
  };
  std::vector<Packed> packed;
  for (Packed& e : entries) {
    auto* p = new PartSource{e.file.get(), e.from, e.len};
    zip_error_init(&p->error);
    zip_source_t* src = zip_source_function(z, readPart, p);
    if (!src) {
      zip_error_fini(&p->error);
      delete p;
      out.err = zipError(z, part);
      zip_discard(z);
      (void)removeFile(part);
      return out;
    }
    if (add(e.name, src) < 0) {
      // The source is freed with its PartSource; only a name taken twice gets here.
      skipped.push_back({e.name, "another file has the same name in the archive"});
      continue;
    }
    packed.push_back(std::move(e));
  }
  out.files = static_cast<int>(packed.size());
  const std::string readme = readmeText(packed, skipped);
  if (zip_source_t* src = zip_source_buffer(z, readme.data(), readme.size(), 0)) {
    (void)add("README.txt", src);  // a README that cannot be added is left out
  }
  // The files are read here, as the archive is written.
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
