// Runs one self-update of itself, for the end-to-end test: fetches the manifest
// named by ZORV_SELFUPDATE_MANIFEST and calls selfUpdateHooks with its own path, the
// root folder ZORV_SELFUPDATE_ROOT and its own arguments. Prints "started" and exits
// 0 when the new launcher was started, prints "not started" and exits 3 when no
// update was wanted, and prints the error and exits 1 otherwise. ZORV_SELFUPDATE_WAIT_MS,
// when set, is how long it waits for the new launcher to mark itself healthy.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/base/clock.h"
#include "launcher/base/context.h"
#include "launcher/manifest.h"
#include "launcher/os/proc.h"
#include "launcher/selfupdate.h"

int main(int argc, char** argv) {
  const char* url = std::getenv("ZORV_SELFUPDATE_MANIFEST");
  const char* root = std::getenv("ZORV_SELFUPDATE_ROOT");
  if (!url || !root) {
    std::fprintf(stderr, "ZORV_SELFUPDATE_MANIFEST and ZORV_SELFUPDATE_ROOT must be set\n");
    return 2;
  }
  const zorv::ManifestResult fetched = zorv::fetchManifest(url);
  if (fetched.err) {
    std::printf("%s\n", fetched.err.message().c_str());
    return 1;
  }
  // The test of a new launcher that never starts properly waits less than a player would.
  if (const char* ms = std::getenv("ZORV_SELFUPDATE_WAIT_MS")) {
    const auto limit = std::chrono::milliseconds(std::atoi(ms));
    zorv::awaitLauncherHealthyFunc = [limit](const std::filesystem::path& r, const std::string& v, zorv::Duration,
                                             int started) { return zorv::awaitLauncherHealthy(r, v, limit, started); };
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  const zorv::SelfUpdateResult r =
      zorv::selfUpdateHooks(zorv::Context::background(), zorv::selfExePath(), root, fetched.manifest, args, {}, {},
                            {}, zorv::realClock());
  if (r.err) {
    std::printf("%s\n", r.err.message().c_str());
    return 1;
  }
  std::printf("%s\n", r.started ? "started" : "not started");
  return r.started ? 0 : 3;
}
