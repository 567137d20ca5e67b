// Reading files that a link must not redirect: the log bundle reads from folders
// the player (or anything the player ran) can write to, so a name there may be a
// symbolic link to a private key, a junction into another profile, a named pipe that
// never ends or a device that never stops. Here a folder on the way and the file
// itself are taken only when they are themselves what they are named (no symbolic
// link, junction or other reparse point), and a file is read only when it is a
// regular file, opened without blocking (see regular_*.cpp).
// Safe from any thread; one RegularFile is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "launcher/base/error.h"

namespace zorv {

// One entry of a folder, described without following it when it is a link.
struct FolderEntry {
  // The name as bytes: on POSIX exactly the name's bytes (which need not be UTF-8);
  // on Windows its UTF-8 form, an unpaired surrogate written as U+FFFD.
  std::string name;
  bool regular = false;   // a regular file itself, not a link to one
  std::string kind;       // when not regular: "a symbolic link", "a folder", "a named pipe", ...
  std::int64_t mod = 0;   // last modification, in the system's own ticks (only for ordering)
};

// The entries of base/rel (not "." or ".."), where every folder of rel is reached
// without following a link; base itself is taken as it is. An error when the folder
// cannot be reached that way or read.
struct FolderList {
  std::vector<FolderEntry> entries;
  Error err;
};
FolderList listFolderNoFollow(const std::filesystem::path& base, const std::filesystem::path& rel);

// A regular file open for reading.
class RegularFile {
 public:
  enum class Opened {
    Yes,      // open; size() and readAt work
    Missing,  // no such file (or a folder on the way is missing)
    Refused,  // it exists but is not taken: why says what it is
  };
  RegularFile() = default;
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  // Opens base/rel: every folder of rel and the file itself are taken without
  // following a link, and the file must be regular. why is set when it is not
  // Yes: "a symbolic link", "a named pipe", "a device", "a folder", "the folder logs
  // on its way is a link or not a folder", or the system's reason.
  Opened open(const std::filesystem::path& base, const std::filesystem::path& rel, std::string& why);
  // The size when it was opened.
  std::int64_t size() const { return size_; }
  // Reads up to buf.size() bytes at offset; got is 0 at the end of the file.
  Error readAt(std::int64_t offset, std::span<char> buf, std::size_t& got);
  void close();

 private:
  std::intptr_t handle_ = -1;  // a descriptor or a HANDLE; -1 when closed
  std::int64_t size_ = 0;
  std::filesystem::path path_;
};

// Opens path for writing the game's output, without following a link in its last
// part or in its folder (the folder's own parents are taken as they are): created
// when missing, emptied when present. A link, a file with a second name (a hard link)
// or anything but a regular file is refused, and so is not emptied. The handle is
// inheritable by a child only where the caller makes it so; -1 on failure, with err
// set. Writes through it always land at the end of the file, so the file can be
// shortened while a child writes to it.
std::intptr_t openOutputNoFollow(const std::filesystem::path& path, Error& err);
// Closes a handle openOutputNoFollow gave.
void closeOutput(std::intptr_t handle);

// When the file at path (taken as openOutputNoFollow takes it) is larger than limit,
// keeps only its newest keep bytes, from the first line start in them, and gives the
// number of bytes kept; -1 when it was not shortened (small enough, missing, refused,
// or a step failed, which leaves it whole or at least its newest part). What a writer
// appends during the shortening may be lost.
std::int64_t keepNewest(const std::filesystem::path& path, std::int64_t limit, std::int64_t keep);

}  // namespace zorv
