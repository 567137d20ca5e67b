#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "launcher/os/files.h"
#include "launcher/os/pid.h"

namespace zorv {

namespace {

// A zombie (state Z in /proc/PID/stat) has ended; it only waits to be reaped.
bool isZombie(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the command name, which is in parentheses and may hold spaces.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace

bool pidAlive(int pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == EPERM;
  return !isZombie(pid);
}

int guardFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

void unguardFolder(int handle) {
  if (handle < 0) return;
  ::flock(handle, LOCK_UN);
  ::close(handle);
}

OsLockFile openLockFile(const std::filesystem::path& path) {
  OsLockFile f;
  // A link in the lock file's place would have another file emptied and written: it
  // goes, and the lock file is made anew.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  }
  if (fd < 0) {
    f.err = osError("open", path, errno);
    return f;
  }
  f.handle = fd;
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc == 0) f.locked = true;
  else if (errno != EWOULDBLOCK) f.err = osError("lock", path, errno);
  return f;
}

bool lockFileIsAt(std::intptr_t handle, const std::filesystem::path& path) {
  struct stat open {}, named {};
  return ::fstat(static_cast<int>(handle), &open) == 0 && ::stat(path.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

Error writeLockFile(std::intptr_t handle, const std::filesystem::path& path, std::string_view bytes) {
  const int fd = static_cast<int>(handle);
  if (::ftruncate(fd, 0) != 0) return osError("write", path, errno);
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osError("write", path, errno);
    at += static_cast<std::size_t>(n);
  }
  return Error();
}

void closeLockFile(std::intptr_t handle) {
  if (handle >= 0) ::close(static_cast<int>(handle));
}

}  // namespace zorv
