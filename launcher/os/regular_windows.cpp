// Files that a link must not redirect, on Windows: every folder on the way and the
// file itself are opened with FILE_FLAG_OPEN_REPARSE_POINT, so a symbolic link or a
// junction (which needs no privilege) is opened as itself and refused by its
// attributes. The folders stay open, without delete sharing, until the file is open,
// so none of them can be swapped for a link in between.
#include <windows.h>

#include <memory>
#include <string_view>
#include <vector>

#include "launcher/base/format.h"
#include "launcher/os/regular.h"
#include "launcher/os/utf16.h"
#include "launcher/os/winerror.h"

namespace zorv {

namespace {

// Opens paths as themselves, judges what was opened by the handle's attributes, and then lists,
// reads, empties or shortens it. On the reading side, listFolderNoFollow and RegularFile::open
// keep the handles from walkFolders in a local vector, which pins the checked folders while the
// last step goes by full path. On the writing side, openOutputNoFollow and keepNewest share
// openOutputFile, which checks the file and its own folder before anything is changed.
// RegularFile::readAt needs an open that gave Yes.
HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// CreateFileW reports failure as INVALID_HANDLE_VALUE, which is not null, so unique_ptr still
// calls the closer for it and it has to be skipped here.
struct HandleCloser {
  void operator()(void* h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The reparse bit is tested first because a junction carries the folder bit too: 0x410 is a link
// here, 0x10 a folder.
std::string kindOf(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a symbolic link or junction";
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "a folder";
  if (attributes & FILE_ATTRIBUTE_DEVICE) return "a device";
  return "not a regular file";
}

bool isMissing(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

enum class Walk { Ok, Missing, Refused };

// Opens each folder of rel under base as itself and checks that it is a plain folder;
// the handles stay in held.
Walk walkFolders(const std::filesystem::path& base, const std::filesystem::path& rel, std::vector<Handle>& held,
                 std::string& why) {
  std::filesystem::path at = base;
  for (const std::filesystem::path& part : rel) {
    if (part.empty() || part == ".") continue;
    at /= part;
    // A folder can be opened only with FILE_FLAG_BACKUP_SEMANTICS. The path is built from base,
    // which is not checked itself.
    Handle h(CreateFileW(sysPath(at).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      if (isMissing(e)) return Walk::Missing;
      why = winErrorText(e);
      return Walk::Refused;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // The attributes are asked of the open handle, not of the path, so they describe the very
    // object that is being held.
    if (!GetFileInformationByHandle(h.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      why = strf("the folder %s on its way is a link or not a folder", fromUtf16(part.native()));
      return Walk::Refused;
    }
    held.push_back(std::move(h));
  }
  return Walk::Ok;
}

// Joins the two halves into one count of 100-nanosecond ticks: high 1 and low 2 give 4294967298.
std::int64_t ticks(FILETIME t) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

}  // namespace

FolderList listFolderNoFollow(const std::filesystem::path& base, const std::filesystem::path& rel) {
  FolderList out;
  // Must live until the listing is done, since the search below goes by path and relies on these
  // folders staying in place.
  std::vector<Handle> held;
  std::string why;
  if (const Walk w = walkFolders(base, rel, held, why); w != Walk::Ok) {
    out.err = Error::make(strf("list %s: %s", base / rel, w == Walk::Missing ? "no such file or directory" : why));
    return out;
  }
  WIN32_FIND_DATAW d{};
  const std::wstring pattern = (base / rel / L"*").native();
  const HANDLE find =
      FindFirstFileExW(sysPath(pattern).c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    // Not found means that no name matched the pattern, which counts as an empty folder and not as
    // an error.
    if (e != ERROR_FILE_NOT_FOUND) out.err = winError("list", base / rel, e);
    return out;
  }
  do {
    const std::wstring name = d.cFileName;
    if (name == L"." || name == L"..") continue;
    FolderEntry e;
    e.name = fromUtf16(name);
    const DWORD a = d.dwFileAttributes;
    // The search data describes a link itself, not its target, so a link to a regular file is not
    // regular here.
    e.regular = !(a & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
    if (!e.regular) e.kind = kindOf(a);
    e.mod = ticks(d.ftLastWriteTime);
    out.entries.push_back(std::move(e));
  } while (FindNextFileW(find, &d));
  FindClose(find);
  return out;
}

RegularFile::~RegularFile() { close(); }

void RegularFile::close() {
  if (handle_ != -1) CloseHandle(handleOf(handle_));
  handle_ = -1;
}

RegularFile::Opened RegularFile::open(const std::filesystem::path& base, const std::filesystem::path& rel,
                                      std::string& why) {
  // Closing first lets one object be opened again. handle_ is set only after the last check, so
  // any result but Yes leaves the object closed.
  close();
  path_ = base / rel;
  std::vector<Handle> held;
  // For logs/a.txt this walks logs; for a bare file name the parent is empty and the walk succeeds
  // at once.
  if (const Walk w = walkFolders(base, rel.parent_path(), held, why); w != Walk::Ok) {
    return w == Walk::Missing ? Opened::Missing : Opened::Refused;
  }
  // Sharing everything lets a program go on writing, renaming or deleting the file while it is
  // read.
  Handle h(CreateFileW(sysPath(path_).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (isMissing(e)) return Opened::Missing;
    // A plain folder fails to open above, for want of the backup flag, so its attributes are
    // looked up by path. They only choose the wording of why; the result is Refused either way.
    const DWORD a = GetFileAttributesW(sysPath(path_).c_str());
    why = a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
              ? kindOf(a)
              : winErrorText(e);
    return Opened::Refused;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // A pipe or a console device is not of the disk type and is turned away before its attributes
  // are asked for.
  if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.get(), &info)) {
    why = "not a regular file";
    return Opened::Refused;
  }
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    why = kindOf(info.dwFileAttributes);
    return Opened::Refused;
  }
  size_ = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  // Ownership passes from h to the object, and close() ends it.
  handle_ = reinterpret_cast<std::intptr_t>(h.release());
  return Opened::Yes;
}

Error RegularFile::readAt(std::int64_t offset, std::span<char> buf, std::size_t& got) {
  got = 0;
  // The offset travels with the call, so no earlier read's position matters. Offset 5000000000
  // splits into high 1 and low 705032704.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  // One call reads at most 1 GiB, which keeps the length within a DWORD. A larger buffer is filled
  // only in part, so the caller goes on by got.
  const DWORD want = buf.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buf.size());
  DWORD n = 0;
  if (!ReadFile(handleOf(handle_), buf.data(), want, &n, &at)) {
    const DWORD e = GetLastError();
    // Reading at or past the end with an explicit offset fails with this code; n is still 0 then,
    // which tells the caller that the file has ended.
    if (e != ERROR_HANDLE_EOF) return winError("read", path_, e);
  }
  got = n;
  return Error();
}

namespace {

// The output file opened as itself, in a folder opened as itself, and checked to be
// a regular file with one name. access is what the handle may do.
Handle openOutputFile(const std::filesystem::path& path, DWORD access, DWORD disposition, Error& err) {
  // Held until this function returns and not shared for deletion, so the folder cannot be renamed
  // or replaced between its check and the opening of the file.
  Handle folder(CreateFileW(sysPath(path.parent_path()).c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (folder.get() == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(folder.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    err = Error::make(strf("open %s: the folder is a link or cannot be opened", path));
    return Handle(INVALID_HANDLE_VALUE);
  }
  // Both callers pass a disposition that leaves existing content alone, so a file refused below
  // has lost nothing.
  Handle h(CreateFileW(sysPath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    err = winError("open", path, GetLastError());
    return h;
  }
  // A link count of 2 means that the same content is reachable under another name, which a write
  // would change as well.
  if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) || info.nNumberOfLinks != 1) {
    err = Error::make(strf("open %s: a link, a file with a second name or not a regular file", path));
    return Handle(INVALID_HANDLE_VALUE);
  }
  return h;
}

// Sets the length through the handle without using or moving its file position; 0 empties the
// file.
bool setEnd(HANDLE h, std::int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  return SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end);
}

}  // namespace

std::intptr_t openOutputNoFollow(const std::filesystem::path& path, Error& err) {
  Handle h = openOutputFile(path, GENERIC_WRITE, OPEN_ALWAYS, err);
  if (h.get() == INVALID_HANDLE_VALUE) return -1;
  // Emptying waits until openOutputFile has accepted the file. On failure h closes itself.
  if (!setEnd(h.get(), 0)) {
    err = winError("empty", path, GetLastError());
    return -1;
  }
  // A handle that may only append: every write lands at the end, also after the file
  // was shortened. Where that cannot be had, the writing handle serves.
  const HANDLE append = ReOpenFile(h.get(), FILE_APPEND_DATA | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  // The append handle is a separate opening of the same file, so it stays valid when h closes on
  // return.
  if (append != INVALID_HANDLE_VALUE) return reinterpret_cast<std::intptr_t>(append);
  return reinterpret_cast<std::intptr_t>(h.release());
}

void closeOutput(std::intptr_t handle) {
  if (handle != -1) CloseHandle(handleOf(handle));
}

std::int64_t keepNewest(const std::filesystem::path& path, std::int64_t limit, std::int64_t keep) {
  Error err;
  Handle h = openOutputFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, err);
  if (h.get() == INVALID_HANDLE_VALUE) return -1;
  LARGE_INTEGER size{};
  // A file of exactly limit bytes is left as it is.
  if (!GetFileSizeEx(h.get(), &size) || size.QuadPart <= limit || keep <= 0) return -1;
  // Reads and writes alternate on one handle, so each call names its own offset instead of sharing
  // a file position.
  const auto io = [&](bool write, std::int64_t offset, char* data, DWORD n, DWORD& done) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    done = 0;
    return write ? WriteFile(h.get(), data, n, &done, &at) != 0 : ReadFile(h.get(), data, n, &done, &at) != 0;
  };
  std::string buf(1 << 16, '\0');
  // With size 1000 and keep 300 the search starts at 700. A line feed at 719 moves from to 720, so
  // 280 bytes are kept; with no line feed, from stays at 700.
  std::int64_t from = size.QuadPart - keep;
  for (std::int64_t at = from; at < size.QuadPart;) {
    DWORD n = 0;
    if (!io(false, at, buf.data(), static_cast<DWORD>(buf.size()), n) || n == 0) break;
    const auto lf = std::string_view(buf.data(), n).find('\n');
    if (lf != std::string_view::npos) {
      from = at + static_cast<std::int64_t>(lf) + 1;
      break;
    }
    at += n;
  }
  std::int64_t written = 0;
  // With keep below the size, each block is written before the place it was read from, so no
  // unread byte is overwritten. Reading goes on to the file's present end, not the size measured
  // above, so output appended during the copy is carried along while the loop still runs.
  for (;;) {
    DWORD n = 0, put = 0;
    if (!io(false, from + written, buf.data(), static_cast<DWORD>(buf.size()), n) || n == 0) break;
    if (!io(true, written, buf.data(), n, put) || put != n) return -1;
    written += n;
  }
  // The cut comes last: until the copy is complete, the file keeps its full length and a failed
  // write returns without dropping the tail.
  if (!setEnd(h.get(), written)) return -1;
  return written;
}

}  // namespace zorv
