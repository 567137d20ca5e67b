// The entry point and its helpers: the version query, the flags, the install
// folder, resolving the run options, the instance lock, and the two ways of telling
// the player something without the window (say, fail). launcherMain runs on the main
// thread; say and fail may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/error.h"
#include "launcher/base/format.h"
#include "launcher/channel.h"

namespace zorv {

// True when the launcher runs without its window (--no-ui, --no-run, --check or
// --collect-logs). Written once at start-up, before other threads exist.
extern std::atomic<bool> consoleMode;

// The launcher's whole life; gives the process's exit status.
int launcherMain(int argc, char** argv);

// The window face: shows the window with the game's arguments and the run options,
// and ends the process itself (it never returns). Set by the program's entry before
// launcherMain; a program without it refuses to start without --no-ui or --no-run.
using WindowFace = void (*)(const std::vector<std::string>& gameArgs, const Options& o);
extern WindowFace windowFace;

// Gives up the instance lock when this process holds it; harmless otherwise.
void releaseHeldLock();

// $LOCALAPPDATA/Zorvantis when LOCALAPPDATA is set and not empty, else
// ~/.local/share/zorvantis (relative when the home folder is unknown).
std::filesystem::path defaultInstallDir();

// Resolves the channel (the saved one only for the built-in manifest, else from
// the address; a given channel wins) and the addresses and folders that follow.
Options resolveOptions(const std::string& manifest, bool channelGiven, const std::string& channel,
                       const std::filesystem::path& root);

// Whether two paths name the same folder: both made absolute (a path that cannot be
// counts as ""), compared without regard to letter case.
bool sameDir(const std::filesystem::path& a, const std::filesystem::path& b);

// Standard output of the console, shared by its lines and its bar. writeConsole first
// ends a bar line that is still open (a line feed), so that no text lands behind a
// bar, then writes the text; drawBar writes one drawing of the bar, which leaves its
// line open unless it ends in a line feed. Any thread; write errors are ignored.
void writeConsole(std::string_view text);
void drawBar(std::string_view text);

// Writes "  " and the message to standard output, and the message to the log. The
// message is made safe first (safeText, at most kLogLineMax bytes), as it may carry
// text from outside.
void sayLine(std::string_view message);
template <class... A>
void say(std::string_view fmt, const A&... a) {
  sayLine(strf(fmt, a...));
}

// The console face: banner, the update flow with stage lines and bars, the final
// note, then (unless noRun) the game, waited for and judged. An error goes to fail.
Error runConsoleOpts(const std::vector<std::string>& gameArgs, bool noRun, const Options& o);
// Draws one bar line for (done, total) bytes, labelled (8 characters), with figures
// (transferFigures: speed, time left, cap) after the counter. A drawing narrower than
// the one before it is padded with spaces, so that nothing of that one stays on screen.
class ProgressBar {
 public:
  explicit ProgressBar(std::string label) : label_(std::move(label)) {}
  void operator()(std::int64_t done, std::int64_t total, std::string_view figures = "");

 private:
  std::string label_;
  std::size_t width_ = 0;  // the columns of the last drawing
};
ProgressBar progressBar(const std::string& label);

// The --check report: what the next start would do. Gives the exit status.
int checkReport(const Options& o);
// --verify: checks the installed game against its build's index, repairs what is
// missing or damaged, lists files the build does not have, and prints a summary
// line. Gives 0 when the game is intact or repaired, 1 otherwise (also without an
// index, and while the game runs).
int verifyReport(const Options& o);

// Copies the running launcher into the install folder, puts a desktop entry for it
// and starts it with the same arguments. True when the copy was started; a desktop
// entry that could not be made is only logged.
bool placeLauncher(const std::filesystem::path& self, const std::filesystem::path& installDir,
                   const std::vector<std::string>& args);

// Reports a fatal error (standard output, the log, and in window mode the message
// box; in console mode it waits for Enter when standard input is a terminal),
// releases the instance lock when this launcher holds it, and ends with status 1.
[[noreturn]] void fail(const Error& err);

}  // namespace zorv
