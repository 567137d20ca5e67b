/*
 * Turns an in-memory map of files into a published build on a test host, and reads an installed
 * tree back into the same kind of map for comparison. Each file is cut at fixed offsets, every
 * piece is compressed and served under its hash, and the index collects the hashes and sizes as it
 * goes. The archive, the index and the optional signature follow, and the manifest is filled from
 * their exact bytes. The remaining functions inspect what came of it: chunk requests on the host,
 * and file bytes or execute bits on disk.
 */
#include "tests/chunkstore.h"

#include <zstd.h>

#include <random>

#include "launcher/base/signature.h"
#include "launcher/index.h"
#include "tests/testutil.h"
#include "tests/zipmaker.h"

namespace zorv::test {

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string zstdFrame(std::string_view bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  // Shrinks the worst-case buffer to the length the compressor returned, since the index records
  // the frame's exact size.
  out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3));
  return out;
}

Manifest publishIndexed(TestHost& host, const std::string& build, const BuildFiles& files, const std::string& exeName,
                        const std::string& keyPem, const std::set<std::string>& executables) {
  std::vector<ZipEntry> entries;
  BuildIndex ix;
  ix.Build = build;
  ix.Store = "../chunks/";
  for (const auto& [path, bytes] : files) {
    const unsigned mode = path == exeName || executables.count(path) ? 0755 : 0644;
    entries.push_back({"Zorvantis/" + path, bytes, mode});
    IndexFile f{path, static_cast<std::int64_t>(bytes.size()), mode, sha256Of(bytes), {}};
    // An empty file never enters this loop: it is indexed with size 0 and no chunks. A file of
    // 20000 bytes gives pieces of 16384 and 3616.
    for (std::size_t at = 0; at < bytes.size(); at += kTestChunk) {
      const std::string piece = bytes.substr(at, kTestChunk);
      const std::string frame = zstdFrame(piece);
      const IndexChunk c{sha256Of(piece), static_cast<std::int64_t>(piece.size()), static_cast<std::int64_t>(frame.size())};
      host.serve("/chunks/" + chunkName(c.Sha256), frame);
      f.Chunks.push_back(c);
    }
    ix.Files.push_back(std::move(f));
    const auto slash = path.rfind('/');
    // Lists only the direct parent, once per file in it: data/new/extra.bin adds data/new but not
    // data.
    if (slash != std::string::npos) ix.Folders.push_back(path.substr(0, slash));
  }
  const std::string zip = makeZip(entries), index = dumpIndex(ix);
  host.serve("/builds/" + build + ".zip", zip);
  host.serve("/builds/" + build + ".index.json", index);
  if (!keyPem.empty()) host.serve("/builds/" + build + ".index.json.sig", signBytes(keyPem, index).signature + "\n");
  Manifest m;
  m.Build = build;
  m.Zip = host.url("/builds/" + build + ".zip");
  m.Size = static_cast<std::int64_t>(zip.size());
  m.Sha256 = sha256Of(zip);
  m.Index.URL = host.url("/builds/" + build + ".index.json");
  m.Index.Sha256 = sha256Of(index);
  m.Index.Size = static_cast<std::int64_t>(index.size());
  return m;
}

int chunkRequests(const TestHost& host) {
  int n = 0;
  for (const auto& r : host.requests()) n += r.path.starts_with("/chunks/");
  return n;
}

BuildFiles filesUnder(const std::filesystem::path& root) {
  BuildFiles files;
  // The iterator does not descend into links to folders, so files behind one are absent from the
  // result.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files[std::filesystem::relative(e.path(), root).generic_string()] = slurp(e.path());
  }
  return files;
}

std::set<std::string> executablesUnder(const std::filesystem::path& root) {
  std::set<std::string> out;
#ifndef _WIN32
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const auto perms = e.status().permissions();
    if (e.is_regular_file() && (perms & std::filesystem::perms::owner_exec) != std::filesystem::perms::none) {
      out.insert(std::filesystem::relative(e.path(), root).generic_string());
    }
  }
#else
  (void)root;
#endif
  return out;
}

}  // namespace zorv::test
