/*
 * Implements the append file over one POSIX descriptor held in handle_, with -1 meaning closed.
 * O_APPEND makes the system place each write at the current end, while readAt uses pread with its
 * own offset, so reading back does not disturb appending.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "launcher/os/appendfile.h"
#include "launcher/os/files.h"

namespace zorv {

namespace {

int fd(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed before it is replaced, or it would leak; clearing o's
    // keeps its destructor from closing the one moved here.
    close();
    handle_ = o.handle_;
    o.handle_ = -1;
  }
  return *this;
}

Error AppendFile::open(const std::filesystem::path& path) {
  close();
  // A link in the file's place would send the lines elsewhere: it goes, and the file
  // is made anew.
  int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  // O_NOFOLLOW reports a link as ELOOP. unlink removes the link, not its target, and the second
  // open still refuses a link put there in between.
  if (f < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0) {
    f = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  }
  if (f < 0) return osError("open", path, errno);
  handle_ = f;
  return Error();
}

void AppendFile::close() {
  if (handle_ != -1) ::close(fd(handle_));
  handle_ = -1;
}

void AppendFile::append(std::string_view bytes) {
  const ssize_t n = ::write(fd(handle_), bytes.data(), bytes.size());
  (void)n;
}

std::int64_t AppendFile::size() const {
  struct stat st {};
  if (::fstat(fd(handle_), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

std::string AppendFile::readAt(std::int64_t offset, std::size_t n) const {
  std::string buf(n, '\0');
  const ssize_t got = ::pread(fd(handle_), buf.data(), buf.size(), static_cast<off_t>(offset));
  buf.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return buf;
}

// No seek is needed afterwards: with O_APPEND the next write starts at offset 0.
bool AppendFile::truncate() { return ::ftruncate(fd(handle_), 0) == 0; }

}  // namespace zorv
