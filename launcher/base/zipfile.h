// Reading zip archives (libzip): entry names exactly as stored, entry types and
// permission bits, and copying an entry's bytes out with the reader's CRC check.
// A ZipReader is used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/base/error.h"

namespace zorv {

struct ZipEntry {
  std::string name;   // as stored, byte for byte (a NUL inside stays a NUL)
  bool isDir = false; // a folder entry: its name ends with "/" or its type says so
  // A regular file by its Unix type, or an entry that carries no type (DOS attributes);
  // false for folders, symbolic links, FIFOs, devices and sockets.
  bool isPlain = true;
  unsigned mode = 0;  // permission bits from the archive (0777 and the set-id and sticky bits)
  std::uint64_t size = 0;  // the uncompressed size the central directory declares
};

class ZipReader {
 public:
  ZipReader() = default;
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Opens the archive and reads its central directory. Errors name the archive.
  Error open(const std::filesystem::path& archive);
  const std::vector<ZipEntry>& entries() const { return entries_; }

  // Writes entry i to a new file at dest (created or truncated, permission bits mode
  // less the umask). A close error of the file comes first, then a read error
  // (which includes the CRC check). An entry that yields more bytes than its declared
  // size stops there: "zip: %q holds more than its declared %d bytes"; the file then
  // holds a part of it.
  Error extract(std::size_t i, const std::filesystem::path& dest, unsigned mode);

 private:
  void* zip_ = nullptr;  // zip_t
  std::filesystem::path path_;
  std::vector<ZipEntry> entries_;
  std::string buf_;  // the copy buffer, made once for all entries
};

}  // namespace zorv
