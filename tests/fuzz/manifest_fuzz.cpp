// libFuzzer target: the manifest reader must never crash, and an accepted manifest
// always has its three required fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zorv::ManifestResult r = zorv::parseManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r.err.ok() && (r.manifest.Build.empty() || r.manifest.Zip.empty() || r.manifest.Sha256.empty())) std::abort();
  return 0;
}
