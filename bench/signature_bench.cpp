// The cost of signed manifests, measured in one run against a manifest served from
// loopback: the Ed25519 check on its own, the plain manifest fetch (its peer), and
// the signed fetch (manifest, .sig beside it, check, sequence store).
// Usage: signature_bench WWWDIR BASEURL   (BASEURL serves WWWDIR, ending in "/")
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "launcher/base/signature.h"
#include "launcher/manifest.h"
#include "launcher/os/files.h"

namespace {

template <typename F>
double microsEach(int n, F f) {
  const auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++) f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: signature_bench WWWDIR BASEURL\n");
    return 2;
  }
  const std::filesystem::path www = argv[1];
  const std::string url = std::string(argv[2]) + "latest.json";
  const zorv::SigningKey key = zorv::newSigningKey();
  std::string raw;
  zorv::decodeBase64(key.publicKey, raw);
  const std::vector<std::string> keys{raw};
  const std::string doc =
      R"({"build":"b1","zip":"https://downloads.zorvantis.example/builds/b1.zip","size":123456789,)"
      R"("sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
      R"("published":"2026-12-15T12:00:00Z","channel":"live","server":{"address":"play.example","port":7777},)"
      R"("launcher":{"version":"1.2.0","url":"https://downloads.zorvantis.example/ZorvantisLauncher.exe",)"
      R"("sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},"sequence":1})";
  const std::string sig = zorv::signBytes(key.privatePem, doc).signature;
  if (zorv::writeFileAtomic(www / "latest.json", doc, 0644) || zorv::writeFileAtomic(www / "latest.json.sig", sig, 0644)) {
    std::fprintf(stderr, "cannot write into %s\n", www.string().c_str());
    return 1;
  }
  const std::filesystem::path dir = www.parent_path() / "channel";
  std::filesystem::create_directories(dir);
  const auto now = std::chrono::system_clock::now();
  bool ok = true;
  // Rounds interleave the three, so that a slow spell of the machine hits all alike.
  double verify = 0, plain = 0, trusted = 0;
  const int rounds = 5;
  for (int r = 0; r < rounds; r++) {
    verify += microsEach(2000, [&] { ok = zorv::verifySignature(keys, doc, sig) && ok; });
    plain += microsEach(200, [&] { ok = !zorv::fetchManifestCtx(zorv::Context::background(), url).err && ok; });
    trusted += microsEach(200, [&] {
      ok = !zorv::fetchTrustedManifest(zorv::Context::background(), url, "live", keys, dir, now).err && ok;
    });
  }
  if (!ok) {
    std::fprintf(stderr, "a check or a fetch failed\n");
    return 1;
  }
  verify /= rounds;
  plain /= rounds;
  trusted /= rounds;
  std::printf("Ed25519 check of a %zu-byte manifest: %.1f us\n", doc.size(), verify);
  std::printf("manifest fetch from loopback, unsigned: %.1f us; signed (with .sig fetch and check): %.1f us\n", plain,
              trusted);
  std::printf("the check is %.1f%% of an unsigned fetch; a signed fetch costs %.2fx an unsigned one\n",
              100.0 * verify / plain, trusted / plain);
  return 0;
}
