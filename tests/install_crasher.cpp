// Runs one game install and stops dead at a named point, for the crash test.
// Usage: install_crasher DIR EXE BUILD ZIP_URL SHA256 POINT
// POINT is "download" (the first progress report of the download) or one of the
// install's own checkpoints ("unpacking", "swapping", "swapped", "recorded"). On
// reaching it the program prints "at POINT" and waits to be killed. Without reaching
// it, it prints the install's outcome and ends.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "launcher/update.h"

namespace {

[[noreturn]] void stopHere(const std::string& point) {
  std::printf("at %s\n", point.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  const std::string dir = argv[1], exe = argv[2], point = argv[6];
  zorv::Manifest m;
  m.Build = argv[3];
  m.Zip = argv[4];
  m.Sha256 = argv[5];
  zorv::installCheckpoint = [&](std::string_view at) {
    if (at == point) stopHere(point);
  };
  const auto progress = [&](std::int64_t done, std::int64_t) {
    if (point == "download" && done > 0) stopHere(point);
  };
  const zorv::Error err =
      zorv::updateGameHooks(zorv::Context::background(), dir, m, exe, progress, nullptr, [](zorv::Duration) {});
  std::printf("done %s\n", err.message().c_str());
  return err ? 1 : 0;
}
