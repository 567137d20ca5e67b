// libFuzzer target: the build index reader must never crash, and an accepted index
// holds what the reader promises (format, build and store, safe paths sorted without
// repeats, chunks within bounds adding up to each file's size) and reads back the
// same after it is written out again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/index.h"
#include "launcher/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zorv::IndexResult r = zorv::parseIndex(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r.err.ok()) return 0;
  const zorv::BuildIndex& ix = r.index;
  if (ix.Format != zorv::kIndexFormat || ix.Build.empty() || ix.Store.empty()) std::abort();
  for (std::size_t i = 0; i < ix.Files.size(); i++) {
    const zorv::IndexFile& f = ix.Files[i];
    if (!zorv::safeBuildPath(f.Path) || (i > 0 && !(ix.Files[i - 1].Path < f.Path)) || f.Mode > 0777) std::abort();
    std::int64_t sum = 0;
    for (const zorv::IndexChunk& c : f.Chunks) {
      if (c.Size < 1 || c.Size > zorv::kIndexMaxChunk || c.ZSize < 1) std::abort();
      sum += c.Size;
    }
    if (sum != f.Size) std::abort();
  }
  const zorv::IndexResult back = zorv::parseIndex(zorv::dumpIndex(ix));
  if (!back.err.ok() || back.index.Files.size() != ix.Files.size() || back.index.Folders != ix.Folders) std::abort();
  return 0;
}
