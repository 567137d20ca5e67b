#include <unistd.h>

#include <system_error>

#include "launcher/os/proc.h"

namespace zorv {

int ownPid() { return static_cast<int>(::getpid()); }

int parentPid() { return static_cast<int>(::getppid()); }

std::filesystem::path selfExePath() {
  std::error_code ec;
  // The kernel's link already names the resolved file; canonical() settles the rest.
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  std::filesystem::path resolved = std::filesystem::canonical(p, ec);
  return ec ? p : resolved;
}

}  // namespace zorv
