#include "launcher/lock.h"

#include <charconv>
#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <thread>

#include "launcher/base/format.h"
#include "launcher/os/files.h"
#include "launcher/os/pid.h"
#include "launcher/os/proc.h"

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

namespace {

// The lock files this process holds, each open with its OS lock, by path.
std::mutex heldMu;
std::map<std::filesystem::path, std::intptr_t>& held() {
  static std::map<std::filesystem::path, std::intptr_t> files;  // guarded by heldMu
  return files;
}

// Whether this process already holds the lock at path; a held file that was
// removed or replaced meanwhile is let go.
bool alreadyHeld(const std::filesystem::path& path) {
  std::lock_guard lock(heldMu);
  const auto it = held().find(path);
  if (it == held().end()) return false;
  if (lockFileIsAt(it->second, path) && lockHolder(path) == ownPid()) return true;
  closeLockFile(it->second);
  held().erase(it);
  return false;
}

constexpr int kPasses = 50;
constexpr auto kUnreadableWait = std::chrono::milliseconds(20);

}  // namespace

LockResult takePidLock(const std::filesystem::path& path) {
  const FolderGuard guard(path);
  if (alreadyHeld(path)) return {};
  for (int pass = 0; pass < kPasses; pass++) {
    const OsLockFile f = openLockFile(path);
    if (f.err) {
      closeLockFile(f.handle);
      return {0, f.err};
    }
    if (f.locked) {
      // The file may have been removed by its last holder between our open and our lock.
      if (!lockFileIsAt(f.handle, path)) {
        closeLockFile(f.handle);
        continue;
      }
      if (Error err = writeLockFile(f.handle, path, std::to_string(ownPid()) + "\n")) {
        closeLockFile(f.handle);
        (void)removeFile(path);
        return {0, err};
      }
      std::lock_guard lock(heldMu);
      held()[path] = f.handle;
      return {};
    }
    closeLockFile(f.handle);
    const int holder = lockHolder(path);
    if (holder > 0 && holder != ownPid() && holder != parentPid()) {
      if (pidAlive(holder)) return {holder, {}};
      // Locked, yet naming a process that has ended: the file still holds a stale
      // id that its new taker has not overwritten yet (Windows has no folder guard
      // to keep us out meanwhile).
      std::this_thread::sleep_for(kUnreadableWait);
      continue;
    }
    if (holder > 0) {
      // The launcher that started this one hands over: its OS lock stays on the
      // old file, which it lets go when it ends; this one takes a fresh file.
      if (Error err = removeFile(path)) return {0, err};
      continue;
    }
    // Locked but no id yet: its taker is still writing it.
    std::this_thread::sleep_for(kUnreadableWait);
  }
  if (const int holder = lockHolder(path); holder > 0) return {holder, {}};
  return {0, errorf("cannot take %s", path)};
}

void releasePidLock(const std::filesystem::path& path) {
  const FolderGuard guard(path);
  if (lockHolder(path) == ownPid()) (void)removeFile(path);
  std::lock_guard lock(heldMu);
  if (const auto it = held().find(path); it != held().end()) {
    closeLockFile(it->second);
    held().erase(it);
  }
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
