// The launcher log, launcher.log in the install folder: one line per event, the
// local date and time, a space, the message. Any thread may call logf at any time;
// each line is formatted first and written with one write call to a file opened for
// appending, so lines from different threads never mix. Before openLog (or when it
// failed) logf writes nothing.
//
// Messages often carry text from outside (a build name, a server's answer), so each
// one is made safe before it is written (safeText: controls escaped, at most
// kLogLineMax bytes): no message can add a line of its own or reach a terminal raw.
// Addresses in a message are written with their user-info and the values of their
// query replaced by "***" (hideAddressSecrets), so that a password or a token in a
// manifest address never reaches the log, nor the log bundle a player sends.
// The log never grows far beyond kLogLimit: trimmed to its newest part at start and
// while the launcher runs, never emptied.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/error.h"
#include "launcher/base/format.h"

namespace zorv {

// Above this size the log is trimmed at start. While the launcher runs, a write that
// takes it more than kLogSlack above this size trims it to its newest kLogKeep bytes
// (from a line start). There is no rotation and no backup copy.
inline constexpr long long kLogLimit = 524288;
inline constexpr long long kLogSlack = 65536;
inline constexpr long long kLogKeep = kLogLimit / 2;
// The longest message of one line, in bytes; a longer one is cut and ends in "…".
inline constexpr std::size_t kLogLineMax = 4096;

// Opens root/launcher.log for appending (0644), trims it to its newest kLogKeep bytes
// (from a line start) when it is larger than kLogLimit, and writes the start line
// with the version, the build stamp and args.
// Gives why the file could not be opened ("open PATH: reason"); the launcher then
// runs without a log. Called once by the entry point before other threads start; a
// second call (tests) closes the first file.
Error openLog(const std::filesystem::path& root, const std::vector<std::string>& args);
// Closes the log; later logf calls write nothing. For tests.
void closeLog();

// Writes one log line with the message made safe (see above).
void logLine(std::string_view message);

template <class... A>
void logf(std::string_view fmt, const A&... a) {
  logLine(strf(fmt, a...));
}

// text with every address in it ("scheme://...", up to white space, a quote or an
// angle bracket, without a final ",.;:)]") written with its user-info as "***@" and
// each value of its query as "***" ("?token=***&b=***"; a value without a name
// becomes "***"). Other text is unchanged.
std::string hideAddressSecrets(std::string_view text);

// "2024-05-31 14:03:09" in the local zone.
std::string localStamp(std::chrono::system_clock::time_point t);

}  // namespace zorv
