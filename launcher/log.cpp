#include "launcher/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "launcher/base/utf8.h"
#include "launcher/os/files.h"
#include "launcher/version.h"

namespace zorv {

namespace {

// The open log. mu guards the descriptor and keeps a trim from running between a
// write and the size check after it; each line is still one write to a file opened
// for appending, which keeps lines whole across processes as well.
std::mutex mu;
int logFd = -1;  // guarded by mu; -1 when no log is open

void writeAll(int fd, std::string_view bytes) {
  // A short or failed write is ignored, as the log is best effort.
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  (void)n;
}

// Keeps the newest part of a log that grew too long: the lines that start in
// its last kLogKeep bytes. Lines another process appends during the trim may be lost.
void trimLocked(int fd, long long size) {
  std::string tail(static_cast<std::size_t>(kLogKeep), '\0');
  const ssize_t got = ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(size - kLogKeep));
  if (got <= 0) return;
  tail.resize(static_cast<std::size_t>(got));
  const std::size_t lineStart = tail.find('\n');
  tail.erase(0, lineStart == std::string::npos ? tail.size() : lineStart + 1);
  if (::ftruncate(fd, 0) != 0) return;
  const std::size_t kept = tail.size();
  tail += localStamp(std::chrono::system_clock::now());
  tail += strf(" log trimmed: the older lines went, %d bytes kept\n", kept);
  writeAll(fd, tail);
}

}  // namespace

std::string localStamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

Error openLog(const std::filesystem::path& root, const std::vector<std::string>& args) {
  const std::filesystem::path path = root / "launcher.log";
  // Read as well as written: the trim reads the newest part back.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return osError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > kLogLimit) {
    if (::ftruncate(fd, 0) != 0) {
      // Keep appending to the large file rather than lose the log; the trim of a
      // running launcher shortens it once it grows further.
    }
  }
  {
    std::lock_guard lock(mu);
    if (logFd >= 0) ::close(logFd);
    logFd = fd;
  }
  logf("launcher %s (build %s) starting: %v", launcherVersion, buildStamp, args);
  return Error();
}

void closeLog() {
  std::lock_guard lock(mu);
  if (logFd >= 0) ::close(logFd);
  logFd = -1;
}

void logLine(std::string_view message) {
  std::string line = localStamp(std::chrono::system_clock::now());
  line += ' ';
  line += safeText(message, kLogLineMax);
  line += '\n';
  std::lock_guard lock(mu);
  if (logFd < 0) return;
  writeAll(logFd, line);
  struct stat st {};
  if (::fstat(logFd, &st) == 0 && st.st_size > kLogLimit + kLogSlack) trimLocked(logFd, st.st_size);
}

}  // namespace zorv
