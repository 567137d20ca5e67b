/*
 * Checks how a build index and the patch between two indexes are written, read and refused, and
 * how paths clash and chunks are addressed. Most tests start from sample(), dump it, and parse the
 * text back whole, cut short or with one thing changed. The patch tests go through diffIndexes,
 * dumpIndexPatch, parseIndexPatch and applyIndexPatch, then compare bytes with a direct dump of
 * the wanted index. Many edits reach into sample() by position, so reordering its files, folders
 * or chunks changes what those cases test.
 */
#include "launcher/index.h"

#include <gtest/gtest.h>

#include <functional>

#include "launcher/base/json.h"
#include "launcher/update.h"
#include "tests/testutil.h"

namespace zorv {
namespace {

// 64 characters is the length of a SHA-256 in hex. The result passes as a hash only for 0-9 and
// a-f; the refusal cases use 'g', 'A' and 'G' to get a bad one of the right length.
std::string hashOf(char c) { return std::string(64, c); }

// Holds a file of two chunks, a file of one chunk and a file of none. The files stand in byte
// order of their paths ('Z' sorts before 'd'), and the edits in the patch test keep that order.
BuildIndex sample() {
  BuildIndex ix;
  ix.Build = "b7";
  ix.Published = "2025-03-01T10:00:00Z";
  ix.Store = "https://cdn.example/chunks/";
  ix.Folders = {"data", "data/empty", "logs"};
  IndexFile exe{.Path = "Zorvantis.x86_64", .Size = 300, .Mode = 0755, .Sha256 = hashOf('a')};
  // Each chunk is hash, size and compressed size. The plain sizes have to add up to the file's
  // size, here 100 + 200 = 300.
  exe.Chunks = {{hashOf('b'), 100, 60}, {hashOf('c'), 200, 120}};
  IndexFile pack{.Path = "data/main.pck", .Size = 8 << 20, .Mode = 0644, .Sha256 = hashOf('d')};
  // 8 MiB is the largest chunk accepted, and its compressed form may be a little larger than the
  // plain one, so this entry also shows that the limit itself is allowed.
  pack.Chunks = {{hashOf('e'), 8 << 20, (8 << 20) + 100}};
  // An empty file lists no chunks, and its path takes a space and a letter beyond ASCII through
  // the round trip.
  IndexFile empty{.Path = "data/é empty.txt", .Size = 0, .Mode = 0600, .Sha256 = hashOf('f')};
  ix.Files = {exe, pack, empty};
  return ix;
}

TEST(Index, WhatIsWrittenReadsBackTheSame) {
  const BuildIndex ix = sample();
  const std::string bytes = dumpIndex(ix);
  const IndexResult r = parseIndex(bytes);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  // sample() does not set Format, yet the text read back must carry the current one.
  EXPECT_EQ(r.index.Format, kIndexFormat);
  EXPECT_EQ(r.index.Build, ix.Build);
  EXPECT_EQ(r.index.Published, ix.Published);
  EXPECT_EQ(r.index.Store, ix.Store);
  EXPECT_EQ(r.index.Folders, ix.Folders);
  ASSERT_EQ(r.index.Files.size(), ix.Files.size());
  for (std::size_t i = 0; i < ix.Files.size(); i++) {
    const IndexFile &a = ix.Files[i], &b = r.index.Files[i];
    EXPECT_EQ(b.Path, a.Path);
    EXPECT_EQ(b.Size, a.Size);
    EXPECT_EQ(b.Mode, a.Mode);
    EXPECT_EQ(b.Sha256, a.Sha256);
    ASSERT_EQ(b.Chunks.size(), a.Chunks.size()) << a.Path;
    for (std::size_t k = 0; k < a.Chunks.size(); k++) {
      EXPECT_EQ(b.Chunks[k].Sha256, a.Chunks[k].Sha256);
      EXPECT_EQ(b.Chunks[k].Size, a.Chunks[k].Size);
      EXPECT_EQ(b.Chunks[k].ZSize, a.Chunks[k].ZSize);
    }
  }
  // Dumping again must give the same bytes, which also covers anything the comparisons above leave
  // out. Patches name their base index by the hash of these bytes.
  EXPECT_EQ(dumpIndex(r.index), bytes);
  // Counts the files' plain sizes, not the compressed ones: 300 + 8388608 + 0 = 8388908.
  EXPECT_EQ(indexBytes(r.index), 300 + (8 << 20));
}

TEST(Index, KeysMatchWithoutCaseAndUnknownOnesAreIgnored) {
  // Mode 420 is 0644 in decimal, since JSON has no octal numbers. The document leaves out
  // "published" and "folders", so neither is required.
  const IndexResult r = parseIndex(R"({"FORMAT": 1, "Build": "b", "store": "chunks/", "extra": [1, 2],
    "files": [{"Path": "a", "size": 3, "mode": 420, "sha256": ")" + hashOf('1') + R"(", "new": true,
               "chunks": [{"SHA256": ")" + hashOf('2') + R"(", "size": 3, "zsize": 12}]}]})");
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  ASSERT_EQ(r.index.Files.size(), 1u);
  EXPECT_EQ(r.index.Files[0].Chunks[0].Sha256, hashOf('2'));
  EXPECT_TRUE(r.index.Folders.empty());
}

TEST(Index, EveryTruncationIsRefused) {
  const std::string bytes = dumpIndex(sample());
  // The full length is left out of the loop, so even the text without its last byte must fail. A
  // dump that ended in a newline would break this, because the text before the newline is already
  // complete.
  for (std::size_t n = 0; n < bytes.size(); n++) {
    const IndexResult r = parseIndex(std::string_view(bytes).substr(0, n));
    ASSERT_FALSE(r.err.ok()) << "prefix of " << n << " bytes";
    // A refused document hands back an empty index, so nothing half read can be mistaken for a
    // build.
    EXPECT_TRUE(r.index.Files.empty() && r.index.Build.empty()) << n;
  }
}

TEST(Index, BadDocumentsAreRefused) {
  // Each case makes one edit to a good document and names a part of the message expected, so a
  // refusal for some other reason does not pass.
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    const char* why;  // a part of the message
  };
  // These return references into the document, so assigning through them edits it. Both reach
  // files[0], the one with two chunks of 100 and 200 bytes, which is why a size of 301 or 0 no
  // longer adds up.
  const auto file = [](Json& d) -> Json& { return d["files"][0]; };
  const auto chunk = [&file](Json& d) -> Json& { return file(d)["chunks"][0]; };
  const Case cases[] = {
      {"format 2", [](Json& d) { d["format"] = 2; }, "format 2 is not one"},
      {"format as text", [](Json& d) { d["format"] = "1"; }, "bad json"},
      {"no format", [](Json& d) { d.erase("format"); }, "format 0"},
      {"no build", [](Json& d) { d.erase("build"); }, "build and store are required"},
      {"empty store", [](Json& d) { d["store"] = ""; }, "build and store are required"},
      {"files not a list", [](Json& d) { d["files"] = Json::object(); }, "bad json"},
      {"a file that is a number", [](Json& d) { d["files"][1] = 5; }, "as a file"},
      {"file hash too short", [&](Json& d) { file(d)["sha256"] = hashOf('a').substr(1); }, "bad hash"},
      {"file hash in capitals", [&](Json& d) { file(d)["sha256"] = hashOf('A'); }, "bad hash"},
      {"chunk hash not hex", [&](Json& d) { chunk(d)["sha256"] = hashOf('g'); }, "bad chunk hash"},
      {"path up", [&](Json& d) { file(d)["path"] = "../x"; }, "refusing path"},
      {"path inner up", [&](Json& d) { file(d)["path"] = "a/../../x"; }, "refusing path"},
      {"drive path", [&](Json& d) { file(d)["path"] = "C:x"; }, "refusing path"},
      {"backslash", [&](Json& d) { file(d)["path"] = "a\\b"; }, "refusing path"},
      {"device name", [&](Json& d) { file(d)["path"] = "CON"; }, "refusing path"},
      {"absolute path", [&](Json& d) { file(d)["path"] = "/etc/x"; }, "refusing path"},
      {"empty path", [&](Json& d) { file(d)["path"] = ""; }, "refusing path"},
      {"double slash", [&](Json& d) { file(d)["path"] = "a//b"; }, "refusing path"},
      {"dot", [&](Json& d) { file(d)["path"] = "./a"; }, "refusing path"},
      {"folder up", [](Json& d) { d["folders"][0] = "../up"; }, "refusing path"},
      {"folder not text", [](Json& d) { d["folders"][0] = 1; }, "as a folder"},
      {"repeated path", [](Json& d) { d["files"][2]["path"] = d["files"][0]["path"]; }, "listed twice"},
      // One file on Windows: a build must install the same everywhere.
      {"names that differ in case", [](Json& d) { d["files"][2]["path"] = "data/MAIN.pck"; },
       "refusing paths \"data/MAIN.pck\" and \"data/main.pck\": they differ only in letter case"},
      {"folders that differ in case", [](Json& d) { d["files"][2]["path"] = "Data/x"; },
       "refusing paths \"data\" and \"Data/x\""},
      {"a folder and a file beyond ASCII", [](Json& d) { d["folders"][2] = "data/\u00c9 EMPTY.TXT"; },
       "differ only in letter case"},
      {"a name ending in a dot", [](Json& d) { d["files"][2]["path"] = "data/x."; }, "refusing path"},
      {"a folder ending in a space", [](Json& d) { d["folders"][2] = "logs "; }, "refusing path"},
      {"chunks short of the size", [&](Json& d) { file(d)["size"] = 301; }, "do not add up"},
      {"chunks but size 0", [&](Json& d) { file(d)["size"] = 0; }, "do not add up"},
      {"negative size", [](Json& d) { d["files"][2]["size"] = -1; }, "do not add up"},
      {"chunk of 0 bytes", [&](Json& d) { chunk(d)["size"] = 0; }, "out of bounds"},
      {"chunk over 8 MiB",
       [](Json& d) {
         // The chunk and its file grow together so that the sum still holds and only the limit on
         // a chunk can refuse it.
         d["files"][1]["chunks"][0]["size"] = (8 << 20) + 1;
         d["files"][1]["size"] = (8 << 20) + 1;
       },
       "out of bounds"},
      {"zsize 0", [&](Json& d) { chunk(d)["zsize"] = 0; }, "out of bounds"},
      {"zsize past the bound", [&](Json& d) { chunk(d)["zsize"] = (8 << 20) + (64 << 10) + 1; }, "out of bounds"},
      {"size past 64 bits", [&](Json& d) { chunk(d)["size"] = 18446744073709551615u; }, "bad json"},
      {"mode past 0777", [&](Json& d) { file(d)["mode"] = 01000; }, "bad mode"},
      {"negative mode", [&](Json& d) { file(d)["mode"] = -1; }, "bad mode"},
      {"a chunk that is text", [&](Json& d) { file(d)["chunks"][0] = "x"; }, "as a chunk"},
  };
  const std::string good = dumpIndex(sample());
  for (const Case& c : cases) {
    Json doc;
    // Parsed afresh for each case, so one case's edit never reaches the next.
    ASSERT_TRUE(parseJson(good, doc));
    c.edit(doc);
    const IndexResult r = parseIndex(dumpJson(doc));
    ASSERT_FALSE(r.err.ok()) << c.name;
    EXPECT_TRUE(r.err.message().starts_with("index: ")) << c.name << ": " << r.err.message();
    EXPECT_TRUE(test::contains(r.err.message(), c.why)) << c.name << ": " << r.err.message();
    // As with truncation, no files come back beside an error.
    EXPECT_TRUE(r.index.Files.empty()) << c.name;
  }
  EXPECT_FALSE(parseIndex("[]").err.ok());
  EXPECT_FALSE(parseIndex(std::string(kIndexMaxBytes + 1, ' ')).err.ok());
  // Reading a large index can be stopped.
  std::stop_source stop;
  // Stopped before reading begins. The text is the good document, so the error can only come from
  // the stop.
  stop.request_stop();
  EXPECT_TRUE(isCancelled(parseIndex(good, stop.get_token()).err));
}

TEST(IndexPatch, TurnsEachIndexIntoTheNextByteForByte) {
  struct Case {
    const char* name;
    std::function<void(BuildIndex&)> edit;
    // A patch carries whole file entries: one changed chunk or mode sends that file once. A rename
    // counts as one file added and one path removed.
    std::size_t files, removed;  // what the patch carries
  };
  const Case cases[] = {
      {"nothing changed", [](BuildIndex&) {}, 0, 0},
      {"a chunk changed", [](BuildIndex& ix) { ix.Files[0].Chunks[1].Sha256 = hashOf('9'); }, 1, 0},
      {"a mode changed", [](BuildIndex& ix) { ix.Files[1].Mode = 0600; }, 1, 0},
      {"a file added first", [](BuildIndex& ix) {
         // Put at the front, where 'A' sorts before 'Z', so applying the patch has to restore the
         // order; appending the new file would give other bytes.
         ix.Files.insert(ix.Files.begin(), IndexFile{.Path = "A.txt", .Size = 0, .Sha256 = hashOf('7')});
       }, 1, 0},
      {"a file removed", [](BuildIndex& ix) { ix.Files.erase(ix.Files.begin() + 1); }, 0, 1},
      {"a file renamed", [](BuildIndex& ix) {
         ix.Files.back().Path = "data/zz.txt";
       }, 1, 1},
      {"every file gone", [](BuildIndex& ix) { ix.Files.clear(); }, 0, 3},
      {"folders and the build changed", [](BuildIndex& ix) {
         // No file changes here, so both counts are 0, but the new build name, date and shorter
         // folder list must still travel in the patch.
         ix.Build = "b8";
         ix.Published = "2025-03-02T10:00:00Z";
         ix.Folders.pop_back();
       }, 0, 0},
  };
  const BuildIndex from = sample();
  // The base is identified by the hash of its dumped bytes, so the same index must always dump to
  // the same text.
  const std::string fromSha = test::sha256Of(dumpIndex(from));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildIndex next = sample();
    c.edit(next);
    const std::string doc = dumpIndexPatch(diffIndexes(from, fromSha, next));
    const IndexPatchResult r = parseIndexPatch(doc);
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_EQ(r.patch.From, fromSha);
    EXPECT_EQ(r.patch.Next.Files.size(), c.files);
    EXPECT_EQ(r.patch.Removed.size(), c.removed);
    // Comparing the dumps covers every field written and the order of files and folders, not only
    // the entries the patch touched.
    EXPECT_EQ(dumpIndex(applyIndexPatch(from, r.patch)), dumpIndex(next));
  }
}

TEST(IndexPatch, BadPatchesAreRefused) {
  BuildIndex next = sample();
  // With only a removal the patch holds an empty "files" list and a filled "removed" list, the
  // texts that the edits below look for.
  next.Files.pop_back();
  const std::string good = dumpIndexPatch(diffIndexes(sample(), hashOf('0'), next));
  for (std::size_t n = 0; n < good.size(); n++) {
    ASSERT_FALSE(parseIndexPatch(std::string_view(good).substr(0, n)).err.ok()) << "prefix of " << n << " bytes";
  }
  const auto edited = [&good](const std::string& from, const std::string& to) {
    std::string s = good;
    // If the text is not found, replace throws on the npos position, so a change in how patches
    // are written fails the test instead of leaving a case unedited.
    return s.replace(s.find(from), from.size(), to);
  };
  // The patch is parsed without its base index, so bad paths and letter case clashes have to show
  // from what the patch itself carries.
  const std::pair<std::string, const char*> cases[] = {
      {edited("\"from\": \"" + hashOf('0'), "\"from\": \"" + hashOf('G')), "names no index hash"},
      {edited("\"removed\": [", "\"removed\": [7, "), "cannot read number as a removed path"},
      {edited("\"format\": 1", "\"format\": 2"), "format 2 is not one"},
      {edited("\"files\": []", "\"files\": [{\"path\": \"../x\", \"size\": 0, \"sha256\": \"" + hashOf('1') + "\"}]"),
       "refusing path"},
      {edited("\"files\": []", "\"files\": [{\"path\": \"Data/x\", \"size\": 0, \"sha256\": \"" + hashOf('1') + "\"}]"),
       "differ only in letter case"},
  };
  for (const auto& [doc, why] : cases) {
    const Error err = parseIndexPatch(doc).err;
    EXPECT_TRUE(test::contains(err.message(), why)) << err.message() << "\n" << doc;
  }
}

// Folders on the way to a file count as names too: "data/x" clashes with "Data" through its
// folder. The same spelling met again, as "a" in "a", "a/b" and "a/c", is no clash.
TEST(Index, NamesClashAsNtfsComparesThem) {
  // Each character upper-cased by Unicode's simple mapping, the same on every system.
  const struct {
    // Each list needs at least two paths, because the failure message prints the first two.
    std::vector<std::string_view> paths;
    bool clash;
  } cases[] = {
      {{"a/b.pck", "a/B.PCK"}, true},
      {{"data/x", "Data"}, true},
      {{"\u00e9", "\u00c9"}, true},                 // é É
      {{"\u01c5", "\u01c4"}, true},                 // the title-case Dž and its capital
      {{"\u03c3", "\u03c2"}, true},                 // σ and final ς are both Σ
      {{"stra\u00dfe", "STRASSE"}, false},           // ß has no one-letter capital
      {{"\u1e9e", "\u00df"}, false},                // nor does NTFS lower ẞ
      {{"a", "a/b", "a/c", "b"}, false},
  };
  for (const auto& c : cases) {
    const CaseClash clash = findCaseClash(c.paths);
    // The cast turns the result into yes or no; which two paths clashed is checked through the
    // messages in BadDocumentsAreRefused.
    EXPECT_EQ(static_cast<bool>(clash), c.clash) << c.paths[0] << " " << c.paths[1];
  }
}

TEST(Index, ChunksAreAddressedInTheStore) {
  BuildIndex ix;
  const std::string h = "ab" + std::string(62, '0');
  // The first two hex digits become a folder, so the chunks are spread over at most 256 folders.
  EXPECT_EQ(chunkName(h), "ab/" + h + ".zst");
  // A store with its own scheme and host ignores the index's address, and the missing slash at its
  // end is supplied.
  ix.Store = "https://cdn.example/c";
  EXPECT_EQ(chunkURL(ix, "https://h.example/builds/b.index.json", h), "https://cdn.example/c/ab/" + h + ".zst");
  // A relative store is resolved against the folder the index lies in: "./" disappears, /builds/
  // stays, and the index's own query "?x=1" is not passed on to the chunk.
  ix.Store = "./chunks/";
  EXPECT_EQ(chunkURL(ix, "https://h.example/builds/b.index.json?x=1", h),
            "https://h.example/builds/chunks/ab/" + h + ".zst");
}

}  // namespace
}  // namespace zorv
