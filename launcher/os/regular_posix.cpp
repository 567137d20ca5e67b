// Files that a link must not redirect, on POSIX: each folder is opened with openat
// and O_NOFOLLOW from the one before, the file with O_NOFOLLOW and O_NONBLOCK (a
// named pipe then opens at once instead of waiting for a writer), and fstat decides
// whether it is a regular file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launcher/base/format.h"
#include "launcher/os/files.h"
#include "launcher/os/regular.h"

namespace zorv {

namespace {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string reason(int errnum) {
  std::string r = std::strerror(errnum);
  if (!r.empty()) r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
  return r;
}

enum class Walk { Ok, Missing, Refused };

// Opens base, then each folder of rel without following a link. fd is the last
// folder; why is set when it is not Ok.
Walk walkFolders(const std::filesystem::path& base, const std::filesystem::path& rel, Fd& fd, std::string& why) {
  fd.reset(::open(base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    why = reason(errno);
    return errno == ENOENT ? Walk::Missing : Walk::Refused;
  }
  for (const std::filesystem::path& part : rel) {
    if (part.empty() || part == ".") continue;
    const int next = ::openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int e = errno;
      if (e == ENOENT) return Walk::Missing;
      why = e == ELOOP || e == ENOTDIR ? strf("the folder %s on its way is a link or not a folder", part.string())
                                       : reason(e);
      return Walk::Refused;
    }
    fd.reset(next);
  }
  return Walk::Ok;
}

}  // namespace

FolderList listFolderNoFollow(const std::filesystem::path& base, const std::filesystem::path& rel) {
  FolderList out;
  Fd folder;
  std::string why;
  if (const Walk w = walkFolders(base, rel, folder, why); w != Walk::Ok) {
    out.err = Error::make(strf("list %s: %s", base / rel, w == Walk::Missing ? "no such file or directory" : why));
    return out;
  }
  const int listFd = ::dup(folder.get());
  DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (!dir) {
    out.err = osError("list", base / rel, errno);
    if (listFd >= 0) ::close(listFd);
    return out;
  }
  while (const dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(folder.get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since
    FolderEntry e;
    e.name = name;
    e.regular = S_ISREG(st.st_mode);
    if (!e.regular) e.kind = kindOf(st.st_mode);
    e.mod = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.entries.push_back(std::move(e));
  }
  ::closedir(dir);
  return out;
}

RegularFile::~RegularFile() { close(); }

void RegularFile::close() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

RegularFile::Opened RegularFile::open(const std::filesystem::path& base, const std::filesystem::path& rel,
                                      std::string& why) {
  close();
  path_ = base / rel;
  Fd folder;
  if (const Walk w = walkFolders(base, rel.parent_path(), folder, why); w != Walk::Ok) {
    return w == Walk::Missing ? Opened::Missing : Opened::Refused;
  }
  Fd f(::openat(folder.get(), rel.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (f.get() < 0) {
    const int e = errno;
    if (e == ENOENT) return Opened::Missing;
    struct stat st {};
    // ELOOP is a link; ENXIO a socket, which cannot be opened at all.
    why = ::fstatat(folder.get(), rel.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)
              ? kindOf(st.st_mode)
              : reason(e);
    return Opened::Refused;
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) {
    why = reason(errno);
    return Opened::Refused;
  }
  if (!S_ISREG(st.st_mode)) {
    why = kindOf(st.st_mode);
    return Opened::Refused;
  }
  size_ = static_cast<std::int64_t>(st.st_size);
  handle_ = f.release();
  return Opened::Yes;
}

Error RegularFile::readAt(std::int64_t offset, std::span<char> buf, std::size_t& got) {
  got = 0;
  for (;;) {
    const ssize_t n = ::pread(static_cast<int>(handle_), buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return Error();
    }
    if (errno != EINTR) return osError("read", path_, errno);
  }
}

namespace {

// The output file in its folder, opened for writing without following a link and
// checked to be a regular file with one name. append adds O_APPEND.
int openOutputFile(const std::filesystem::path& path, bool create, bool append, Error& err) {
  Fd folder(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) {
    err = osError("open", path.parent_path(), errno);
    return -1;
  }
  int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create ? O_CREAT : 0);
  flags |= append ? O_WRONLY | O_APPEND : O_RDWR;  // pwrite ignores its offset under O_APPEND
  Fd f(::openat(folder.get(), path.filename().c_str(), flags, 0666));
  if (f.get() < 0) {
    err = osError("open", path, errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) {
    err = osError("stat", path, errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    err = Error::make(strf("open %s: %s", path, S_ISREG(st.st_mode) ? "the file has a second name" : kindOf(st.st_mode)));
    return -1;
  }
  // The game's writes may block like any file's.
  ::fcntl(f.get(), F_SETFL, ::fcntl(f.get(), F_GETFL) & ~O_NONBLOCK);
  return f.release();
}

}  // namespace

std::intptr_t openOutputNoFollow(const std::filesystem::path& path, Error& err) {
  const int fd = openOutputFile(path, true, true, err);
  if (fd < 0) return -1;
  if (::ftruncate(fd, 0) != 0) {
    err = osError("empty", path, errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

void closeOutput(std::intptr_t handle) {
  if (handle != -1) ::close(static_cast<int>(handle));
}

std::int64_t keepNewest(const std::filesystem::path& path, std::int64_t limit, std::int64_t keep) {
  Error err;
  Fd f(openOutputFile(path, false, false, err));
  if (f.get() < 0) return -1;
  struct stat st {};
  if (::fstat(f.get(), &st) != 0 || st.st_size <= limit || keep <= 0) return -1;
  // The kept part starts after the first line feed of the newest keep bytes.
  std::int64_t from = st.st_size - keep;
  std::string buf(1 << 16, '\0');
  for (std::int64_t at = from; at < st.st_size;) {
    const ssize_t n = ::pread(f.get(), buf.data(), buf.size(), static_cast<off_t>(at));
    if (n <= 0) break;
    const void* lf = std::memchr(buf.data(), '\n', static_cast<std::size_t>(n));
    if (lf) {
      from = at + (static_cast<const char*>(lf) - buf.data()) + 1;
      break;
    }
    at += n;
  }
  // Forward copy to the start: the source always lies after the destination.
  std::int64_t written = 0;
  for (;;) {
    const ssize_t n = ::pread(f.get(), buf.data(), buf.size(), static_cast<off_t>(from + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (::pwrite(f.get(), buf.data(), static_cast<std::size_t>(n), static_cast<off_t>(written)) != n) return -1;
    written += n;
  }
  if (::ftruncate(f.get(), static_cast<off_t>(written)) != 0) return -1;
  return written;
}

}  // namespace zorv
