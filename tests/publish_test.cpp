// zorvantis-publish run as a process on folders in a temporary folder: the sequence
// and channel of the manifests it writes, the build index, the chunk store beside it,
// what pruning keeps, and the order in which a publish writes the host's files.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <set>

#include "launcher/base/json.h"
#include "launcher/base/sha256.h"
#include "launcher/base/signature.h"
#include "launcher/index.h"
#include "launcher/manifest.h"
#include "tests/testutil.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using test::RunResult;

// Gives n bytes that look random but are the same on every run for the same seed, so chunk
// boundaries and hashes repeat from run to run. Different seeds give the tests files with
// different content.
std::string noise(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    // The top byte is taken because the low bits of such a generator, which wraps at 64 bits,
    // repeat after short periods.
    c = static_cast<char>(seed >> 56);
  }
  return out;
}

// Sets up a small game folder and an empty place for the host, and runs the publisher on them as a
// separate process. The tests then judge only its exit status, its output and the files it left.
// readIndex(), store() and hashes() turn those files into values that can be compared as sets.
class PublishIndex : public ::testing::Test {
 protected:
  // The folder holds the cases an index has to get right: an executable, two files with equal
  // bytes, a file with no bytes and a folder with no files. Tests that count files or look them up
  // by position rely on exactly these four.
  void SetUp() override {
    fs::create_directories(game / "data");
    fs::create_directories(game / "saves");  // empty, and listed all the same
    test::spit(game / "Zorvantis.x86_64", "#!/bin/sh\n");
    // Set outright, so that the mode expected in the index does not depend on the umask of the
    // test run.
    fs::permissions(game / "Zorvantis.x86_64", fs::perms(0755));
    big = noise(3 << 20, 1);
    test::spit(game / "data" / "main.pck", big);
    test::spit(game / "data" / "copy.pck", big);  // the same chunks again
    test::spit(game / "data" / "empty.txt", "");
  }

  // The extra flags go in before the game folder, which is the last argument. The index is always
  // asked for here; publishTo() is the form without it.
  RunResult publish(const std::string& build, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {PUBLISH_EXE, "-host", host.string(), "-base", base, "-build", build, "-index"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(game.string());
    return test::run(argv);
  }
  // Pruning works on what already lies on the host, so neither a base address nor a game folder is
  // passed.
  RunResult prune(int keep) { return test::run({PUBLISH_EXE, "-host", host.string(), "-prune", std::to_string(keep)}); }

  // A failed parse is reported with EXPECT, since ASSERT cannot be used in a function that returns
  // a value. The test goes on with whatever index came back.
  BuildIndex readIndex(const std::string& build) {
    const IndexResult r = parseIndex(test::slurp(host / "builds" / (build + ".index.json")));
    EXPECT_TRUE(r.err.ok()) << r.err.message();
    return r.index;
  }

  // The chunks in the store by hash, each checked to decompress to bytes of that hash.
  std::map<std::string, std::string> store() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(host / "chunks")) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      const std::string frame = test::slurp(e.path());
      // This needs frames that record their content size in the header. Without it zstd returns a
      // huge marker value, and making the string would throw.
      std::string bytes(ZSTD_getFrameContentSize(frame.data(), frame.size()), '\0');
      EXPECT_EQ(ZSTD_decompress(bytes.data(), bytes.size(), frame.data(), frame.size()), bytes.size()) << name;
      // A chunk is named by the hash of its bytes before compression and lies in a folder named by
      // the first two digits of that hash. A file under the wrong name or in the wrong folder
      // fails here, in whichever test reads the store.
      EXPECT_EQ(name, test::sha256Of(bytes) + ".zst");
      EXPECT_EQ(e.path().parent_path().filename().string(), name.substr(0, 2));
      // The key is the 64 hex digits without ".zst", the same form as Sha256 in an index, so both
      // can be compared directly.
      out[name.substr(0, 64)] = bytes;
    }
    return out;
  }

  // A chunk used by several files, or several times in one, counts once. That makes the size of
  // this set the number of files the store should hold for the build.
  static std::set<std::string> hashes(const BuildIndex& ix) {
    std::set<std::string> out;
    for (const IndexFile& f : ix.Files) {
      for (const IndexChunk& c : f.Chunks) out.insert(c.Sha256);
    }
    return out;
  }

  // Must stay the first member: game and host are built from it, and members are initialised in
  // the order they are declared.
  test::TempDir dir;
  fs::path game = dir / "game";
  fs::path host = dir / "host";
  // Ends in a slash because the expected addresses are made by appending "chunks/" or "builds/"
  // directly.
  std::string base = "https://dl.example/z/";
  std::string big;
};

// Rebuilds each file from the store alone, joining its chunks in the order listed, and compares
// bytes, hash and mode with the game folder.
TEST_F(PublishIndex, WritesAnIndexWhoseChunksRebuildEveryFile) {
  const RunResult r = publish("b1");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const BuildIndex ix = readIndex("b1");
  EXPECT_EQ(ix.Build, "b1");
  EXPECT_EQ(ix.Store, base + "chunks/");
  EXPECT_EQ(ix.Folders, (std::vector<std::string>{"data", "saves"}));
  ASSERT_EQ(ix.Files.size(), 4u);

  const std::map<std::string, std::string> chunks = store();
  EXPECT_EQ(chunks.size(), hashes(ix).size());  // the copy's chunks are stored once
  for (const IndexFile& f : ix.Files) {
    std::string rebuilt;
    for (const IndexChunk& c : f.Chunks) {
      ASSERT_TRUE(chunks.contains(c.Sha256)) << f.Path;
      rebuilt += chunks.at(c.Sha256);
      // ZSize is the size of the compressed file in the store, not of the bytes it expands to.
      EXPECT_EQ(static_cast<std::uintmax_t>(c.ZSize), fs::file_size(host / "chunks" / chunkName(c.Sha256)));
    }
    const std::string bytes = test::slurp(game / f.Path);
    EXPECT_EQ(rebuilt, bytes) << f.Path;
    EXPECT_EQ(f.Sha256, test::sha256Of(bytes)) << f.Path;
    EXPECT_EQ(f.Mode, test::modeOf(game / f.Path)) << f.Path;
  }
  // The files are sorted by the bytes of their paths, so the capital Z comes before "data/". The
  // order is Zorvantis.x86_64, data/copy.pck, data/empty.txt, data/main.pck, which gives the
  // positions used below.
  EXPECT_EQ(ix.Files[0].Path, "Zorvantis.x86_64");
  EXPECT_EQ(ix.Files[0].Mode, 0755u);
  EXPECT_EQ(ix.Files[3].Path, "data/main.pck");
  // Three mebibytes in at least four chunks, so there are boundaries inside the file for a later
  // change to fall between.
  EXPECT_GT(ix.Files[3].Chunks.size(), 3u);
  EXPECT_TRUE(ix.Files[2].Chunks.empty());  // data/empty.txt

  // The manifest names the index exactly as it lies on the host.
  const ManifestResult m = parseManifest(test::slurp(host / "latest.json"));
  ASSERT_TRUE(m.err.ok()) << m.err.message();
  const std::string indexBytes = test::slurp(host / "builds" / "b1.index.json");
  EXPECT_EQ(m.manifest.Index.URL, base + "builds/b1.index.json");
  EXPECT_EQ(m.manifest.Index.Sha256, test::sha256Of(indexBytes));
  EXPECT_EQ(m.manifest.Index.Size, static_cast<std::int64_t>(indexBytes.size()));
  // Index and manifest carry the same publish time, letter for letter.
  EXPECT_EQ(ix.Published, m.manifest.Published);
}

// Publishes two builds that differ by a small insertion, then checks in turn the store, the index
// patch, and pruning with latest.json naming first the old build and then the new one.
TEST_F(PublishIndex, ASecondBuildAddsOnlyWhatChangedAndPruneDropsWhatNoNewerBuildUses) {
  ASSERT_EQ(publish("b1").status, 0);
  const BuildIndex b1 = readIndex("b1");
  // Kept so that a rollback can be played later by writing it back.
  const std::string b1Manifest = test::slurp(host / "latest.json");
  // A chunk both builds share keeps its file: it is not written again.
  const fs::path kept = host / "chunks" / chunkName(b1.Files.back().Chunks.back().Sha256);
  struct stat before {};
  ASSERT_EQ(::stat(kept.c_str(), &before), 0);

  // Seven bytes in the middle move everything behind them. Chunks cut at fixed offsets would all
  // change from there on; the limit of three new chunks holds only when boundaries follow the
  // content. The last chunk, watched through kept, lies behind the insertion and must come out the
  // same.
  const std::string patched = std::string(big).insert(big.size() / 2, "a patch");
  test::spit(game / "data" / "main.pck", patched);
  test::spit(game / "data" / "copy.pck", patched);
  const RunResult r = publish("b2");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const BuildIndex b2 = readIndex("b2");
  const std::set<std::string> h1 = hashes(b1), h2 = hashes(b2);
  std::set<std::string> all = h1, onlyB1;
  all.insert(h2.begin(), h2.end());
  for (const std::string& h : h1) {
    if (!h2.contains(h)) onlyB1.insert(h);
  }
  // A publish without -prune removes nothing, so the store holds the union of both builds.
  EXPECT_EQ(store().size(), all.size());
  EXPECT_GE(onlyB1.size(), 1u);
  EXPECT_LE(all.size() - h1.size(), 3u) << "an insertion in the middle adds a few chunks, not the file";

  // The manifest offers a patch from b1's index, which makes b2's exactly.
  const Manifest m2 = parseManifest(test::slurp(host / "latest.json")).manifest;
  const std::string b1Bytes = test::slurp(host / "builds" / "b1.index.json");
  const std::string b1Sha = test::sha256Of(b1Bytes);
  // The patch is named after the build it leads to and the first 16 digits of the hash of the
  // index it starts from.
  const std::string patchName = "b2.index-patch-" + b1Sha.substr(0, 16) + ".json";
  ASSERT_EQ(m2.Index.Patches.size(), 1u);
  EXPECT_EQ(m2.Index.Patches[0].From, b1Sha);
  EXPECT_EQ(m2.Index.Patches[0].URL, base + "builds/" + patchName);
  const std::string patchBytes = test::slurp(host / "builds" / patchName);
  EXPECT_EQ(m2.Index.Patches[0].Size, static_cast<std::int64_t>(patchBytes.size()));
  const IndexPatchResult patch = parseIndexPatch(patchBytes);
  ASSERT_TRUE(patch.err.ok()) << patch.err.message();
  EXPECT_EQ(patch.patch.Next.Files.size(), 2u) << "main.pck and copy.pck";
  // Compared as bytes, not as parsed values: the manifest names the index by hash and size, so a
  // patched copy has to be written out exactly as the published one.
  EXPECT_EQ(dumpIndex(applyIndexPatch(parseIndex(b1Bytes).index, patch.patch)),
            test::slurp(host / "builds" / "b2.index.json"));
  struct stat after {};
  ASSERT_EQ(::stat(kept.c_str(), &after), 0);
  // A new file renamed into place would change the inode, and writing into the old one would
  // change the time, so the two checks together cover both ways.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // While latest.json still names b1 (a rollback), its chunks stay.
  const std::string b2Manifest = test::slurp(host / "latest.json");
  // With one build kept, b2 counts as the newest, and b1 is held only because latest.json names
  // it. That is why nothing may go.
  test::spit(host / "latest.json", b1Manifest);
  RunResult p = prune(1);
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_EQ(store().size(), all.size());

  test::spit(host / "latest.json", b2Manifest);
  p = prune(1);
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_TRUE(test::contains(p.out, "pruned " + std::to_string(onlyB1.size()) + " chunks")) << p.out;
  std::set<std::string> left;
  for (const auto& [h, bytes] : store()) left.insert(h);
  // The sets must be equal, which catches both a chunk wrongly kept and one wrongly removed.
  EXPECT_EQ(left, h2);

  // Pruning again with two builds kept removes nothing more.
  p = prune(2);
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_EQ(store().size(), h2.size());
}

TEST_F(PublishIndex, PruneRunsAfterAPublishAndKeepsTheNewestBuilds) {
  ASSERT_EQ(publish("b1").status, 0);
  test::spit(game / "data" / "main.pck", noise(1 << 20, 2));
  ASSERT_EQ(publish("b2").status, 0);
  test::spit(game / "data" / "main.pck", noise(1 << 20, 3));
  const RunResult r = publish("b3", {"-prune", "2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The wanted set is the union of the two builds kept. Chunks they share, such as those of
  // copy.pck, are in it once.
  std::set<std::string> wanted = hashes(readIndex("b2")), left;
  for (const std::string& h : hashes(readIndex("b3"))) wanted.insert(h);
  for (const auto& [h, bytes] : store()) left.insert(h);
  EXPECT_EQ(left, wanted);
}

// An index that cannot be read might name chunks that no other index does, so pruning has to give
// up before it removes the first file. Hence the same count afterwards.
TEST_F(PublishIndex, PruneStopsOnAnIndexItCannotRead) {
  ASSERT_EQ(publish("b1").status, 0);
  test::spit(game / "data" / "main.pck", "new");
  ASSERT_EQ(publish("b2").status, 0);
  const std::size_t count = store().size();
  test::spit(host / "builds" / "b0.index.json", "{\"format\": 1, \"build\": ");
  const RunResult p = prune(1);
  EXPECT_EQ(p.status, 1);
  EXPECT_TRUE(test::contains(p.err, "b0.index.json: index: bad json")) << p.err;
  EXPECT_EQ(store().size(), count);
  // Keeping no builds is refused with status 2, while the failure above gives 1.
  EXPECT_EQ(prune(0).status, 2);
}

TEST_F(PublishIndex, TheIndexIsSignedWithTheManifest) {
  const RunResult r = publish("b1", {"-sign", TEST_SIGNING_KEY});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The public key is derived from the signing key file, so the two halves belong together without
  // a second file to keep in step.
  const PublicKeysResult keys = parsePublicKeys(readSigningKey(test::slurp(TEST_SIGNING_KEY)).publicKey);
  ASSERT_TRUE(keys.err.ok());
  const std::string bytes = test::slurp(host / "builds" / "b1.index.json");
  // The signature covers the index file byte for byte as it lies on the host, so it is checked
  // against the file and not a parsed copy.
  EXPECT_TRUE(verifySignature(keys.keys, bytes, test::slurp(host / "builds" / "b1.index.json.sig")));
}

TEST_F(PublishIndex, ANameTheLauncherWouldRefuseStopsThePublish) {
  // Names that Windows cannot hold as written, and names that are one file there.
  const struct {
    std::vector<std::string> names;
    std::string why;
  } cases[] = {
      {{"data/a\\b.txt"}, "cannot publish \"data/a\\\\b.txt\": Windows cannot hold that name"},
      {{"data/a.txt."}, "cannot publish \"data/a.txt.\": Windows cannot hold that name"},
      {{"data/f2.bin", "data/F2.BIN"},
       "cannot publish \"data/F2.BIN\" and \"data/f2.bin\": they differ only in letter case"},
      {{"Data/x.bin"}, "cannot publish \"Data\" and \"data\": they differ only in letter case"},
  };
  // Every row publishes under the same build name, which works because a refused publish leaves no
  // archive, index or manifest behind. The added files are removed again, so one row's names
  // cannot cause the next row's error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names[0]);
    for (const std::string& name : c.names) {
      fs::create_directories((game / name).parent_path());
      test::spit(game / name, "x");
    }
    const RunResult r = publish("b1");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(test::contains(r.err, c.why)) << r.err;
    EXPECT_FALSE(fs::exists(host / "builds" / "b1.zip"));
    EXPECT_FALSE(fs::exists(host / "builds" / "b1.index.json"));
    EXPECT_FALSE(fs::exists(host / "latest.json"));
    for (const std::string& name : c.names) fs::remove(game / name);
    // Removes the folder that only the last row makes. In the other rows it is not there, and
    // fs::remove then does nothing.
    fs::remove(game / "Data");
  }
}


// ---- the manifest's sequence and channel

class PublishSequence : public PublishIndex {
 protected:
  // A plain publish (no index) of build into folder, with extra flags.
  RunResult publishTo(const fs::path& folder, const std::string& build, std::vector<std::string> extra = {}) {
    // The host folder is a parameter, so one test can publish to several hosts. The game folder
    // stays last, behind the extra flags.
    std::vector<std::string> argv = {PUBLISH_EXE, "-host", folder.string(), "-base", base, "-build", build};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(game.string());
    return test::run(argv);
  }
  static std::int64_t sequenceIn(const fs::path& manifest) {
    // Reads the raw JSON instead of going through parseManifest, so the test sees the number as
    // written. A missing key or a value that is not a number throws and fails the test.
    const Json j = Json::parse(test::slurp(manifest));
    return j.at("sequence").get<std::int64_t>();
  }
  static std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

TEST_F(PublishSequence, TheSequenceIsThePublishTimeAndNeverGoesBack) {
  // Taken before the run, and the clock is read again after it, so the sequence must fall within
  // the time the publish took.
  const std::int64_t before = nowSeconds();
  RunResult r = publishTo(host, "b1");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::int64_t first = sequenceIn(host / "latest.json");
  EXPECT_GE(first, before);
  EXPECT_LE(first, nowSeconds());
  EXPECT_EQ(parseManifest(test::slurp(host / "latest.json")).manifest.Channel, "live") << "the channel is always named";

  // Within the same second the next publish still goes up by one.
  ASSERT_EQ(publishTo(host, "b2").status, 0);
  // Both publishes may fall in one second, when the clock alone would give the same number twice.
  // The new sequence therefore has to be above the old one as well as follow the clock.
  const std::int64_t second = sequenceIn(host / "latest.json");
  EXPECT_GT(second, first);

  // A sequence far ahead (set by hand once) is followed, not replaced by the clock.
  ASSERT_EQ(publishTo(host, "b3", {"-sequence", "99999999999"}).status, 0);
  EXPECT_EQ(sequenceIn(host / "latest.json"), 99999999999);
  // The clock is far below 99999999999, so the next number is that plus one, 100000000000.
  ASSERT_EQ(publishTo(host, "b4").status, 0);
  EXPECT_EQ(sequenceIn(host / "latest.json"), 100000000000);

  // A fresh folder (a new machine, another CDN) follows what the same clock gave
  // before: launchers take a sequence equal to the one they hold.
  const fs::path fresh = dir / "fresh";
  r = publishTo(fresh, "b5", {"-channel", "ptr"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The ptr channel has its manifest in a folder of its own. The fresh host knows nothing of the
  // large number set by hand, so its sequence comes from the clock and is at least that of the
  // first publish.
  EXPECT_GE(sequenceIn(fresh / "ptr" / "latest.json"), first);
  EXPECT_EQ(parseManifest(test::slurp(fresh / "ptr" / "latest.json")).manifest.Channel, "ptr");
}

// If a damaged manifest were taken for none at all, the sequence could fall below one already
// published. The publish stops instead, and the only way on is a number given by hand.
TEST_F(PublishSequence, AManifestThatCannotBeReadStopsThePublishUnlessASequenceIsGiven) {
  ASSERT_EQ(publishTo(host, "b1").status, 0);
  const std::string good = test::slurp(host / "latest.json");
  struct Case {
    const char* what;
    std::string manifest;
    std::string says;
  };
  const Case cases[] = {
      {"cut to 100 bytes", good.substr(0, 100), "latest.json is not a manifest that can be read"},
      {"a sequence that is text", R"({"build":"b1","sequence":"7"})", "has a sequence that is not a whole number"},
      {"a sequence with a fraction", R"({"build":"b1","sequence":7.5})", "has a sequence that is not a whole number"},
      {"not an object", "[1,2]", "latest.json is not a manifest that can be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::spit(host / "latest.json", c.manifest);
    RunResult r = publishTo(host, "b2");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(test::contains(r.err, c.says)) << r.err;
    EXPECT_TRUE(test::contains(r.err, "or give -sequence N above the last one published")) << r.err;
    EXPECT_EQ(test::slurp(host / "latest.json"), c.manifest) << "nothing is replaced";
    // The refusal comes before any packing, so no archive is left either.
    EXPECT_FALSE(fs::exists(host / "builds" / "b2.zip"));

    r = publishTo(host, "b2", {"-sequence", "4242"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // A number given by hand is used as it is, even one far below the clock.
    EXPECT_EQ(sequenceIn(host / "latest.json"), 4242);
    // The archive written by the run with a sequence has to go, or the check above that b2.zip is
    // absent would fail in the next row.
    fs::remove(host / "builds" / "b2.zip");
  }
  // A manifest of an older tool without any sequence is simply followed.
  test::spit(host / "latest.json", R"({"build":"b1"})");
  ASSERT_EQ(publishTo(host, "b2").status, 0);
  // With no earlier number to follow, the clock decides, and that is far above 4242.
  EXPECT_GT(sequenceIn(host / "latest.json"), 4242);

  // Zero, digits followed by a letter, and no digits at all: the whole argument must be a number,
  // and at least 1.
  for (const char* bad : {"0", "12x", "abc"}) {
    SCOPED_TRACE(bad);
    const RunResult r = publishTo(host, "b3", {"-sequence", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(test::contains(r.err, "-sequence takes a whole number of at least 1")) << r.err;
  }
}

// ---- pre-loading the next build, and releasing it

class PublishPreload : public PublishSequence {
 protected:
  static constexpr const char* kReleaseAt = "2027-01-20T10:00:00Z";

  RunResult preload(const std::string& build, std::vector<std::string> extra = {}) {
    // The fixed flags go in front and the extra ones behind them. A test that needs another
    // release time calls publishTo() itself.
    extra.insert(extra.begin(), {"-preload", "-release-at", kReleaseAt});
    return publishTo(host, build, extra);
  }
  RunResult release(const std::string& build, std::vector<std::string> extra = {}) {
    // A release takes no game folder and no base address: the archive and its addresses are
    // already on the host from the pre-load.
    std::vector<std::string> argv = {PUBLISH_EXE, "-host", host.string(), "-release", build};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return test::run(argv);
  }
  Json latest() { return Json::parse(test::slurp(host / "latest.json")); }
  // The manifest as published, less what every publish changes.
  static Json withoutStamp(Json m) {
    // The copy passed in is changed, not the caller's. "next" is dropped too, since that is the
    // part a pre-load adds to the manifest of the current build.
    m.erase("sequence");
    m.erase("expires");
    m.erase("next");
    return m;
  }
  // Changes the game, so that the next build differs from the last.
  void changeGame(std::uint64_t seed) { test::spit(game / "data" / "main.pck", noise(1 << 20, seed)); }
  void expectSigned(const std::string& doc) {
    const PublicKeysResult keys = parsePublicKeys(readSigningKey(test::slurp(TEST_SIGNING_KEY)).publicKey);
    // ASSERT leaves only this helper, so the calling test carries on after a failure here.
    ASSERT_TRUE(keys.err.ok());
    EXPECT_TRUE(verifySignature(keys.keys, test::slurp(host / doc), test::slurp(host / (doc + ".sig")))) << doc;
  }
};

// Follows one build from pre-load to release, once unsigned and once signed. The pre-load may
// touch only the stamp and "next" of latest.json; the release moves what "next" holds to the top
// level without packing anything again.
TEST_F(PublishPreload, APreloadedBuildWaitsInNextUntilItIsReleased) {
  for (const bool sign : {false, true}) {
    SCOPED_TRACE(sign ? "signed" : "unsigned");
    // The second pass starts with an empty host, so its news and index patches are counted from
    // nothing.
    fs::remove_all(host);
    const std::vector<std::string> signing =
        sign ? std::vector<std::string>{"-sign", TEST_SIGNING_KEY, "-expires", "7d"} : std::vector<std::string>{};
    std::vector<std::string> flags = signing;
    flags.push_back("-index");
    RunResult r = publishTo(host, "b1", flags);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Json b1 = latest();
    const std::string news = test::slurp(host / "news.json");

    changeGame(5);
    r = preload("b2", flags);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Json pre = latest();
    EXPECT_EQ(withoutStamp(pre).dump(), withoutStamp(b1).dump()) << "the current build stays as it was";
    // The current build is unchanged, but the manifest is a new one and its sequence has to rise.
    EXPECT_GT(pre["sequence"].get<std::int64_t>(), b1["sequence"].get<std::int64_t>());
    EXPECT_EQ(test::slurp(host / "news.json"), news) << "the note comes with the release";
    EXPECT_EQ(parseManifest(test::slurp(host / "latest.json")).manifest.Build, "b1");
    ASSERT_TRUE(pre.contains("next"));
    const Json next = pre["next"];
    EXPECT_EQ(next["build"], "b2");
    EXPECT_EQ(next["releaseAt"], kReleaseAt);
    EXPECT_EQ(next["zip"], base + "builds/b2.zip");
    const std::string zip = test::slurp(host / "builds" / "b2.zip");
    // The expected hashes and sizes are worked out from the files on the host, so "next" must
    // describe exactly what a launcher would fetch.
    EXPECT_EQ(next["sha256"], test::sha256Of(zip));
    EXPECT_EQ(next["size"].get<std::size_t>(), zip.size());
    const std::string index = test::slurp(host / "builds" / "b2.index.json");
    EXPECT_EQ(next["index"]["url"], base + "builds/b2.index.json");
    EXPECT_EQ(next["index"]["sha256"], test::sha256Of(index));
    EXPECT_EQ(next["index"]["size"].get<std::size_t>(), index.size());
    EXPECT_EQ(next["index"]["patches"].size(), 1u) << "a patch from b1's index, as a publish writes";
    EXPECT_EQ(readIndex("b2").Build, "b2");
    if (sign) {
      expectSigned("latest.json");
      expectSigned("builds/b2.index.json");
      EXPECT_TRUE(pre.contains("expires"));
    }

    // The unsigned pass gives a note and the signed one does not, so the news body is checked both
    // as given and with its default text.
    r = release("b2", signing.empty() ? std::vector<std::string>{"-note", "Out now."} : signing);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Json now = latest();
    EXPECT_FALSE(now.contains("next"));
    // These fields must come over unchanged from "next". The server is not among them and stays as
    // the current build had it.
    for (const char* key : {"build", "zip", "size", "sha256", "index"}) EXPECT_EQ(now[key], next[key]) << key;
    EXPECT_EQ(now["channel"], "live");
    EXPECT_EQ(now["server"], b1["server"]);
    // The times can be compared as text, because RFC 3339 times of one length in UTC sort in the
    // order of time.
    EXPECT_GE(now["published"].get<std::string>(), b1["published"].get<std::string>());
    EXPECT_GT(now["sequence"].get<std::int64_t>(), pre["sequence"].get<std::int64_t>());
    EXPECT_EQ(test::slurp(host / "builds" / "b2.zip"), zip) << "nothing is packed again";
    const Manifest m = parseManifest(test::slurp(host / "latest.json")).manifest;
    EXPECT_EQ(m.Build, "b2");
    EXPECT_EQ(m.Index.Sha256, test::sha256Of(index));
    const Json items = Json::parse(test::slurp(host / "news.json"))["items"];
    // One item from b1's own publish and one from the release, the newest first. The pre-load
    // added none.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["build"], "b2");
    EXPECT_EQ(items[0]["title"], "Build b2");
    EXPECT_EQ(items[0]["body"], sign ? "New build." : "Out now.");
    if (sign) {
      expectSigned("latest.json");
      expectSigned("news.json");
      EXPECT_TRUE(now.contains("expires"));
    }
  }
}

TEST_F(PublishPreload, ASecondPreloadReplacesTheFirstAndTheReleaseTakesOnlyWhatItNames) {
  ASSERT_EQ(publishTo(host, "b1", {"-index", "-server", "play.example:7777"}).status, 0);
  changeGame(6);
  ASSERT_EQ(preload("b2", {"-index"}).status, 0);
  changeGame(7);
  // Published without an index on purpose. If "next" were merged with the old one instead of
  // replaced, b2's index would still be in it.
  RunResult r = publishTo(host, "b3", {"-preload", "-release-at", "2027-02-01T18:30:00Z"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Json next = latest()["next"];
  EXPECT_EQ(next["build"], "b3");
  EXPECT_EQ(next["releaseAt"], "2027-02-01T18:30:00Z");
  EXPECT_FALSE(next.contains("index")) << "b3 was pre-loaded without one";
  EXPECT_EQ(latest()["build"], "b1");

  // b1's index must not stay beside b3's archive; -server replaces the server.
  r = release("b3", {"-server", "new.example:7000"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Json now = latest();
  EXPECT_EQ(now["build"], "b3");
  EXPECT_EQ(now["sha256"], test::sha256Of(test::slurp(host / "builds" / "b3.zip")));
  EXPECT_FALSE(now.contains("index"));
  // The single argument "new.example:7000" is split into an address and a numeric port.
  EXPECT_EQ(now["server"]["address"], "new.example");
  EXPECT_EQ(now["server"]["port"], 7000);
}

// Each row runs a command that must fail with status 1 and a certain message, then checks that the
// manifest and the current archive are unchanged and no b3 archive appeared.
TEST_F(PublishPreload, RefusalsLeaveTheHostAsItWas) {
  ASSERT_EQ(publishTo(host, "b1").status, 0);
  const std::string plain = test::slurp(host / "latest.json");
  const std::string b2 = "cannot release \"b2\": ";
  const struct {
    const char* what;
    bool preloaded;  // b2 is pre-loaded before the run
    std::vector<std::string> argv;
    // Matched as a part of the error output, so a row may give just the beginning of a message
    // whose rest another row already checks.
    std::string says;
  } cases[] = {
      {"a release with nothing pre-loaded", false, {"-release", "b2"}, b2 + "no build is pre-loaded"},
      {"a release of another build", true, {"-release", "b9"}, "cannot release \"b9\": the pre-loaded build is \"b2\""},
      {"a preload without a time", false, {"-base", base, "-build", "b3", "-preload", game.string()},
       "-preload needs -release-at"},
      {"a time with an offset", false,
       {"-base", base, "-build", "b3", "-preload", "-release-at", "2027-01-20T10:00:00+01:00", game.string()},
       "-release-at takes an RFC 3339 time in UTC such as 2027-01-20T10:00:00Z, not \"2027-01-20T10:00:00+01:00\""},
      {"a day that is not", false,
       {"-base", base, "-build", "b3", "-preload", "-release-at", "2027-02-30T10:00:00Z", game.string()},
       "-release-at takes an RFC 3339 time in UTC"},
      {"a date alone", false, {"-base", base, "-build", "b3", "-preload", "-release-at", "2027-01-20", game.string()},
       "-release-at takes an RFC 3339 time in UTC"},
      {"a preload of the current build", false,
       {"-base", base, "-build", "b1", "-preload", "-release-at", kReleaseAt, game.string()},
       "cannot pre-load \"b1\": it is the current build"},
      {"a build name that climbs out of the host", false, {"-base", base, "-build", "../../b3", game.string()},
       "a build name is one file name, without / \\ or control characters: not \"../../b3\""},
      {"a build name with a folder", false, {"-base", base, "-build", "x\\b3", "-preload", "-release-at", kReleaseAt,
       game.string()}, "a build name is one file name"},
      {"a dot for a name", false, {"-release", ".."}, "a build name is one file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts back the manifest with only b1, so that a build pre-loaded for one row is not still
    // waiting in the next.
    test::spit(host / "latest.json", plain);
    if (c.preloaded) {
      ASSERT_EQ(preload("b2").status, 0);
    }
    // Read after the pre-load, because the state to be kept is the one just before the refused
    // command.
    const std::string before = test::slurp(host / "latest.json");
    const std::string zip = test::slurp(host / "builds" / "b1.zip");
    std::vector<std::string> argv = {PUBLISH_EXE, "-host", host.string()};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    const RunResult r = test::run(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(test::contains(r.err, c.says)) << r.err;
    EXPECT_EQ(test::slurp(host / "latest.json"), before);
    EXPECT_EQ(test::slurp(host / "builds" / "b1.zip"), zip);
    EXPECT_FALSE(fs::exists(host / "builds" / "b3.zip"));
    // The name "../../b3" joined to the builds folder would land beside the host folder, and
    // joined to the host folder itself one level higher. Both places are checked.
    EXPECT_FALSE(fs::exists(host.parent_path() / "b3.zip"));
    EXPECT_FALSE(fs::exists(host.parent_path().parent_path() / "b3.zip"));
  }

  // A channel with no build yet has nothing for a pre-loaded one to follow.
  const fs::path fresh = dir / "fresh";
  const RunResult r = publishTo(fresh, "b1", {"-preload", "-release-at", kReleaseAt});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(test::contains(r.err, "-preload needs a current build: publish one first")) << r.err;
  EXPECT_FALSE(fs::exists(fresh / "latest.json"));
  EXPECT_FALSE(fs::exists(fresh / "builds" / "b1.zip"));
}

// Three builds are wanted here for three different reasons: b1 because latest.json names it, b2
// because it waits in "next", and b3 because it is the newest index and one is kept.
TEST_F(PublishPreload, PruneKeepsThePreloadedBuildsChunks) {
  ASSERT_EQ(publish("b1").status, 0);
  changeGame(8);
  ASSERT_EQ(preload("b2", {"-index"}).status, 0);
  const std::string preloaded = test::slurp(host / "latest.json");
  // A newer index than b2's (a build published and then rolled back) leaves b2's
  // out of the newest one.
  changeGame(9);
  ASSERT_EQ(publish("b3").status, 0);
  // Writes back the manifest from before b3, which names b1 as current and b2 as next, while b3's
  // index and chunks stay on the host.
  test::spit(host / "latest.json", preloaded);
  const RunResult p = prune(1);
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  std::set<std::string> wanted = hashes(readIndex("b1")), left;
  for (const char* b : {"b2", "b3"}) {
    for (const std::string& h : hashes(readIndex(b))) wanted.insert(h);
  }
  for (const auto& [h, bytes] : store()) left.insert(h);
  EXPECT_EQ(left, wanted);
}

// ---- the order a publish writes in

// One file that came into place under the host folder, or was removed from it.
struct Change {
  std::string path;  // relative to the host folder, "/"-separated
  bool removed = false;
};

// Watches a folder and the folders under it with inotify and gives, in the order they
// happened, the files that came into place there (renamed into place, or written and
// closed under a name that was not later renamed away, as a temporary file is) and
// the files removed. The events of every folder arrive in one queue in the order they
// happened, so read after the publish has ended they give its order exactly. Only
// folders that are there at the start are watched: a folder made later is reported
// as a failure, since what lands in it could be missed.
class HostWatch {
 public:
  // Non-blocking, so that take() can read until the queue is empty and then stop instead of
  // waiting for more events.
  explicit HostWatch(const fs::path& root) : root_(root), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    add(root);
    // An inotify watch covers one folder and not those below it, so each gets its own.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_directory()) add(e.path());
    }
  }
  ~HostWatch() { ::close(fd_); }
  HostWatch(const HostWatch&) = delete;
  HostWatch& operator=(const HostWatch&) = delete;

  // Works in two passes. The first collects the events with their paths, the second decides what
  // each one means, since whether a written file was temporary shows only in an event that comes
  // later.
  std::vector<Change> take() {
    struct Event {
      std::uint32_t mask;
      std::string path;
    };
    std::vector<Event> events;
    // Aligned because the bytes are read in place as inotify_event records. The kernel hands over
    // whole records only, and a buffer too small for the next one would make read() fail.
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        // Records differ in length: the name follows the fixed part, and len counts it together
        // with its padding.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) ADD_FAILURE() << "inotify's queue overflowed: events were lost";
        // Events without a name concern a watched folder itself. The overflow event belongs to no
        // watch, so it is reported above before this line skips it.
        if (e->len == 0 || !folders_.contains(e->wd)) continue;
        const std::string path = (folders_[e->wd] / e->name).generic_string();
        if ((e->mask & IN_CREATE) && (e->mask & IN_ISDIR)) ADD_FAILURE() << "a folder made during the run: " << path;
        events.push_back({e->mask, path});
      }
    }
    std::vector<Change> out;
    for (std::size_t i = 0; i < events.size(); i++) {
      const Event& e = events[i];
      if (e.mask & IN_ISDIR) continue;
      if (e.mask & IN_MOVED_TO) out.push_back({e.path});
      if (e.mask & IN_DELETE) out.push_back({e.path, true});
      if (e.mask & IN_CLOSE_WRITE) {
        // For a file written as "x.tmp" and renamed to "x", the close of "x.tmp" is dropped
        // because a later event moves that name away, and the arrival of "x" is what gets
        // reported. A file written straight under its final name is reported at its close.
        const bool temporary = std::any_of(events.begin() + static_cast<std::ptrdiff_t>(i), events.end(),
                                           [&](const Event& later) {
                                             return (later.mask & IN_MOVED_FROM) && later.path == e.path;
                                           });
        if (!temporary) out.push_back({e.path});
      }
    }
    return out;
  }

 private:
  void add(const fs::path& folder) {
    // Creation is watched only to notice new folders, and a move away only to recognise temporary
    // names. Neither becomes a Change by itself.
    const int wd = ::inotify_add_watch(fd_, folder.c_str(),
                                       IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE);
    EXPECT_GE(wd, 0) << folder;
    // The root is stored as an empty path, so a file directly in it is reported as "latest.json",
    // the form the order checks compare with.
    folders_[wd] = folder == root_ ? fs::path() : folder.lexically_relative(root_);
  }

  fs::path root_;
  int fd_;
  std::map<int, fs::path> folders_;
};

class PublishOrder : public PublishPreload {
 protected:
  void SetUp() override {
    PublishPreload::SetUp();
    // The watch covers only folders that exist, so the store's are made ahead.
    fs::create_directories(host / "builds");
    // One folder for each pair of hex digits a hash can start with, "00" to "ff"; 10 gives "0a".
    // The three characters hold two digits and the closing zero.
    for (int i = 0; i < 256; i++) {
      char name[3];
      std::snprintf(name, sizeof name, "%02x", i);
      fs::create_directories(host / "chunks" / name);
    }
  }

  // Runs one publish under the watch; what it changed, in order.
  std::vector<Change> watched(const std::function<RunResult()>& publishRun) {
    // The watch starts before the run and is read after the process has ended, so the queue holds
    // all of the run and nothing of the steps before it.
    HostWatch watch(host);
    const RunResult r = publishRun();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return watch.take();
  }

  // The order of every upload: what a manifest names and the news, then the
  // signatures, then latest.json alone and last; removals only after it.
  static void expectUploadOrder(const std::vector<Change>& changes) {
    // Lists every path a publish may leave on the host, each with an optional signature. A
    // temporary file left under its own name matches nothing here and fails.
    static const std::regex known(
        R"((builds/[^/]+\.(zip|index\.json|index-patch-[0-9a-f]{16}\.json)|chunks/[0-9a-f]{2}/[0-9a-f]{64}\.zst)"
        R"(|news\.json|latest\.json)(\.sig)?)");
    // The rank may only stay or rise: 0 for content, 1 for signatures, 2 for latest.json. In the
    // order zip, index, news, index signature, manifest signature, latest.json it goes 0, 0, 0, 1,
    // 1, 2. Anything written after latest.json falls back and fails.
    int rank = 0, manifests = 0;
    std::string last;
    for (const Change& c : changes) {
      if (c.removed) {
        // Until the new manifest is in place, the old one may still name the files to be removed.
        EXPECT_EQ(manifests, 1) << c.path << " was removed before latest.json was written";
        continue;
      }
      EXPECT_TRUE(std::regex_match(c.path, known)) << "not a file of the host's layout: " << c.path;
      const int r = c.path == "latest.json" ? 2 : c.path.ends_with(".sig") ? 1 : 0;
      EXPECT_GE(r, rank) << c.path << " was written after " << last;
      rank = std::max(rank, r);
      last = c.path;
      if (r == 2) manifests++;
    }
    // A second write of latest.json would pass the rank check, so the number of writes is checked
    // as well.
    EXPECT_EQ(manifests, 1);
  }

  // The pattern has to match the whole path, so "news\.json" does not accept news.json.sig.
  // Removed files do not count.
  static bool landed(const std::vector<Change>& changes, const std::string& pattern) {
    return std::any_of(changes.begin(), changes.end(),
                       [&](const Change& c) { return !c.removed && std::regex_match(c.path, std::regex(pattern)); });
  }
};

TEST_F(PublishOrder, WhatTheManifestNamesGoesFirstThenTheSignaturesThenTheManifest) {
  const std::vector<std::string> sign = {"-sign", TEST_SIGNING_KEY};
  const std::vector<std::string> indexed = {"-index", "-sign", TEST_SIGNING_KEY};
  const std::string chunk = R"(chunks/../.*\.zst)";
  // The steps run in this order on one host and build on each other: the patches need an earlier
  // index, the release needs the pre-load, and the pruning needs chunks that only older builds
  // use.
  const struct {
    const char* what;
    std::function<RunResult()> run;
    std::vector<std::string> lands;  // patterns each of which some written file matches
    bool news;                       // whether news.json is written
    bool prunes;                     // whether chunks are removed
  } steps[] = {
      {"a signed publish with an index", [&] { return publishTo(host, "b1", indexed); },
       {R"(builds/b1\.zip)", chunk, R"(builds/b1\.index\.json)", R"(builds/b1\.index\.json\.sig)",
        R"(news\.json\.sig)", R"(latest\.json\.sig)"},
       true, false},
      {"the next one, with a patch from the first's index",
       [&] {
         // Changed inside the step, not while the table is built, so each build packs its own
         // content. The game folder lies outside the watched host and adds no events.
         changeGame(11);
         return publishTo(host, "b2", indexed);
       },
       {R"(builds/b2\.zip)", chunk, R"(builds/b2\.index-patch-.*\.json)", R"(builds/b2\.index\.json\.sig)"}, true,
       false},
      {"a pre-load",
       [&] {
         changeGame(12);
         return preload("b3", indexed);
       },
       {R"(builds/b3\.zip)", chunk, R"(builds/b3\.index-patch-.*\.json)", R"(builds/b3\.index\.json\.sig)",
        R"(latest\.json\.sig)"},
       false, false},
      {"its release, pruning the store",
       [&] {
         // With one build kept, the chunks of the content that only b2 had are no longer named by
         // anything, which gives this step its removals.
         std::vector<std::string> flags = sign;
         flags.insert(flags.end(), {"-prune", "1"});
         return release("b3", flags);
       },
       {R"(news\.json\.sig)", R"(latest\.json\.sig)"}, true, true},
      {"an unsigned publish", [&] { return publishTo(host, "b4"); }, {R"(builds/b4\.zip)"}, true, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const std::vector<Change> changes = watched(step.run);
    expectUploadOrder(changes);
    for (const std::string& pattern : step.lands) EXPECT_TRUE(landed(changes, pattern)) << pattern;
    // The pre-load is the one step that must not write the news; its item comes with the release.
    EXPECT_EQ(landed(changes, R"(news\.json)"), step.news);
    const bool removed = std::any_of(changes.begin(), changes.end(), [](const Change& c) { return c.removed; });
    EXPECT_EQ(removed, step.prunes);
  }
}

}  // namespace
}  // namespace zorv
