// A file that lines are appended to: the launcher log (see appendfile_*.cpp). It is
// opened for reading and appending, so each append lands at the end of the file even
// while another process appends to it too, and the newest part can be read back.
// One AppendFile is not safe for concurrent use: its owner serializes every call
// (the log holds its mutex around them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "launcher/base/error.h"

namespace zorv {

class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile() { close(); }
  AppendFile(AppendFile&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }
  AppendFile& operator=(AppendFile&& o) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens path, creating it with the permission bits 0644 (less the umask) when it is
  // missing; the file opened before is closed first. "open PATH: reason" on failure.
  Error open(const std::filesystem::path& path);
  void close();
  bool isOpen() const { return handle_ != -1; }

  // Appends bytes with one write; a short or failed write is ignored (best effort).
  void append(std::string_view bytes);
  // The file's size in bytes; -1 when it cannot be read.
  std::int64_t size() const;
  // Up to n bytes from offset; fewer at the end of the file, none on failure.
  std::string readAt(std::int64_t offset, std::size_t n) const;
  // Empties the file; false when that failed (the file is unchanged then).
  bool truncate();

 private:
  std::intptr_t handle_ = -1;  // a descriptor or a HANDLE; -1 when closed
};

}  // namespace zorv
