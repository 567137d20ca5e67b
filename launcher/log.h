// The launcher log, launcher.log in the install folder: one line per event, the
// local date and time, a space, the message. Any thread may call logf at any time;
// each line is formatted first and written with one write call to a file opened for
// appending, so lines from different threads never mix. Before openLog (or when it
// failed) logf writes nothing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/format.h"

namespace zorv {

// Above this size the log is emptied at start; there is no rotation.
inline constexpr long long kLogLimit = 524288;

// Opens root/launcher.log for appending (0644), empties it when it is larger than
// kLogLimit, and writes the start line with the version, the build stamp and args.
// Called once by the entry point before other threads start; a second call (tests)
// closes the first file.
void openLog(const std::filesystem::path& root, const std::vector<std::string>& args);
// Closes the log; later logf calls write nothing. For tests.
void closeLog();

// Writes one log line with the message as given.
void logLine(std::string_view message);

template <class... A>
void logf(std::string_view fmt, const A&... a) {
  logLine(strf(fmt, a...));
}

// "2024-05-31 14:03:09" in the local zone.
std::string localStamp(std::chrono::system_clock::time_point t);

}  // namespace zorv
