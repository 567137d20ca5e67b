// The game's runs: starting the process, waiting for it and judging how it ended,
// the record of the last run (last_run.txt in the root folder), and packing the
// logs for a problem report. startGameProcess and collectLogs may be called from any
// thread; two collections never overlap (the second waits for the first).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "launcher/base/clock.h"
#include "launcher/base/error.h"
#include "launcher/os/process.h"

namespace zorv {

// One game process started by this launcher. Never changed after it is stored.
struct GameRun {
  int Pid = 0;       // the process; exactly one waiter reaps it
  Time Started;      // wall clock at the start
  std::string Build; // the build that was started
  std::filesystem::path Output;  // the game's output log (gameStdoutPath); empty when unknown
};

// While the game runs its output log is kept below kGameOutputLimit: once past it,
// only its newest kGameOutputKeep bytes stay (from a line start), checked every
// kGameOutputCheck and once more when the game has ended.
inline constexpr std::int64_t kGameOutputLimit = std::int64_t{64} << 20;
inline constexpr std::int64_t kGameOutputKeep = kGameOutputLimit / 2;
inline constexpr auto kGameOutputCheck = std::chrono::seconds(2);

// The game's output log: logs/game-stdout.log beside the game folder (the folder is
// made when missing), or game-stdout.log inside the game folder when it cannot be.
std::filesystem::path gameStdoutPath(const std::filesystem::path& gameDir);

// What startGame uses: startProcess with the output into gameStdoutPath(cwd), which is
// opened without following a link (see startProcess). Tests may replace it before use.
extern std::function<StartResult(const std::filesystem::path&, const std::vector<std::string>&,
                                 const std::filesystem::path&)>
    startGameProcess;

// "3 s", "25 min", "2 h 5 min".
std::string humanDuration(Duration d);

struct Verdict {
  bool bad = false;
  std::string sentence;
};
Verdict judgeRun(std::int64_t code, const std::string& signal, Duration duration, const std::string& build);

struct RunFacts {
  std::int64_t code = 0;
  std::string signal;
  Duration duration{0};  // whole seconds
  std::string build;
  Verdict verdict;
};
// Waits for the game to end (keeping run.Output within its cap meanwhile), releases
// the game lock, logs the exit and the verdict, writes last_run.txt and, after a bad
// run, packs the logs.
RunFacts waitGame(const GameRun& run, const std::filesystem::path& root);

// The sentence of the last run when it was a bad one (it asks to tell Drevo), without
// its date and time; "" after a good run or without a record.
std::string readLastRun(const std::filesystem::path& root);

// The game's per-user folder: $APPDATA/Godot/app_userdata/ZORVANTIS, or
// ~/.local/share/godot/app_userdata/ZORVANTIS when APPDATA is unset or empty.
std::filesystem::path godotUserDir();

// Of each file, at most its newest kPackedPerFile bytes are packed, and of all files
// together at most kPackedTotal bytes, so the archive stays below 64 MiB (Deflate
// adds at most a few bytes per 16 KiB to what does not compress) and far below the
// 4 GiB at which a zip would need Zip64 records.
inline constexpr std::int64_t kPackedPerFile = std::int64_t{16} << 20;
inline constexpr std::int64_t kPackedTotal = std::int64_t{63} << 20;

struct Collected {
  std::filesystem::path archive;
  int files = 0;
  Error err;
};
// Packs the game's five newest logs and state files, the launcher's records and the
// game's output logs into root/logs/send-to-drevo.zip (written as .part, then moved),
// with a README.txt that lists every file packed, says which were cut to their newest
// part, and names each file left out with the reason. Only regular files are packed,
// reached without following a link (a link, a named pipe or a device is left out); a
// name that is not UTF-8 is packed with its other bytes written as %XX. What an
// interrupted collection left in root/logs is removed first. "no logs found in %s or
// %s" when there is nothing to pack; nothing is made then. files counts the files
// packed, README.txt not included.
Collected collectLogs(const std::filesystem::path& root, const std::filesystem::path& gameUserDir);

}  // namespace zorv
