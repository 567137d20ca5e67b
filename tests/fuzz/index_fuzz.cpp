// libFuzzer target: the build index reader must never crash, and an accepted index
// holds what the reader promises (format, build and store, safe paths sorted without
// repeats, chunks within bounds adding up to each file's size) and reads back the
// same after it is written out again. The same bytes read as an index patch must not
// crash either: an accepted patch applied to an index gives one the reader takes,
// and the patch from a fixed index to an accepted one makes it byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/index.h"
#include "launcher/update.h"

namespace {

const zorv::BuildIndex& base() {
  static const zorv::BuildIndex ix = [] {
    zorv::BuildIndex b;
    b.Build = "base";
    b.Store = "chunks/";
    b.Folders = {"a"};
    b.Files = {{"a/x", 3, 0644, std::string(64, '1'), {{std::string(64, '2'), 3, 9}}},
               {"b", 0, 0755, std::string(64, '3'), {}}};
    return b;
  }();
  return ix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const zorv::IndexPatchResult p = zorv::parseIndexPatch(bytes);
  if (p.err.ok() && !zorv::parseIndex(zorv::dumpIndex(zorv::applyIndexPatch(base(), p.patch))).err.ok()) std::abort();
  const zorv::IndexResult r = zorv::parseIndex(bytes);
  if (!r.err.ok()) return 0;
  const std::string patch = zorv::dumpIndexPatch(zorv::diffIndexes(base(), std::string(64, '0'), r.index));
  const zorv::IndexPatchResult back = zorv::parseIndexPatch(patch);
  if (!back.err.ok() || zorv::dumpIndex(zorv::applyIndexPatch(base(), back.patch)) != zorv::dumpIndex(r.index)) {
    std::abort();
  }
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
  const zorv::IndexResult again = zorv::parseIndex(zorv::dumpIndex(ix));
  if (!again.err.ok() || again.index.Files.size() != ix.Files.size() || again.index.Folders != ix.Folders) std::abort();
  return 0;
}
