#include "launcher/log.h"

#include <ctime>
#include <mutex>

#include "launcher/base/utf8.h"
#include "launcher/os/appendfile.h"
#include "launcher/os/localtime.h"
#include "launcher/version.h"

namespace zorv {

namespace {

// The open log. mu guards the file and keeps a trim from running between a write
// and the size check after it; each line is still one write to a file opened for
// appending, which keeps lines whole across processes as well. The log is best
// effort: a short or failed write is ignored.
std::mutex mu;
// Guarded by mu; closed when no log is open. Never destroyed, so that a thread that
// logs while the process exits finds it as it was.
AppendFile& logFile = *new AppendFile;

// Keeps the newest part of a log that grew too long: the lines that start in
// its last kLogKeep bytes. Lines another process appends during the trim may be lost.
void trimLocked(std::int64_t size) {
  std::string tail = logFile.readAt(size - kLogKeep, static_cast<std::size_t>(kLogKeep));
  if (tail.empty()) return;
  const std::size_t lineStart = tail.find('\n');
  tail.erase(0, lineStart == std::string::npos ? tail.size() : lineStart + 1);
  if (!logFile.truncate()) return;
  const std::size_t kept = tail.size();
  tail += localStamp(std::chrono::system_clock::now());
  tail += strf(" log trimmed: the older lines went, %d bytes kept\n", kept);
  logFile.append(tail);
}

}  // namespace

std::string localStamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  const std::tm tm = localTime(secs);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

Error openLog(const std::filesystem::path& root, const std::vector<std::string>& args) {
  const std::filesystem::path path = root / "launcher.log";
  AppendFile file;
  if (Error err = file.open(path)) return err;
  // When emptying fails, the log goes on in the large file rather than be lost; the
  // trim of a running launcher shortens it once it grows further.
  if (file.size() > kLogLimit) (void)file.truncate();
  {
    std::lock_guard lock(mu);
    logFile = std::move(file);
  }
  logf("launcher %s (build %s) starting: %v", launcherVersion, buildStamp, args);
  return Error();
}

void closeLog() {
  std::lock_guard lock(mu);
  logFile.close();
}

void logLine(std::string_view message) {
  std::string line = localStamp(std::chrono::system_clock::now());
  line += ' ';
  line += safeText(message, kLogLineMax);
  line += '\n';
  std::lock_guard lock(mu);
  if (!logFile.isOpen()) return;
  logFile.append(line);
  if (const std::int64_t size = logFile.size(); size > kLogLimit + kLogSlack) trimLocked(size);
}

}  // namespace zorv
