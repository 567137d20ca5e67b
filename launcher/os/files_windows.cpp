// The Windows form of the file module: CreateFileW, WriteFile, FlushFileBuffers,
// MoveFileExW with write-through. Paths are UTF-16 at the system's edge and UTF-8
// everywhere else. A durable file is flushed as it closes, since Windows has no call
// that flushes a whole volume for an unprivileged process.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "launcher/base/format.h"
#include "launcher/log.h"
#include "launcher/os/files.h"
#include "launcher/os/winerror.h"
#include "launcher/os/pid.h"
#include "launcher/os/utf16.h"

namespace zorv {

std::function<void(FileOp, const std::filesystem::path&, const std::filesystem::path&)> fileTrace;

namespace {

const char kNotExistText[] = "no such file or directory";

void trace(FileOp op, const std::filesystem::path& path, const std::filesystem::path& to = {}) {
  if (fileTrace) fileTrace(op, path, to);
}

ErrKind kindOfWin(DWORD code) {
  switch (code) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ErrKind::DiskFull;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return ErrKind::NoPermission;
    case ERROR_WRITE_PROTECT:
      return ErrKind::ReadOnly;
    default:
      return ErrKind::Other;
  }
}

}  // namespace

std::string winErrorText(unsigned long code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return kNotExistText;
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                 nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT),
                                 reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason = n > 0 ? fromUtf16(std::wstring_view(text, n)) : strf("error %d", code);
  if (text) LocalFree(text);
  while (!reason.empty() && (reason.back() == ' ' || reason.back() == '.')) reason.pop_back();
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] + 32);
  }
  return reason;
}

Error winError(std::string_view op, const std::filesystem::path& path, unsigned long code) {
  std::error_code ec;
  if (code == ERROR_ACCESS_DENIED && std::filesystem::is_directory(path, ec)) {
    return Error::make(strf("%s %s: is a directory", op, path), ErrKind::Other);
  }
  return Error::make(strf("%s %s: %s", op, path, winErrorText(code)), kindOfWin(static_cast<DWORD>(code)));
}

std::wstring sysPath(const std::filesystem::path& p) {
  const std::wstring& given = p.native();
  if (given.starts_with(LR"(\\?\)") || given.starts_with(LR"(\\.\)")) return given;
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (given.size() > 2 && separator(given[0]) && separator(given[1])) {
    // A share, \\server\share\...: already absolute; the rest is made literal as below.
    return LR"(\\?\UNC\)" + std::filesystem::path(given.substr(2)).lexically_normal().make_preferred().native();
  }
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) return given;
  // The extended form is taken literally: no "." or "..", no forward slashes.
  const std::wstring s = abs.lexically_normal().native();
  if (s.size() > 2 && s[0] == L'\\' && s[1] == L'\\') return LR"(\\?\UNC\)" + s.substr(2);
  if (s.size() > 2 && s[1] == L':' && s[2] == L'\\') return LR"(\\?\)" + s;
  return given;
}

std::string libraryPath(const std::filesystem::path& path) { return fromUtf16(sysPath(path)); }

std::wstring plainPath(std::wstring p) {
  if (p.starts_with(LR"(\\?\UNC\)")) return LR"(\\)" + p.substr(8);
  if (p.starts_with(LR"(\\?\)")) return p.substr(4);
  return p;
}

bool retryWhileHeld(std::string_view op, const std::filesystem::path& path, const std::function<bool()>& attempt) {
  DWORD waited = 0, pause = 10;
  for (;;) {
    if (attempt()) return true;
    const DWORD e = GetLastError();
    const bool held = e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED || e == ERROR_LOCK_VIOLATION ||
                      e == ERROR_DIR_NOT_EMPTY;
    if (!held || waited >= kHeldForMs) {
      SetLastError(e);
      return false;
    }
    if (waited == 0) logf("%s %s: %s; trying again for up to %d s", op, path, winErrorText(e), kHeldForMs / 1000);
    Sleep(pause);
    waited += pause;
    pause = std::min<DWORD>(pause * 2, 500);
  }
}

namespace {

// Runs op until it succeeds, fails for good, or about a second has passed. Another
// process that has the file open for a moment (a reader, a virus scanner, the search
// indexer) makes replacing or opening it fail with a sharing error for that moment.
template <class Op>
bool retryWhileShared(Op op) {
  for (int attempt = 0;; attempt++) {
    if (op()) return true;
    const DWORD e = GetLastError();
    if ((e != ERROR_SHARING_VIOLATION && e != ERROR_ACCESS_DENIED && e != ERROR_LOCK_VIOLATION) || attempt >= 100) {
      SetLastError(e);
      return false;
    }
    Sleep(attempt < 10 ? 1 : 10);
    SetLastError(e);
  }
}

HANDLE handleOf(std::intptr_t fd) { return reinterpret_cast<HANDLE>(fd); }

// Writes all of bytes; 0 or the Win32 error.
DWORD writeAll(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD want = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD done = 0;
    if (!WriteFile(h, bytes.data(), want, &done, nullptr)) return GetLastError();
    bytes.remove_prefix(done);
  }
  return 0;
}

HANDLE openForWrite(const std::filesystem::path& path, DWORD disposition, DWORD access = GENERIC_WRITE) {
  return CreateFileW(sysPath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE openForRead(const std::filesystem::path& path, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return CreateFileW(sysPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, flags, nullptr);
}

// Flushes what path names. A folder cannot be flushed on Windows: its names are
// made durable by the write-through renames, so flushing one succeeds at once.
Error flushHandleOf(const std::filesystem::path& path) {
  const HANDLE h = CreateFileW(sysPath(path).c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open", path, GetLastError());
  const BOOL ok = FlushFileBuffers(h);
  const DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) return winError("flush", path, e);
  return Error();
}

}  // namespace

Error flushFile(const std::filesystem::path& path) {
  if (Error err = flushHandleOf(path)) return err;
  trace(FileOp::FlushFile, path);
  return Error();
}

Error flushFolder(const std::filesystem::path& path) {
  trace(FileOp::FlushFolder, path);
  return Error();
}

Error flushFileSystem(const std::filesystem::path& path) {
  // Durable files were flushed as they closed; what is left is path itself.
  if (std::filesystem::is_regular_file(path)) {
    if (Error err = flushHandleOf(path)) return err;
  }
  trace(FileOp::FlushAll, path);
  return Error();
}

Error osError(std::string_view op, const std::filesystem::path& path, int errnum) {
  std::string reason = errnum == ENOENT ? kNotExistText : std::strerror(errnum);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] + 32);
  }
  ErrKind kind = ErrKind::Other;
  if (errnum == ENOSPC || errnum == EFBIG) kind = ErrKind::DiskFull;
  else if (errnum == EACCES || errnum == EPERM) kind = ErrKind::NoPermission;
  else if (errnum == EROFS) kind = ErrKind::ReadOnly;
  return Error::make(strf("%s %s: %s", op, path, reason), kind);
}

bool isNotExist(const Error& err) {
  for (const Error* e = &err; *e; e = &e->cause()) {
    const std::string& m = e->message();
    if (m.size() >= sizeof kNotExistText - 1 &&
        m.compare(m.size() - (sizeof kNotExistText - 1), std::string::npos, kNotExistText) == 0) {
      return true;
    }
  }
  return false;
}

namespace {

// The writer's process id in a temporary name "NAME.tmp-PID-N", or 0.
int tempWriter(std::wstring_view name) {
  const auto at = name.rfind(L".tmp-");
  if (at == std::wstring_view::npos) return 0;
  const std::wstring_view rest = name.substr(at + 5);
  const auto dash = rest.find(L'-');
  if (dash == std::wstring_view::npos || dash == 0 || dash + 1 == rest.size()) return 0;
  long long pid = 0;
  for (const wchar_t c : rest.substr(0, dash)) {
    if (c < L'0' || c > L'9' || pid > 0x7fffffff) return 0;
    pid = pid * 10 + (c - L'0');
  }
  for (const wchar_t c : rest.substr(dash + 1)) {
    if (c < L'0' || c > L'9') return 0;
  }
  return static_cast<int>(pid);
}

void removeStaleTemps(const std::filesystem::path& folder) {
  WIN32_FIND_DATAW found;
  const std::filesystem::path pattern = (folder.empty() ? std::filesystem::path(L".") : folder) / L"*";
  const HANDLE h = FindFirstFileW(sysPath(pattern).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return;
  const int self = static_cast<int>(GetCurrentProcessId());
  do {
    const int pid = tempWriter(found.cFileName);
    const std::filesystem::path p = folder / found.cFileName;
    if (pid > 0 && pid != self && !pidAlive(pid) && DeleteFileW(sysPath(p).c_str())) trace(FileOp::Remove, p);
  } while (FindNextFileW(h, &found));
  FindClose(h);
}

// Sweeps folder for stale temporary files the first time this process writes into
// it: listing a folder of many thousand chunks at every write would cost the square
// of their number, and a writer that dies later leaves its files for the next start.
void sweepOnce(const std::filesystem::path& folder) {
  static std::mutex mu;
  static std::set<std::filesystem::path> swept;  // guarded by mu
  {
    std::lock_guard lock(mu);
    if (!swept.insert(folder).second) return;
  }
  removeStaleTemps(folder);
}

}  // namespace

Error writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path tmp = path;
  tmp += strf(".tmp-%d-%d", static_cast<int>(GetCurrentProcessId()), counter.fetch_add(1));
  const HANDLE h = openForWrite(tmp, CREATE_NEW);
  if (h == INVALID_HANDLE_VALUE) return winError("open", tmp, GetLastError());
  trace(FileOp::Write, tmp);
  DWORD werr = writeAll(h, bytes);
  if (werr == 0 && !FlushFileBuffers(h)) werr = GetLastError();
  const DWORD cerr = CloseHandle(h) ? 0 : GetLastError();
  if (werr != 0 || cerr != 0) {
    DeleteFileW(sysPath(tmp).c_str());
    return winError(werr != 0 ? "write" : "close", tmp, werr != 0 ? werr : cerr);
  }
  trace(FileOp::FlushFile, tmp);
  if (!retryWhileShared([&] {
        return MoveFileExW(sysPath(tmp).c_str(), sysPath(path).c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
      })) {
    const DWORD rerr = GetLastError();
    DeleteFileW(sysPath(tmp).c_str());
    return winError("rename", path, rerr);
  }
  trace(FileOp::Rename, tmp, path);
  sweepOnce(path.parent_path());
  (void)flushFolder(path.parent_path());
  return Error();
}

CreateResult createExclusive(const std::filesystem::path& path, std::string_view bytes, unsigned) {
  CreateResult r;
  const HANDLE h = openForWrite(path, CREATE_NEW);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) r.exists = true;
    else r.err = winError("open", path, e);
    return r;
  }
  const DWORD werr = writeAll(h, bytes);
  const DWORD cerr = CloseHandle(h) ? 0 : GetLastError();
  if (werr != 0 || cerr != 0) {
    DeleteFileW(sysPath(path).c_str());
    r.err = winError(werr != 0 ? "write" : "close", path, werr != 0 ? werr : cerr);
  }
  return r;
}

Error makeDirs(const std::filesystem::path& path, unsigned) {
  std::wstring at = sysPath(path);
  while (at.size() > 1 && at.back() == L'\\') at.pop_back();
  // The folders that are missing, deepest first, up to one that is there.
  std::vector<std::wstring> missing;
  for (;;) {
    const DWORD attrs = GetFileAttributesW(at.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return Error::make(strf("mkdir %s: not a directory", std::filesystem::path(plainPath(at))));
      }
      break;
    }
    const std::size_t cut = at.find_last_of(L'\\');
    // The root (\\?\C:, or \\?\UNC\server\share) is not made.
    if (cut == std::wstring::npos || cut < 4 || at[cut - 1] == L'?') break;
    missing.push_back(at);
    at.resize(cut);
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    if (!CreateDirectoryW(folder->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return winError("mkdir", std::filesystem::path(plainPath(*folder)), GetLastError());
    }
  }
  return Error();
}

Error makeOwnFolder(const std::filesystem::path& path, unsigned mode) {
  const DWORD attrs = GetFileAttributesW(sysPath(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES &&
      ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0)) {
    // A junction or a link to a folder goes as a folder does, without touching what it
    // leads to; anything else as a file.
    const std::wstring at = sysPath(path);
    const BOOL gone = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(at.c_str()) : DeleteFileW(at.c_str());
    if (!gone && GetLastError() != ERROR_FILE_NOT_FOUND) {
      return Error::make(strf("remove %s: %s", path, winErrorText(GetLastError())));
    }
  }
  return makeDirs(path, mode);
}

FreeSpace freeSpace(const std::filesystem::path& path) {
  FreeSpace out;
  std::filesystem::path at = path;
  ULARGE_INTEGER avail{};
  while (!GetDiskFreeSpaceExW(sysPath(at).c_str(), &avail, nullptr, nullptr)) {
    const DWORD e = GetLastError();
    const std::filesystem::path up = at.parent_path();
    if ((e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) || up.empty() || up == at) {
      out.err = winError("free space of", at, e);
      return out;
    }
    at = up;
  }
  out.bytes = avail.QuadPart;
  return out;
}

bool isRegularFile(const std::filesystem::path& path) {
  const DWORD a = GetFileAttributesW(sysPath(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

Error addExecuteBits(const std::filesystem::path& path) {
  // Windows runs a file by its name, not by permission bits.
  if (!isRegularFile(path)) return winError("chmod", path, ERROR_FILE_NOT_FOUND);
  return Error();
}

bool executeBitsMatch(const std::filesystem::path&, bool) { return true; }

Error setExecuteBits(const std::filesystem::path& path, bool) { return addExecuteBits(path); }

std::filesystem::path utf8Path(std::string_view text) { return std::filesystem::path(toUtf16(text)); }

std::filesystem::path withSuffix(const std::filesystem::path& p, std::string_view suffix) {
  std::filesystem::path out = p;
  out += toUtf16(suffix);
  return out;
}

Error renamePath(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!retryWhileHeld("rename", from, [&] {
        return MoveFileExW(sysPath(from).c_str(), sysPath(to).c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
      })) {
    return winError("rename", strf("%s %s", from, to), GetLastError());
  }
  trace(FileOp::Rename, from, to);
  return Error();
}

Error linkPath(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!CreateHardLinkW(sysPath(to).c_str(), sysPath(from).c_str(), nullptr)) {
    return winError("link", strf("%s %s", from, to), GetLastError());
  }
  trace(FileOp::Link, from, to);
  return Error();
}

namespace {

// Removes path (in the extended form) and, when it is a folder, everything in it; a
// link or junction goes without what it leads to, and a read-only file goes too. 0,
// or the Win32 error of the first removal that failed, its path in failed. A missing
// path is removed.
DWORD removeTree(const std::wstring& path, std::wstring& failed) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return 0;
    failed = path;
    return e;
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    WIN32_FIND_DATAW found;
    const HANDLE h = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                      nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD e = 0;
      do {
        const std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        e = removeTree(path + L"\\" + found.cFileName, failed);
      } while (e == 0 && FindNextFileW(h, &found));
      FindClose(h);
      if (e != 0) return e;
    }
  }
  if ((attrs & FILE_ATTRIBUTE_READONLY) != 0) SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  const BOOL gone = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  if (gone) return 0;
  const DWORD e = GetLastError();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return 0;
  failed = path;
  return e;
}

}  // namespace

Error removeAll(const std::filesystem::path& path) {
  const std::wstring full = sysPath(path);
  std::wstring failed;
  if (!retryWhileHeld("remove", path, [&] {
        const DWORD e = removeTree(full, failed);
        SetLastError(e);
        return e == 0;
      })) {
    return winError("remove", std::filesystem::path(plainPath(failed)), GetLastError());
  }
  trace(FileOp::Remove, path);
  return Error();
}

Error removeFile(const std::filesystem::path& path) {
  // A file that another process holds open is only marked for deletion, and its name
  // stays taken until the last handle closes. Renamed aside first, the name is free at
  // once, as it is on POSIX (a launcher takes over the lock file of the one that
  // started it while that one still holds it open).
  static std::atomic<unsigned> serial{0};
  std::filesystem::path aside = path;
  aside += strf(".removed-%d-%d", static_cast<int>(GetCurrentProcessId()), serial++);
  const bool moved = MoveFileExW(sysPath(path).c_str(), sysPath(aside).c_str(), 0) != FALSE;
  if (!DeleteFileW(sysPath(moved ? aside : path).c_str())) {
    const DWORD e = GetLastError();
    if (e == ERROR_PATH_NOT_FOUND) {
      // As on POSIX, a path through a file is an error, not a missing file.
      std::error_code ec;
      for (auto up = path.parent_path(); !up.empty() && up != up.root_path(); up = up.parent_path()) {
        if (std::filesystem::is_regular_file(up, ec)) return Error::make(strf("remove %s: not a directory", path));
        if (std::filesystem::is_directory(up, ec)) break;
      }
    }
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return Error();
    // Renamed but still open elsewhere: marked for deletion, it goes when it closes.
    if (!moved || e != ERROR_ACCESS_DENIED) return winError("remove", path, e);
  }
  trace(FileOp::Remove, path);
  return Error();
}

OutFile::~OutFile() {
  if (fd_ != -1) (void)close();
}

OutFile& OutFile::operator=(OutFile&& o) noexcept {
  if (this != &o) {
    if (fd_ != -1) (void)close();
    fd_ = o.fd_;
    durable_ = o.durable_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

Error OutFile::open(const std::filesystem::path& path, Mode how, unsigned) {
  if (fd_ != -1) (void)close();
  path_ = path;
  durable_ = how == Mode::Durable;
  const HANDLE h = how == Mode::AppendExisting ? openForWrite(path, OPEN_EXISTING, FILE_APPEND_DATA)
                 : openForWrite(path, how == Mode::Durable ? CREATE_NEW : CREATE_ALWAYS, GENERIC_READ | GENERIC_WRITE);
  if (h == INVALID_HANDLE_VALUE) return winError("open", path, GetLastError());
  fd_ = reinterpret_cast<std::intptr_t>(h);
  trace(FileOp::Write, path);
  return Error();
}

Error OutFile::write(std::string_view bytes) {
  if (const DWORD e = writeAll(handleOf(fd_), bytes)) return winError("write", path_, e);
  return Error();
}

Error OutFile::close() {
  if (fd_ == -1) return Error();
  const HANDLE h = handleOf(fd_);
  fd_ = -1;
  DWORD e = 0;
  if (durable_ && !FlushFileBuffers(h)) e = GetLastError();
  if (!CloseHandle(h) && e == 0) e = GetLastError();
  if (e != 0) return winError("close", path_, e);
  return Error();
}

InFile::~InFile() {
  if (fd_ != -1) CloseHandle(handleOf(fd_));
}

Error InFile::open(const std::filesystem::path& path) {
  if (fd_ != -1) CloseHandle(handleOf(fd_));
  path_ = path;
  const HANDLE h = openForRead(path);
  if (h == INVALID_HANDLE_VALUE) {
    fd_ = -1;
    return winError("open", path, GetLastError());
  }
  // Only files on disk are read: a pipe or a device is refused without waiting on it.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    fd_ = -1;
    return winError("open", path, ERROR_INVALID_PARAMETER);
  }
  fd_ = reinterpret_cast<std::intptr_t>(h);
  return Error();
}

Error InFile::readAt(std::int64_t offset, std::span<char> buf, std::size_t& got) {
  got = 0;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  const DWORD want = buf.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buf.size());
  DWORD n = 0;
  if (!ReadFile(handleOf(fd_), buf.data(), want, &n, &at)) {
    const DWORD e = GetLastError();
    if (e != ERROR_HANDLE_EOF) return winError("read", path_, e);
  }
  got = n;
  return Error();
}

Error copyFileFast(const std::filesystem::path& from, const std::filesystem::path& to, unsigned) {
  // CopyFileW clones the blocks itself where the volume can (ReFS). Here a later
  // flushFileSystem flushes nothing, so the copy is flushed now.
  if (!CopyFileW(sysPath(from).c_str(), sysPath(to).c_str(), TRUE)) return winError("copy", to, GetLastError());
  trace(FileOp::Write, to);
  return flushFile(to);
}

Error linkFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!CreateHardLinkW(sysPath(to).c_str(), sysPath(from).c_str(), nullptr)) {
    return winError("link", to, GetLastError());
  }
  trace(FileOp::Write, to);
  return Error();
}

Error readPieces(const std::filesystem::path& path, std::size_t chunk,
                 const std::function<void(std::string_view)>& piece, std::int64_t& count) {
  count = 0;
  const HANDLE h = openForRead(path, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
  if (h == INVALID_HANDLE_VALUE) return winError("open", path, GetLastError());
  std::string buf(chunk, '\0');
  const DWORD want = chunk > 0x40000000 ? 0x40000000 : static_cast<DWORD>(chunk);
  Error err;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf.data(), want, &n, nullptr)) {
      err = winError("read", path, GetLastError());
      break;
    }
    if (n == 0) break;
    piece(std::string_view(buf.data(), n));
    count += n;
  }
  CloseHandle(h);
  return err;
}

FileText readFile(const std::filesystem::path& path, std::size_t maxBytes) {
  FileText out;
  HANDLE h = INVALID_HANDLE_VALUE;
  std::error_code ec;
  const bool folder = std::filesystem::is_directory(path, ec);
  // While a writer replaces the file, opening it can meet a sharing error for a moment.
  (void)(folder || retryWhileShared([&] { return (h = openForRead(path)) != INVALID_HANDLE_VALUE; }));
  if (folder) SetLastError(ERROR_ACCESS_DENIED);
  if (h == INVALID_HANDLE_VALUE) {
    out.err = winError("open", path, GetLastError());
    return out;
  }
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      out.err = winError("read", path, GetLastError());
      break;
    }
    if (n == 0) break;
    if (out.bytes.size() + n > maxBytes) {
      out.err = Error::make(strf("read %s: larger than %d bytes", path, maxBytes));
      break;
    }
    out.bytes.append(buf, n);
  }
  CloseHandle(h);
  if (out.err) out.bytes.clear();
  return out;
}

std::FILE* openReadStream(const std::filesystem::path& path) {
  return _wfopen(sysPath(path).c_str(), L"rb");
}

}  // namespace zorv
