// Zip archives for tests, written byte by byte so a test can make archives no zip
// library would: names with NUL bytes or backslashes, any Unix file type and mode
// (setuid, symlinks, FIFOs, devices), wrong CRCs, sizes that lie. Also the entries of a game build made
// from the stand-in game, in the folder layouts a real build may come in.
//
// Archives are small: there is no Zip64, so an archive over 4 GiB cannot be made. Every
// function may be called from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zorv::test {

// One entry of an archive made by makeZip.
struct ZipEntry {
  // What the entry is; it gives the type bits stored above the permission bits.
  enum class Kind {
    File,        // S_IFREG
    Dir,         // S_IFDIR; "/" is added to the name when it does not end in one
    Symlink,     // S_IFLNK; data is the link's target
    Fifo,        // S_IFIFO
    CharDevice,  // S_IFCHR
    Raw,         // mode is stored as given, type bits and all (0: no type at all)
  };

  std::string name;  // raw bytes, stored exactly (NUL, backslash, "..", anything)
  std::string data;  // the uncompressed contents
  unsigned mode = 0644;  // permission bits, including setuid 04000, setgid 02000, sticky 01000
  Kind kind = Kind::File;
  bool badCrc = false;     // store a wrong CRC-32, in the local and the central header alike
  bool deflate = false;    // compress with Deflate (method 8); stored (method 0) otherwise
  bool fromWindows = false;  // made on Windows: host FAT, no Unix mode, only the DOS attributes
  // The uncompressed size the headers state; -1 states the data's own size. The CRC-32
  // is always that of the data.
  long long declaredSize = -1;
};

// The bytes of an archive holding the entries in order: local headers with their data,
// the central directory and the end record. Unix entries carry "version made by" Unix
// and the external attributes st_mode << 16. Every entry has the same DOS time,
// 2024-05-31 14:03:08. Throws std::runtime_error if Deflate fails.
std::string makeZip(const std::vector<ZipEntry>& entries);

// Writes makeZip(entries) to path, replacing what is there.
void writeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// The entries of a game build archive. The executable exeName holds the stand-in game's
// bytes (Deflate, mode 0755); "data/version.txt" holds buildName, and the pack and
// data files contain it, so tests can tell builds apart. Layouts, with their folder
// entries:
//   "top"     everything under one top folder: Zorvantis/EXE, Zorvantis/Zorvantis.pck,
//             Zorvantis/data/version.txt, Zorvantis/data/pck.bin
//   "flat"    the same files at the root: EXE, Zorvantis.pck, data/...
//   "nested"  the files of "top" inside Zorvantis/export/linux/ instead of Zorvantis/
//   "noexe"   "top" without the executable
// Throws std::invalid_argument for any other layout.
std::vector<ZipEntry> gameBuild(const std::string& layout, const std::string& exeName, const std::string& buildName);

// The path of the built stand-in game executable.
std::string fakegameExe();

}  // namespace zorv::test
