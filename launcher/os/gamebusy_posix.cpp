#include <unistd.h>

#include <cstdlib>
#include <string>

#include "launcher/os/gamebusy.h"

namespace zorv {

namespace {

// The path a /proc link names; "" when it cannot be read (a process of another user
// that this one may not inspect, or one that just ended).
std::filesystem::path procLink(const std::filesystem::path& link) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink(link, ec);
  return ec ? std::filesystem::path() : p;
}

bool inside(const std::filesystem::path& p, const std::filesystem::path& folder) {
  const std::filesystem::path rel = p.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

// Linux lets a running executable be renamed, so the rename probe cannot see a
// running game. Instead: busy when a live process runs game/E, or works in a folder
// inside game/ (the launcher always starts the game there).
bool gameBusy(const std::filesystem::path& exe) { return !gameProcesses(exe).empty(); }

std::vector<int> gameProcesses(const std::filesystem::path& exe) {
  std::vector<int> found;
  std::error_code ec;
  if (!std::filesystem::exists(exe, ec)) return found;
  const std::filesystem::path exeReal = std::filesystem::canonical(exe, ec);
  if (ec) return found;
  const std::filesystem::path gameDir = exeReal.parent_path();
  const pid_t self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::atoi(name.c_str());
    if (pid == self) continue;
    const std::filesystem::path cwd = procLink(entry.path() / "cwd");
    if (procLink(entry.path() / "exe") == exeReal || (!cwd.empty() && inside(cwd, gameDir))) found.push_back(pid);
  }
  return found;
}

}  // namespace zorv
