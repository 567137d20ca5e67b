// Whole-file reads and writes, and the conversion of OS errors into Errors with
// the path as context ("open /x/settings.json: permission denied").
// Safe from any thread; concurrent writers of one path each leave a whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "launcher/base/error.h"

namespace zorv {

// Replaces path with exactly bytes: written to a new temporary file in the same
// folder, flushed to disk, then renamed over path, and the folder flushed, so a
// crash, a power cut or a full disk leaves either the old file or the new one, never
// a truncated one, and the new one is on disk when this returns (where the file
// system flushes folders; a folder flush that fails is not an error). The new file has the
// permission bits mode (less the umask), as a direct create would. On failure the
// temporary file is removed and path is untouched. The first write into a folder in
// this process also removes the temporary files that writers which no longer run
// left there; later writes into that folder do not look again, so that writing many
// files into one folder costs the same per file however many it holds.
Error writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// Reads a whole regular file (anything else is refused without waiting for it). A
// file larger than maxBytes is an error (nothing is kept).
struct FileText {
  std::string bytes;
  Error err;
};
FileText readFile(const std::filesystem::path& path, std::size_t maxBytes);

// Creates path only when it does not exist yet (an exclusive create) and writes
// bytes into it. exists is true, with no error, when the file was already there. When
// the write or the close fails the new file is removed and that error returned.
struct CreateResult {
  bool exists = false;
  Error err;
};
CreateResult createExclusive(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// Creates path and its missing parents with the permission bits mode (less the
// umask). An existing folder is no error. The work grows with the path's length, not
// with the square of its depth.
Error makeDirs(const std::filesystem::path& path, unsigned mode = 0755);
// Makes path a folder of its own, as makeDirs does, after removing what stands there
// when that is not a real folder: a symbolic link (or a junction), a file, a pipe.
// What a link led to is left alone. Folders above path are taken as they are.
Error makeOwnFolder(const std::filesystem::path& path, unsigned mode = 0755);

// The bytes an unprivileged process may still write on the file system that holds
// path, or its nearest existing parent folder when path does not exist yet.
struct FreeSpace {
  std::uint64_t bytes = 0;
  Error err;
};
FreeSpace freeSpace(const std::filesystem::path& path);

// Whether path itself is a regular file; a symbolic link is not, wherever it points.
bool isRegularFile(const std::filesystem::path& path);

// Whether the owner may execute the regular file at path, as wanted says it should.
// Always true on Windows, where files carry no such bit.
bool executeBitsMatch(const std::filesystem::path& path, bool wanted);
// Adds the execute bits (as addExecuteBits) or removes them all; nothing on Windows.
Error setExecuteBits(const std::filesystem::path& path, bool on);

// Gives a regular file the execute bits its read bits call for: the owner's always,
// the group's and others' where they may read it. The file's other bits stay.
Error addExecuteBits(const std::filesystem::path& path);

// The path that UTF-8 text names: a flag's value, an executable's name, a name inside
// an archive. On Windows the text becomes UTF-16 (the path constructor that takes
// narrow text would read it in the C library's code page instead); elsewhere the path
// is the text's bytes. On Windows a byte that is not valid UTF-8 becomes U+FFFD.
std::filesystem::path utf8Path(std::string_view text);

// The path with text appended to its last element ("x.zip" + ".part").
std::filesystem::path withSuffix(const std::filesystem::path& p, std::string_view suffix);

// Renames a file or folder: "rename FROM TO: reason" on failure. The rename is on
// disk only once the folder is flushed.
Error renamePath(const std::filesystem::path& from, const std::filesystem::path& to);

// Hard-links to as a second name of the file from.
Error linkPath(const std::filesystem::path& from, const std::filesystem::path& to);

// ---- Flushing to disk ----
//
// A file's bytes are on disk once the file is flushed; a name made, renamed or
// removed in a folder is on disk once the folder is flushed. Whatever publishes
// something (a rename into place, a record naming it) comes only after what it
// publishes is on disk.

// Flushes one file's bytes.
Error flushFile(const std::filesystem::path& path);
// Flushes a folder's names (not the files in it).
Error flushFolder(const std::filesystem::path& path);
// Flushes everything written so far on the file system that holds path: one call
// after many writes costs far less than one flush per file. Where the system has no
// such call, files written with OutFile::Mode::Durable were flushed as they closed
// and this flushes path itself.
Error flushFileSystem(const std::filesystem::path& path);

// Told of each write, flush, rename and removal made through this module, in order,
// so that tests can check what reaches the disk before what. Empty by default; set
// it before any other thread writes. For a rename, to is the new name; otherwise
// to is empty.
enum class FileOp {
  Write,        // a file was created or written (path: the file)
  FlushFile,    // path's bytes are on disk
  FlushFolder,  // path's names are on disk
  FlushAll,     // everything written on path's file system is on disk
  Rename,       // path became to
  Link,         // to became a second name of path
  Remove,       // path (a file, or a folder with everything in it) is gone
};
extern std::function<void(FileOp op, const std::filesystem::path& path, const std::filesystem::path& to)> fileTrace;
// Removes a folder and everything in it; a missing folder is no error.
Error removeAll(const std::filesystem::path& path);

// Removes a file; a file that is already missing is no error.
Error removeFile(const std::filesystem::path& path);

// A file being written, closed when the object goes away (errors then ignored).
class OutFile {
 public:
  enum class Mode {
    Truncate,        // create, or empty an existing file
    AppendExisting,  // append to a file that must exist already
    Durable,         // a new file that flushFileSystem will cover, created only where
                     // no name exists yet (so never written through an existing file
                     // or a link); where the system has no such flush, the file is
                     // flushed as it closes
  };
  OutFile() = default;
  ~OutFile();
  OutFile(OutFile&& o) noexcept : fd_(o.fd_), durable_(o.durable_), path_(std::move(o.path_)) { o.fd_ = -1; }
  OutFile& operator=(OutFile&& o) noexcept;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  // Opens path; new files get the permission bits mode less the umask.
  Error open(const std::filesystem::path& path, Mode how, unsigned mode = 0666);
  // Writes all of bytes; on failure a prefix of them may be in the file.
  Error write(std::string_view bytes);
  Error close();
  bool isOpen() const { return fd_ != -1; }

 private:
  std::intptr_t fd_ = -1;  // a file descriptor, or on Windows a HANDLE; -1 when closed
  bool durable_ = false;   // Windows: flushed as it closes
  std::filesystem::path path_;
};

// Copies the file at from to a new file at to (which must not exist yet), with the
// permission bits mode less the umask. Shares the blocks where the file system can
// (a reflink), else copies inside the kernel (copy_file_range; CopyFileW on
// Windows); the copy is covered by a later flushFileSystem of its folder.
Error copyFileFast(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode);

// Makes to a second name of the file at from (a hard link): no bytes are copied or
// written, so nothing needs flushing but the folder. Fails where the file system has
// no such names, across file systems, and when to exists.
Error linkFile(const std::filesystem::path& from, const std::filesystem::path& to);

// A file being read at given offsets. Any thread may read while another writes it.
class InFile {
 public:
  InFile() = default;
  ~InFile();
  InFile(const InFile&) = delete;
  InFile& operator=(const InFile&) = delete;

  // Opens a regular file; anything else (a folder, a named pipe, a device) is refused
  // without waiting for it, with an error that says it is not a regular file.
  Error open(const std::filesystem::path& path);
  // Reads up to buf.size() bytes at offset; got is 0 at the end of the file.
  Error readAt(std::int64_t offset, std::span<char> buf, std::size_t& got);

 private:
  std::intptr_t fd_ = -1;  // a file descriptor, or on Windows a HANDLE; -1 when closed
  std::filesystem::path path_;
};

// Reads the file from its start in pieces of up to chunk bytes and hands each to
// piece; count receives the number of bytes read, also on failure.
Error readPieces(const std::filesystem::path& path, std::size_t chunk,
                 const std::function<void(std::string_view)>& piece, std::int64_t& count);

// "OP PATH: reason" from an errno value, with the reason in lower case. A full disk
// (ENOSPC, EDQUOT, EFBIG), a refused access (EACCES, EPERM) and a read-only file
// system (EROFS) get the kinds DiskFull, NoPermission and ReadOnly.
Error osError(std::string_view op, const std::filesystem::path& path, int errnum);

// Whether err came from an errno value of "no such file or directory".
bool isNotExist(const Error& err);

// Opens path for reading as a binary C stream, for libraries that take a FILE*;
// null on failure. The caller closes it.
std::FILE* openReadStream(const std::filesystem::path& path);

// The path as a C library we link (libzip) takes a file name: UTF-8, which it turns
// into UTF-16 on Windows; on POSIX the name's bytes as they are.
inline std::string libraryFileName(const std::filesystem::path& path) {
  const std::u8string name = path.u8string();
  return std::string(name.begin(), name.end());
}

// path as a library that opens it itself (libzip) takes it: in UTF-8 and, on Windows,
// in the extended-length form that the launcher's own file calls use.
std::string libraryPath(const std::filesystem::path& path);

}  // namespace zorv
