#include <windows.h>

#include "launcher/base/format.h"
#include "launcher/os/appendfile.h"
#include "launcher/os/winerror.h"

namespace zorv {

namespace {

HANDLE h(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// An OVERLAPPED that places a read or write at offset. Both halves all ones mean
// "at the end of the file", which keeps appends whole on a handle that may also
// truncate (FILE_APPEND_DATA alone would refuse SetEndOfFile).
OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

}  // namespace

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = o.handle_;
    o.handle_ = -1;
  }
  return *this;
}

Error AppendFile::open(const std::filesystem::path& path) {
  close();
  // Not inherited by child processes (no security attributes), and shared so that
  // another launcher may append and the player may read the log meanwhile.
  const HANDLE f = CreateFileW(sysPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return winError("open", path, GetLastError());
  handle_ = reinterpret_cast<std::intptr_t>(f);
  return Error();
}

void AppendFile::close() {
  if (handle_ != -1) CloseHandle(h(handle_));
  handle_ = -1;
}

void AppendFile::append(std::string_view bytes) {
  OVERLAPPED end = at(~std::uint64_t{0});
  DWORD written = 0;
  (void)WriteFile(h(handle_), bytes.data(), static_cast<DWORD>(bytes.size()), &written, &end);
}

std::int64_t AppendFile::size() const {
  LARGE_INTEGER n{};
  if (!GetFileSizeEx(h(handle_), &n)) return -1;
  return static_cast<std::int64_t>(n.QuadPart);
}

std::string AppendFile::readAt(std::int64_t offset, std::size_t n) const {
  std::string buf(n, '\0');
  OVERLAPPED from = at(static_cast<std::uint64_t>(offset));
  DWORD got = 0;
  if (!ReadFile(h(handle_), buf.data(), static_cast<DWORD>(buf.size()), &got, &from)) got = 0;
  buf.resize(got);
  return buf;
}

bool AppendFile::truncate() {
  LARGE_INTEGER zero{};
  return SetFilePointerEx(h(handle_), zero, nullptr, FILE_BEGIN) && SetEndOfFile(h(handle_));
}

}  // namespace zorv
