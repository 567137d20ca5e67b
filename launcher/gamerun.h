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
};

// The game's output log: logs/game-stdout.log beside the game folder (the folder is
// made when missing), or game-stdout.log inside the game folder when it cannot be.
std::filesystem::path gameStdoutPath(const std::filesystem::path& gameDir);

// What startGame uses: startProcess with the output into gameStdoutPath(cwd). Tests
// may replace it before use.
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
// Waits for the game to end, releases the game lock, logs the exit and the verdict,
// writes last_run.txt and, after a bad run, packs the logs.
RunFacts waitGame(const GameRun& run, const std::filesystem::path& root);

// The sentence of the last run when it was a bad one (it asks to tell Drevo), without
// its date and time; "" after a good run or without a record.
std::string readLastRun(const std::filesystem::path& root);

// The game's per-user folder: $APPDATA/Godot/app_userdata/ZORVANTIS, or
// ~/.local/share/godot/app_userdata/ZORVANTIS when APPDATA is unset or empty.
std::filesystem::path godotUserDir();

struct Collected {
  std::filesystem::path archive;
  int files = 0;
  Error err;
};
// Packs the game's five newest logs and state files and the launcher's records into
// root/logs/send-to-drevo.zip (written as .part, then moved). "no logs found in %s or
// %s" when there is nothing to pack; nothing is made then.
Collected collectLogs(const std::filesystem::path& root, const std::filesystem::path& gameUserDir);

}  // namespace zorv
