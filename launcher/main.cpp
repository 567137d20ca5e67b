#include "launcher/main.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>

#include "launcher/base/flags.h"
#include "launcher/base/rate.h"
#include "launcher/base/signature.h"
#include "launcher/base/utf8.h"
#include "launcher/delta.h"
#include "launcher/gamerun.h"
#include "launcher/manifest.h"
#include "launcher/selfupdate.h"
#include "launcher/update.h"
#include "launcher/uistate.h"
#include "launcher/lock.h"
#include "launcher/log.h"
#include "launcher/os/console.h"
#include "launcher/os/exenames.h"
#include "launcher/os/files.h"
#include "launcher/os/gamebusy.h"
#include "launcher/os/focus.h"
#include "launcher/os/home.h"
#include "launcher/os/msgbox.h"
#include "launcher/os/proc.h"
#include "launcher/version.h"

namespace zorv {

std::atomic<bool> consoleMode{false};
WindowFace windowFace;

namespace {

// The install folder whose launcher.lock this process holds, once it holds it.
std::mutex heldMu;
std::optional<std::filesystem::path> heldLockDir;

}  // namespace

void releaseHeldLock() {
  std::optional<std::filesystem::path> dir;
  {
    std::lock_guard lock(heldMu);
    dir.swap(heldLockDir);
  }
  if (dir) releaseInstanceLock(*dir);
}

namespace {

// Standard output: what writeConsole and drawBar write goes out in their order.
std::mutex outMu;
bool barOpen = false;  // guarded by outMu: the last drawing of a bar did not end its line

// The version query: answered before anything else, wherever the flag stands.
bool answerVersionQuery(const std::vector<std::string>& args) {
  bool asked = false;
  for (const auto& a : args) asked = asked || a == "--version" || a == "-version";
  if (!asked) return false;
  attachParentConsole();
  std::string out = std::string(launcherVersion) + "\n";
  if (args.size() >= 2 && args[1] == "--marker") {
    out += strf("ZORVANTIS-LAUNCHER-VERSION:%s:END\n", launcherVersion);
  }
  writeConsole(out);
  return true;
}

struct Flags {
  std::string* manifest;
  std::string* dir;
  bool* noRun;
  bool* noSelf;
  bool* check;
  std::string* exe;
  bool* noUI;
  bool* collectLogs;
  bool* verify;
  std::string* channel;
  std::string* maxRate;
};

Flags defineFlags(FlagSet& fs) {
  Flags f;
  f.manifest = fs.text("manifest", builtinManifestURL, "latest.json to follow");
  f.dir = fs.text("dir", "", "install directory (default: %LOCALAPPDATA%\\Zorvantis)");
  f.noRun = fs.boolean("no-run", false, "update only, do not start the game (console mode)");
  f.noSelf = fs.boolean("no-self-update", false, "never replace this launcher");
  f.check = fs.boolean("check", false, "report what would happen and exit");
  f.exe = fs.text("exe", defaultGameExe(), "the game executable inside game/");
  f.noUI = fs.boolean("no-ui", false, "console flow, no window: update, then start the game");
  f.collectLogs = fs.boolean("collect-logs", false,
                             "pack the last game logs + launcher.log into logs/send-to-drevo.zip and exit");
  f.verify = fs.boolean("verify", false, "check the installed game file by file, repair what is damaged, and exit");
  f.channel = fs.text("channel", "",
                      "live or ptr for this run (the window's LIVE | PTR control saves the choice; this flag does not)");
  f.maxRate = fs.text("max-rate", "",
                      "cap the downloads at this many bytes a second for this run: 5M, 512K, 0 for none "
                      "(settings.json \"maxRate\" keeps one)");
  return f;
}

// Step 13: gives true when this launcher may go on (it holds the lock, or the lock
// could not be taken at all), false when another launcher has it.
bool takeInstanceLock(const std::filesystem::path& installDir) {
  const LockResult r = acquireInstanceLock(installDir);
  if (r.err) return true;  // go on without the lock
  if (r.holder == 0) {
    std::lock_guard lock(heldMu);
    heldLockDir = installDir;
    return true;
  }
  logf("another launcher holds %s (pid %d): leaving it to that one", installDir, r.holder);
  if (!consoleMode && focusOtherInstance()) return false;
  const std::string text =
      strf("The ZORVANTIS launcher is already open (pid %d). If the game is running, close it first.", r.holder);
  if (consoleMode) say("%s", text);
  else messageBox("ZORVANTIS", text);
  return false;
}

}  // namespace

std::filesystem::path defaultInstallDir() {
  if (const std::filesystem::path local = envFolder("LOCALAPPDATA"); !local.empty()) return local / "Zorvantis";
  return homeDir() / ".local" / "share" / "zorvantis";
}

Options resolveOptions(const std::string& manifest, bool channelGiven, const std::string& channel,
                       const std::filesystem::path& root) {
  const Settings saved = readSettings(root);
  std::string ch = manifest == builtinManifestURL ? saved.Channel : channelFromManifest(manifest);
  if (channelGiven) ch = channel;
  Options o;
  o.BaseManifest = manifest;
  o.Root = root;
  o.MaxRate = saved.MaxRate;
  if (!saved.MaxRateError.empty()) logf("%s", saved.MaxRateError);
  return o.forChannel(ch);
}

bool sameDir(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto absolute = [](const std::filesystem::path& p) -> std::string {
    std::error_code ec;
    if (p.empty()) return "";
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    if (ec) return "";
    abs = abs.lexically_normal();
    const std::u8string u = abs.u8string();
    std::string s(u.begin(), u.end());
    while (s.size() > 1 && (s.back() == '/' || s.back() == static_cast<char>(std::filesystem::path::preferred_separator))) {
      s.pop_back();
    }
    return s;
  };
  return equalFold(absolute(a), absolute(b));
}

void writeConsole(std::string_view text) {
  std::lock_guard lock(outMu);
  if (barOpen) writeText(stdout, "\n");
  barOpen = false;
  writeText(stdout, text);
}

void drawBar(std::string_view text) {
  std::lock_guard lock(outMu);
  writeText(stdout, text);
  barOpen = !text.ends_with('\n');
}

void sayLine(std::string_view message) {
  // An address may carry a password or a token: the console shows neither.
  const std::string safe = safeText(hideAddressSecrets(message), kLogLineMax);
  writeConsole("  " + safe + "\n");
  logLine(safe);
}

void fail(const Error& err) {
  // An error may quote what a server or a file said, and addresses with secrets.
  const std::string message = safeText(hideAddressSecrets(err.message()), kLogLineMax);
  writeConsole(strf("\n  ERROR: %s\n  Tell Drevo. Press Enter to close.\n", message));
  logf("ERROR: %v", err);
  if (!consoleMode) {
    messageBox("ZORVANTIS", message + "\n\nTell Drevo. The log is launcher.log in the install folder.");
  } else if (stdinIsTerminal()) {
    std::string line;
    std::getline(std::cin, line);
  }
  releaseHeldLock();
  std::fflush(nullptr);
  std::_Exit(1);
}

namespace {

int start(int argc, char** argv) {
  openMissingStandardStreams();
  // A closed pipe on standard output must not end the launcher: console lines are
  // best effort, the log keeps them.
  ignoreBrokenPipe();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (answerVersionQuery(args)) return 0;

  FlagSet fs(argc > 0 ? argv[0] : "zorvantis-launcher");
  const Flags f = defineFlags(fs);
  const FlagSet::Result parsed = fs.parse(args);
  // The usage, a flag's error and the console flows write to the console.
  if (parsed != FlagSet::Result::Ok) attachParentConsole();
  switch (parsed) {
    case FlagSet::Result::Help:
      writeConsole(fs.usage());
      return 0;
    case FlagSet::Result::Error:
      writeText(stderr, fs.error() + "\n" + fs.usage());
      return 2;
    case FlagSet::Result::Ok:
      break;
  }
  absoluteEnvironmentFolders();
  // A request to end from outside ends the launcher at once, wherever it waits (a
  // modal box, a step that does not look at cancellation), with its lock given up:
  // an update cut anywhere is picked up by the next start.
  endOnTerminationRequests([](std::string_view name) {
    logf("ended by %s", name);
    releaseHeldLock();
    std::fflush(nullptr);
  });
  const ChannelResult channel = normChannel(*f.channel);
  if (channel.err) fail(channel.err);
  const std::filesystem::path self = selfExePath();
  // Absolute once, here: the game starts in its own folder, where a relative path
  // would no longer hold.
  const std::filesystem::path installDir = f.dir->empty() ? defaultInstallDir() : absoluteFolder(utf8Path(*f.dir));
  consoleMode = *f.noUI || *f.noRun || *f.check || *f.collectLogs || *f.verify;
  if (consoleMode) attachParentConsole();
  if (Error err = makeDirs(installDir, 0755)) fail(err);
  // The log collection packs the log as the last run left it: before this start
  // writes to it, which might shorten it.
  Collected collected;
  if (*f.collectLogs) collected = collectLogs(installDir, godotUserDir());
  if (Error err = openLog(installDir, args); err && consoleMode) {
    // The console's lines still reach standard output; say once why the log has none.
    writeText(stderr, strf("  the launcher log could not be opened (%s); going on without it\n",
                           safeText(err.message(), kLogLineMax)));
  }

  if (*f.collectLogs) {
    if (collected.err) fail(collected.err);
    say("%d files packed into %s - send that file to Drevo", collected.files, collected.archive);
    return 0;
  }
  // A swap that put this launcher in place and was undone, or never confirmed, ends it
  // here (after putting the previous launcher back and starting it, in the latter case).
  if (!*f.check && checkLauncherSwap(self, installDir, args) == SwapCheck::End) return 0;
  // A launcher started from where it was downloaded moves into the install folder;
  // when the copy or its start fails, this one carries on without a word.
  if (f.dir->empty() && !*f.check && !*f.verify && !self.empty() && !sameDir(self.parent_path(), installDir) &&
      placeLauncher(self, installDir, args)) {
    return 0;
  }

  Options o = resolveOptions(*f.manifest, !f.channel->empty(), channel.channel, installDir);
  o.ExeName = *f.exe;
  o.NoSelf = *f.noSelf;
  if (!f.maxRate->empty()) {
    std::int64_t rate = 0;
    if (!parseRate(*f.maxRate, rate)) {
      fail(errorf("--max-rate is a number of bytes a second with K, M or G (5M, 512K, 0 for no cap), not %q",
                  *f.maxRate));
    }
    o.MaxRate = rate;
  }
  if (o.MaxRate > 0 && o.MaxRate < kMinRateCap) {
    logf("a cap of %d bytes a second is below the lowest the launcher keeps to: %d it is", o.MaxRate, kMinRateCap);
    o.MaxRate = kMinRateCap;
  }
  downloadBucket().setRate(o.MaxRate);
  if (o.MaxRate > 0) logf("downloads capped at %d bytes a second", o.MaxRate);
  o.Self = self;
  o.SelfArgs = args;
  // The build checks the keys' form; a list that still does not read refuses every
  // manifest rather than taking unsigned ones.
  const PublicKeysResult keys = parsePublicKeys(trustedPublicKeys);
  if (keys.err) fail(errorf("this launcher's trusted keys do not read: %w", keys.err));
  o.Keys = keys.keys;
  logf("channel %s, manifest %s, game dir %s", o.Channel, o.ManifestURL, o.Dir);

  // In the console a launcher that cannot go on has failed; the window's start that
  // raised the open one has done its job.
  if (!*f.check && !takeInstanceLock(installDir)) return consoleMode ? 1 : 0;
  // Holding the lock, a launcher just swapped in has started properly.
  if (!*f.check) markLauncherHealthy(installDir, launcherVersion);

  if (*f.check) return checkReport(o);
  if (*f.verify) return verifyReport(o);
  if (!*f.noUI && !*f.noRun) {
    if (!windowFace) {
      fail(Error::make("this launcher was built without its window: start it with --no-ui "
                       "(or --no-run to update only)"));
    }
    windowFace(fs.rest(), o);
  }
  if (Error err = runConsoleOpts(fs.rest(), *f.noRun, o)) fail(err);
  return 0;
}

}  // namespace

int verifyReport(const Options& o) {
  const std::filesystem::path exe = o.Dir / "game" / utf8Path(o.ExeName);
  if (gameBusy(exe)) fail(Error::make("ZORVANTIS is still running. Close the game, then start the launcher again"));
  recoverGame(o.Dir, o.ExeName);
  // A line as each repair begins and ends, so that a slow line does not look hung.
  int said = -1;
  const RepairingFunc repairing = [&said](int files, int ofFiles, std::int64_t fetched) {
    if (files == said) return;
    said = files;
    if (files < ofFiles) say("repairing %d of %d files (%s downloaded so far)", files + 1, ofFiles, roughSize(fetched));
  };
  const VerifyReport r = verifyGame(Context::background(), o.Dir, o.ExeName, 0, o.ManifestURL, {}, repairing);
  if (!r.checked) {
    say("cannot verify the game: %s", r.err.message());
    return 1;
  }
  for (const std::string& p : r.extra) say("not part of the build, left alone: %s", p);
  for (const std::string& p : r.inTheWay) say("a folder where the build has a file, removed with what it held: %s", p);
  for (const std::string& p : r.broken) say("missing or damaged: %s", p);
  std::string line = r.repaired == 0 && r.unrepaired == 0
                         ? strf("checked %d files (%s): all intact", r.files, roughSize(r.bytes))
                         : strf("checked %d files (%s): %d repaired, %s downloaded", r.files, roughSize(r.bytes),
                                r.repaired, roughSize(r.downloaded));
  if (r.unrepaired > 0) line += strf(", %d could not be repaired (%s)", r.unrepaired, r.err.message());
  say("%s", line);
  logf("verify: %s", line);
  return r.unrepaired > 0 ? 1 : 0;
}

int checkReport(const Options& o) {
  const std::filesystem::path exe = o.Dir / "game" / utf8Path(o.ExeName);
  const std::optional<Installed> installed = readInstalled(o.Dir);
  const ManifestResult r = fetchTrustedManifest(Context::background(), o.ManifestURL, o.Channel, o.Keys, o.Dir,
                                                std::chrono::system_clock::now());
  if (r.err && manifestRefused(r.err)) fail(errorf("the download host's manifest was refused: %w", r.err));
  if (r.err) fail(errorf("cannot reach the download host: %w", r.err));
  const Manifest& m = r.manifest;
  say("channel %s: %s", o.Channel, o.ManifestURL);
  say("manifest: build %s, launcher %s   installed: %s, this launcher %s", m.Build, m.Launcher.Version,
      installed ? installed->Build : std::string("nothing"), launcherVersion);
  say("game update needed: %v   launcher update: %v", needsUpdate(installed, m, exe), wantsSelfUpdate(m));
  if (!m.Server.Address.empty()) say("the game would join %s:%d (manifest server)", m.Server.Address, m.Server.Port);
  return 0;
}

int launcherMain(int argc, char** argv) {
  const int status = start(argc, argv);
  releaseHeldLock();
  return status;
}

}  // namespace zorv
