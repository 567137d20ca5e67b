#include "launcher/lock.h"

#include <charconv>
#include <climits>

#include "launcher/base/files.h"
#include "launcher/base/format.h"
#include "launcher/base/proc.h"
#include "launcher/pid.h"

namespace zorv {

namespace {

// Holds the folder guard for one take or release.
class FolderGuard {
 public:
  explicit FolderGuard(const std::filesystem::path& file)
      : handle_(guardFolder(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."))) {}
  ~FolderGuard() { unguardFolder(handle_); }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;

 private:
  int handle_;
};

}  // namespace

int lockHolder(const std::filesystem::path& path) {
  const FileText f = readFile(path, 4096);
  if (f.err) return 0;
  std::string_view s = f.bytes;
  while (!s.empty() && std::string_view(" \t\r\n\v\f").find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && std::string_view(" \t\r\n\v\f").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  if (v < INT_MIN || v > INT_MAX) return 0;
  return static_cast<int>(v);
}

LockResult takePidLock(const std::filesystem::path& path) {
  const FolderGuard guard(path);
  for (int pass = 0; pass < 2; pass++) {
    const CreateResult made = createExclusive(path, std::to_string(ownPid()) + "\n", 0644);
    if (made.err) return {0, made.err};
    if (!made.exists) return {};
    const int holder = lockHolder(path);
    if (holder > 0 && holder != ownPid() && holder != parentPid() && pidAlive(holder)) return {holder, {}};
    if (Error err = removeFile(path)) return {0, err};
  }
  if (const int holder = lockHolder(path); holder > 0) return {holder, {}};
  return {0, errorf("cannot take %s", path)};
}

void releasePidLock(const std::filesystem::path& path) {
  const FolderGuard guard(path);
  if (lockHolder(path) == ownPid()) removeFile(path);
}

LockResult acquireInstanceLock(const std::filesystem::path& installDir) {
  return takePidLock(installDir / "launcher.lock");
}

void releaseInstanceLock(const std::filesystem::path& installDir) { releasePidLock(installDir / "launcher.lock"); }

Error acquireGameLock(const std::filesystem::path& root) {
  const LockResult r = takePidLock(root / "game.lock");
  if (r.err) return r.err;
  if (r.holder > 0) {
    return errorf("ZORVANTIS is already running (launcher pid %d). Close it first, or wait for it to end.", r.holder);
  }
  return Error();
}

void releaseGameLock(const std::filesystem::path& root) { releasePidLock(root / "game.lock"); }

}  // namespace zorv
