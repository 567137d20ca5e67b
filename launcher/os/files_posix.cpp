/*
 * Carries out file work through Linux system calls and turns their errno values into Errors by way
 * of osError. Writes pass through writeAll and the checked reads through openRegular, so short
 * writes, interruptions and files of the wrong type are handled in one place each. The successful
 * steps that matter for what reaches the disk are reported to fileTrace after they happen. An
 * atomic write runs in a fixed order: temporary file, fsync, close, rename, a one-time sweep of
 * the folder, folder flush. The shared state is that hook, the counter for temporary names and the
 * set of folders already swept.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "launcher/base/format.h"
#include "launcher/os/files.h"
#include "launcher/os/pid.h"

namespace zorv {

// Called on the thread that does the file work, with no lock held here, so a hook used with
// several threads must do its own locking.
std::function<void(FileOp, const std::filesystem::path&, const std::filesystem::path&)> fileTrace;

namespace {
// osError ends its text with this and isNotExist looks for it there, so the two must share one
// constant; strerror's wording may change with the locale.
const char kNotExistText[] = "no such file or directory";

// Callers report a step only once its system call has succeeded, so a failed rename or flush never
// shows up in the record.
void trace(FileOp op, const std::filesystem::path& path, const std::filesystem::path& to = {}) {
  if (fileTrace) fileTrace(op, path, to);
}

// fsync of whatever path names, opened read-only (a folder as a folder).
Error syncPath(const std::filesystem::path& path, bool folder, bool wholeFileSystem) {
  // The parent of a bare name such as "a.json" is an empty path, which open would refuse; "."
  // names the same folder. Reading rights are enough, as fsync and syncfs need no writable
  // descriptor.
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return osError("open", path, errno);
  const int rc = wholeFileSystem ? ::syncfs(fd) : ::fsync(fd);
  // Kept before close, which may overwrite errno.
  const int e = errno;
  ::close(fd);
  if (rc != 0) return osError("flush", path, e);
  return Error();
}
}  // namespace

Error flushFile(const std::filesystem::path& path) {
  if (Error err = syncPath(path, false, false)) return err;
  trace(FileOp::FlushFile, path);
  return Error();
}

Error flushFolder(const std::filesystem::path& path) {
  if (Error err = syncPath(path, true, false)) return err;
  trace(FileOp::FlushFolder, path);
  return Error();
}

// syncfs covers the whole file system whichever descriptor it is given, so path may be a file or a
// folder and O_DIRECTORY is not asked for.
Error flushFileSystem(const std::filesystem::path& path) {
  if (Error err = syncPath(path, false, true)) return err;
  trace(FileOp::FlushAll, path);
  return Error();
}

namespace {
// The kinds that tell a caller the fault lies with this machine's disk, not with
// whatever fed the write: trying again without the player's help is useless.
ErrKind kindOf(int errnum) {
  switch (errnum) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ErrKind::DiskFull;
    case EACCES:
    case EPERM:
      return ErrKind::NoPermission;
    case EROFS:
      return ErrKind::ReadOnly;
    default:
      return ErrKind::Other;
  }
}
}  // namespace

Error osError(std::string_view op, const std::filesystem::path& path, int errnum) {
  std::string reason = errnum == ENOENT ? kNotExistText : std::strerror(errnum);
  // Lowers the first letter only when a second capital does not follow: "Permission denied"
  // becomes "permission denied", while a reason that opens with an acronym keeps its case. In
  // ASCII a small letter is its capital plus 32, so 'P' (80) gives 'p' (112).
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] + 32);
  }
  return Error::make(strf("%s %s: %s", op, path, reason), kindOf(errnum));
}

// Walks from err down its causes, so an error wrapped with more context is still recognised. Only
// the end of each message is compared, because osError puts the operation and the path before the
// reason.
bool isNotExist(const Error& err) {
  for (const Error* e = &err; *e; e = &e->cause()) {
    const std::string& m = e->message();
    // sizeof counts the closing NUL, hence the minus 1: the 26 bytes of the array hold 25
    // characters of text.
    if (m.size() >= sizeof kNotExistText - 1 &&
        m.compare(m.size() - (sizeof kNotExistText - 1), std::string::npos, kNotExistText) == 0) {
      return true;
    }
  }
  return false;
}

namespace {

// Writes all of bytes, retrying short writes and interruptions.
int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The writer's process id in a temporary name "NAME.tmp-PID-N", or 0.
int tempWriter(std::string_view name) {
  // The last ".tmp-" counts, since the target's own name may contain one. For "a.json.tmp-4242-7"
  // the rest is "4242-7", the dash is at 4 and the result is 4242. "a.json.tmp-42x-7" gives 0,
  // because from_chars stops at the x before the dash. Anything but an exact match must give 0, as
  // removeStaleTemps deletes what is matched.
  const auto at = name.rfind(".tmp-");
  if (at == std::string_view::npos) return 0;
  const std::string_view rest = name.substr(at + 5);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return 0;
  int pid = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
  if (ec != std::errc() || end != rest.data() + dash || pid <= 0) return 0;
  for (const char c : rest.substr(dash + 1)) {
    if (c < '0' || c > '9') return 0;
  }
  return pid;
}

// Removes the temporary files in folder that a writer killed before its rename left
// behind: those whose writer no longer runs.
void removeStaleTemps(const std::filesystem::path& folder) {
  DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!d) return;
  const int self = static_cast<int>(::getpid());
  while (const dirent* e = ::readdir(d)) {
    const int pid = tempWriter(e->d_name);
    // Files with this process's own id are skipped because another thread may be between its
    // create and its rename. If a dead writer's id has since gone to another process, the file
    // stays until a later sweep.
    if (pid > 0 && pid != self && !pidAlive(pid) && ::unlinkat(::dirfd(d), e->d_name, 0) == 0) {
      trace(FileOp::Remove, folder / e->d_name);
    }
  }
  ::closedir(d);
}

// Sweeps folder for stale temporary files the first time this process writes into
// it: listing a folder of many thousand chunks at every write would cost the square
// of their number, and a writer that dies later leaves its files for the next start.
void sweepOnce(const std::filesystem::path& folder) {
  static std::mutex mu;
  static std::set<std::filesystem::path> swept;  // guarded by mu
  {
    // The lock covers only the set, so a slow listing of one folder does not hold up writers in
    // others. Folders are compared as spelled: "a" and "./a" are swept once each, which costs time
    // but does no harm.
    std::lock_guard lock(mu);
    if (!swept.insert(folder).second) return;
  }
  removeStaleTemps(folder);
}

// Opens path for reading only when it is a regular file: O_NONBLOCK keeps the open
// of a named pipe from waiting for a writer, and fstat then refuses whatever is not
// a regular file. Gives the descriptor, or -1 with errno set.
int openRegular(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A folder can be opened for reading, so it gets this far and is told apart here. If fstat
    // itself failed, st is still zeroed and the result is EINVAL.
    const int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    // Set after close, which could replace it; callers build their message from errno.
    errno = e;
    return -1;
  }
  // Reads of a regular file never wait on O_NONBLOCK's account; cleared all the same.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Error writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path tmp = path;
  // The process id keeps two processes apart and the counter two threads: process 4242 writes
  // a.json first through "a.json.tmp-4242-0". tempWriter parses this form, so the two must change
  // together.
  tmp += strf(".tmp-%d-%d", static_cast<int>(::getpid()), counter.fetch_add(1));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return osError("open", tmp, errno);
  trace(FileOp::Write, tmp);
  int werr = writeAll(fd, bytes);
  // The flush must come before the rename, or a power cut could leave the new name on a file whose
  // bytes never reached the disk.
  if (werr == 0 && ::fsync(fd) != 0) werr = errno;
  // A file system may report a failed write only at close, so its result counts too. When both
  // fail, the write's error is the one returned.
  const int cerr = ::close(fd) != 0 ? errno : 0;
  if (werr != 0 || cerr != 0) {
    ::unlink(tmp.c_str());
    return osError(werr != 0 ? "write" : "close", tmp, werr != 0 ? werr : cerr);
  }
  trace(FileOp::FlushFile, tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int rerr = errno;
    ::unlink(tmp.c_str());
    return osError("rename", path, rerr);
  }
  trace(FileOp::Rename, tmp, path);
  // Done after the rename, so this call's own temporary file is already gone and a slow sweep
  // cannot delay the new content.
  sweepOnce(path.parent_path());
  // The new file is in place: a folder that cannot be flushed does not undo that.
  (void)flushFolder(path.parent_path());
  return Error();
}

CreateResult createExclusive(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  CreateResult r;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    // O_EXCL makes the check and the create one step, so of several processes racing for path just
    // one creates it. A symbolic link at path also counts as existing, even when it leads nowhere.
    if (errno == EEXIST) r.exists = true;
    else r.err = osError("open", path, errno);
    return r;
  }
  const int werr = writeAll(fd, bytes);
  const int cerr = ::close(fd) != 0 ? errno : 0;
  if (werr != 0 || cerr != 0) {
    ::unlink(path.c_str());
    r.err = osError(werr != 0 ? "write" : "close", path, werr != 0 ? werr : cerr);
  }
  return r;
}

// Takes "a/b/c" with only "a" present like this: the walk up tries lengths 5, 3 and 1 and stops at
// "a", then the way down makes "a/b" and "a/b/c". The buffer is edited in place, so each cut
// character is put back before the next step.
Error makeDirs(const std::filesystem::path& path, unsigned mode) {
  // One copy of the path, cut short in place with a NUL to name each parent.
  std::string p = path.native();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st {};
  const auto statPrefix = [&p, &st](std::size_t end) {
    const char kept = p[end];
    p[end] = '\0';
    const int rc = ::stat(p.c_str(), &st);
    p[end] = kept;
    return rc == 0;
  };
  // Walk up to the nearest folder that exists; end is the length of its name (0
  // when no part of a relative path exists).
  std::size_t end = p.size();
  // statPrefix leaves its result in st, which the folder check after the loop reads. The break at
  // "/" leaves without a stat, so that check passes over the root.
  while (end > 0 && !statPrefix(end)) {
    std::size_t slash = p.rfind('/', end - 1);
    if (slash == std::string::npos) {
      end = 0;
      break;
    }
    while (slash > 0 && p[slash - 1] == '/') slash--;
    end = slash == 0 ? 1 : slash;  // "/" itself
    if (end == 1 && p[0] == '/') break;
  }
  // What exists at this point may be a file; reporting ENOTDIR here names the part of the path
  // that is in the way.
  if (end > 0 && (end > 1 || p[0] != '/') && !S_ISDIR(st.st_mode)) {
    return osError("mkdir", p.substr(0, end), ENOTDIR);
  }
  if (end == p.size()) {
    return p.empty() ? osError("mkdir", path, ENOENT) : Error();
  }
  // Then make each missing folder on the way down.
  for (std::size_t i = end + 1; i <= p.size(); i++) {
    // Stops at the end of each name only: a slash that follows another slash is skipped, so "a//b"
    // does not make "a" twice.
    if (i < p.size() && (p[i] != '/' || p[i - 1] == '/')) continue;
    const char kept = p[i];
    p[i] = '\0';
    const int rc = ::mkdir(p.c_str(), static_cast<mode_t>(mode));
    const int e = errno;
    // Another process may have made it meanwhile; "." and ".." exist already.
    const bool ok = rc == 0 || (e == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    p[i] = kept;
    if (!ok) return osError("mkdir", p.substr(0, i), e);
  }
  return Error();
}

FreeSpace freeSpace(const std::filesystem::path& path) {
  FreeSpace out;
  std::filesystem::path at = path;
  struct statvfs vfs {};
  while (::statvfs(at.c_str(), &vfs) != 0) {
    const int e = errno;
    const std::filesystem::path up = at.parent_path();
    // Only a missing name moves the search up; another error, such as a refused access, is
    // returned at once. The test on up ends the loop at the root, whose parent is itself.
    if (e != ENOENT || up.empty() || up == at) {
      out.err = osError("statvfs", at, e);
      return out;
    }
    at = up;
  }
  // f_bavail leaves out the blocks reserved for root and is counted in units of f_frsize: 1000
  // blocks of 4096 bytes give 4096000. The cast comes first so that the product is 64 bits wide.
  out.bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  return out;
}

bool executeBitsMatch(const std::filesystem::path& path, bool wanted) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // When execution is wanted the owner's bit is enough; when it is not, all three must be clear.
  // With wanted false, 0644 matches but 0645 does not, as others may still execute it.
  return ((st.st_mode & S_IXUSR) != 0) == wanted && (wanted || (st.st_mode & 0111) == 0);
}

Error setExecuteBits(const std::filesystem::path& path, bool on) {
  if (on) return addExecuteBits(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return osError("chmod", path, errno);
  if (!S_ISREG(st.st_mode)) return osError("chmod", path, EINVAL);
  // Drops the three execute bits and keeps the rest, so 0755 becomes 0644.
  if (::chmod(path.c_str(), st.st_mode & 07666) != 0) return osError("chmod", path, errno);
  return Error();
}

Error makeOwnFolder(const std::filesystem::path& path, unsigned mode) {
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link to a folder is removed too, where stat would
  // have accepted it. Should lstat fail, makeDirs meets the same trouble and reports it.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return osError("remove", path, errno);
  }
  return makeDirs(path, mode);
}

bool isRegularFile(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Error addExecuteBits(const std::filesystem::path& path) {
  struct stat st {};
  // chmod follows symbolic links, so a link is refused first rather than changing the file it
  // leads to.
  if (::lstat(path.c_str(), &st) != 0) return osError("chmod", path, errno);
  if (!S_ISREG(st.st_mode)) return osError("chmod", path, EINVAL);
  mode_t mode = st.st_mode & 07777;
  mode |= S_IXUSR;
  // Read bits are copied to execute bits class by class: 0640 becomes 0750, and others, who cannot
  // read the file, gain nothing.
  if (mode & S_IRGRP) mode |= S_IXGRP;
  if (mode & S_IROTH) mode |= S_IXOTH;
  if (::chmod(path.c_str(), mode) != 0) return osError("chmod", path, errno);
  return Error();
}

std::filesystem::path utf8Path(std::string_view text) { return std::filesystem::path(text); }

std::string libraryPath(const std::filesystem::path& path) { return libraryFileName(path); }

std::filesystem::path withSuffix(const std::filesystem::path& p, std::string_view suffix) {
  std::filesystem::path out = p;
  out += suffix;
  return out;
}

Error renamePath(const std::filesystem::path& from, const std::filesystem::path& to) {
  // osError takes a single path, so both names are joined into one to appear in the message.
  if (::rename(from.c_str(), to.c_str()) != 0) return osError("rename", strf("%s %s", from, to), errno);
  trace(FileOp::Rename, from, to);
  return Error();
}

Error linkPath(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return osError("link", strf("%s %s", from, to), errno);
  trace(FileOp::Link, from, to);
  return Error();
}

Error removeAll(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code form reports failure without throwing. A missing folder gives no error and is
  // still traced as removed, unlike a missing file in removeFile.
  std::filesystem::remove_all(path, ec);
  if (ec) return osError("remove", path, ec.value());
  trace(FileOp::Remove, path);
  return Error();
}

Error removeFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return Error();
    return osError("remove", path, errno);
  }
  trace(FileOp::Remove, path);
  return Error();
}

OutFile::~OutFile() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

OutFile& OutFile::operator=(OutFile&& o) noexcept {
  // Without this test a move onto itself would close the descriptor and then mark it closed.
  // Otherwise the old file is closed first and o gives up its descriptor, so that one object alone
  // closes it.
  if (this != &o) {
    if (fd_ >= 0) ::close(static_cast<int>(fd_));
    fd_ = o.fd_;
    durable_ = o.durable_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

Error OutFile::open(const std::filesystem::path& path, Mode how, unsigned mode) {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
  path_ = path;
  // Here flushFileSystem covers a durable file, so it is written as any other.
  durable_ = how == Mode::Durable;
  // Appending leaves out O_CREAT, so a missing file fails with ENOENT. O_EXCL makes a durable open
  // fail on an existing name instead of emptying it.
  const int flags = how == Mode::AppendExisting ? (O_WRONLY | O_APPEND)
                    : how == Mode::Durable      ? (O_RDWR | O_CREAT | O_EXCL)
                                                : (O_RDWR | O_CREAT | O_TRUNC);
  fd_ = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd_ < 0) return osError("open", path, errno);
  // Traced once per open; the writes that follow are not reported one by one.
  trace(FileOp::Write, path);
  return Error();
}

Error OutFile::write(std::string_view bytes) {
  if (const int e = writeAll(static_cast<int>(fd_), bytes)) return osError("write", path_, e);
  return Error();
}

Error OutFile::close() {
  if (fd_ < 0) return Error();
  const int rc = ::close(static_cast<int>(fd_));
  // Marked closed even when close fails: Linux has freed the number by then, and closing it again
  // could hit a file that another thread has just opened.
  fd_ = -1;
  if (rc != 0) return osError("close", path_, errno);
  return Error();
}

InFile::~InFile() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

Error InFile::open(const std::filesystem::path& path) {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
  path_ = path;
  fd_ = openRegular(path);
  if (fd_ < 0) return osError("open", path, errno);
  return Error();
}

Error InFile::readAt(std::int64_t offset, std::span<char> buf, std::size_t& got) {
  got = 0;
  for (;;) {
    // pread leaves the descriptor's own position alone, so threads can share one InFile. It may
    // return fewer bytes than asked before the end, so a caller that needs a full buffer must call
    // again.
    const ssize_t n = ::pread(static_cast<int>(fd_), buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return Error();
    }
    if (errno != EINTR) return osError("read", path_, errno);
  }
}

namespace {

// Starts at the current positions of both descriptors, which lets copyFileFast hand over a copy
// that is partly done.
Error copyPlain(int in, int out, const std::filesystem::path& from, const std::filesystem::path& to) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t got = ::read(in, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return osError("read", from, errno);
    if (got == 0) return Error();
    if (const int e = writeAll(out, std::string_view(buf, static_cast<std::size_t>(got)))) return osError("write", to, e);
  }
}

}  // namespace

Error copyFileFast(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode) {
  const int in = openRegular(from);
  if (in < 0) return osError("open", from, errno);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return osError("open", to, e);
  }
  trace(FileOp::Write, to);
  Error err;
  if (::ioctl(out, FICLONE, in) != 0) {
    // No shared blocks here: the kernel copies, and plain reads and writes go on
    // from where it stopped where it cannot (across file systems on older kernels).
    ssize_t n;
    // Null offsets make the kernel advance both file positions, which copyPlain relies on. Each
    // call moves at most 1 GiB, so a file of 2.5 GiB takes at least three calls and a last one
    // that returns 0.
    while ((n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0)) > 0 || (n < 0 && errno == EINTR)) {
    }
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      err = copyPlain(in, out, from, to);
    } else if (n < 0) {
      err = osError("copy", to, errno);
    }
  }
  ::close(in);
  // A failed close is reported only when nothing failed before it, so the first cause is kept.
  if (::close(out) != 0 && !err) err = osError("close", to, errno);
  return err;
}

Error linkFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return osError("link", to, errno);
  // Reported as a Write of the new name, where linkPath reports a Link with both names.
  trace(FileOp::Write, to);
  return Error();
}

Error readPieces(const std::filesystem::path& path, std::size_t chunk,
                 const std::function<void(std::string_view)>& piece, std::int64_t& count) {
  count = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // chunk must be above 0: a read into an empty buffer returns 0, which the loop takes for the end
  // of the file.
  std::string buf(chunk, '\0');
  Error err;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = osError("read", path, errno);
      break;
    }
    if (n == 0) break;
    // The view points into buf, which the next read overwrites, so piece must copy what it wants
    // to keep.
    piece(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    count += n;
  }
  ::close(fd);
  return err;
}

FileText readFile(const std::filesystem::path& path, std::size_t maxBytes) {
  FileText out;
  const int fd = openRegular(path);
  if (fd < 0) {
    out.err = osError("open", path, errno);
    return out;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = osError("read", path, errno);
      break;
    }
    if (n == 0) break;
    // Checked before the append, on the bytes really read, so a file that grows meanwhile is still
    // held to the limit. With maxBytes 100000, a first read of 65536 leaves room for 34464 more;
    // one byte beyond that is an error.
    if (out.bytes.size() + static_cast<std::size_t>(n) > maxBytes) {
      out.err = Error::make(strf("read %s: larger than %d bytes", path, maxBytes));
      break;
    }
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A caller never sees part of a file next to an error.
  if (out.err) out.bytes.clear();
  return out;
}

std::FILE* openReadStream(const std::filesystem::path& path) {
  return std::fopen(path.c_str(), "rb");
}

}  // namespace zorv
