// First-run placement: a launcher started from wherever it was downloaded copies
// itself into the install folder, puts a shortcut on the desktop and starts the copy.
#include "launcher/main.h"
#include "launcher/log.h"
#include "launcher/os/exenames.h"
#include "launcher/os/files.h"
#include "launcher/os/shortcut.h"
#include "launcher/selfupdate.h"

namespace zorv {

bool placeLauncher(const std::filesystem::path& self, const std::filesystem::path& installDir,
                   const std::vector<std::string>& args) {
  const FileText bytes = readFile(self, std::size_t{1} << 30);
  if (bytes.err) return false;
  const std::filesystem::path copy = installDir / launcherCopyName();
  // Written in place, not renamed over: a copy that runs cannot be written, and the
  // downloaded launcher then carries on where it is.
  OutFile out;
  if (out.open(copy, OutFile::Mode::Truncate, 0755) || out.write(bytes.bytes) || out.close()) return false;
  // The umask may have taken bits from the new file: the copy is 0755 whatever it is.
  std::error_code ec;
  std::filesystem::permissions(copy, std::filesystem::perms(0755), ec);
  // The copy starts whatever the shortcut gives; a missing shortcut is only noted.
  if (const Error err = desktopShortcut(copy)) logf("desktop shortcut not made: %v", err);
  return !startLauncherProcessFunc(copy, args, installDir, nullptr);
}

}  // namespace zorv
