// A build published the way the publish tool lays out an indexed build, for tests of
// delta updates: the archive under builds/, its index beside it, and every chunk in
// the store under chunks/, all served by a test host. Chunks are cut at fixed sizes:
// the launcher takes chunks as the index gives them, however they were cut.
#pragma once

#include <map>
#include <set>
#include <string>

#include "launcher/manifest.h"
#include "tests/host.h"

namespace zorv::test {

// Relative path to bytes; the game executable (and any file named in executables)
// gets mode 0755, the rest 0644.
using BuildFiles = std::map<std::string, std::string>;

inline constexpr std::size_t kTestChunk = 16 * 1024;

// Serves build on host: /builds/BUILD.zip (files under the top folder "Zorvantis"),
// /builds/BUILD.index.json (and .sig beside it when keyPem is a private key), and
// /chunks/…; gives the manifest naming them. exeName is the file that gets 0755.
Manifest publishIndexed(TestHost& host, const std::string& build, const BuildFiles& files, const std::string& exeName,
                        const std::string& keyPem = "", const std::set<std::string>& executables = {});

// Requests the host received for chunks.
int chunkRequests(const TestHost& host);

// n bytes that do not compress, the same for the same seed.
std::string randomBytes(std::size_t n, unsigned seed);
// One zstd frame of bytes, carrying its content size, as the chunk store holds it.
std::string zstdFrame(std::string_view bytes);

// Every regular file under root with its bytes, by "/"-separated relative path.
BuildFiles filesUnder(const std::filesystem::path& root);
// The regular files under root that have an execute bit (none on Windows).
std::set<std::string> executablesUnder(const std::filesystem::path& root);

}  // namespace zorv::test
