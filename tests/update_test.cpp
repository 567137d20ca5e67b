/*
 * Tests the parsing of range answers, the choice of which errors are worth another try, and whole
 * downloads from a scripted local host. Most download tests share one fixture: it serves a fixed
 * body, may leave a partial file with its hash tag beside the target, and scripts how the host
 * misbehaves. The test then calls the download once or with retries, and checks the error text,
 * the Range headers the host saw and the files left on disk. Scripts are set before the call they
 * affect, and recorded requests are cleared when a later check counts from zero. The last tests
 * use TLS, tmpfs mounts and an nginx server where the system allows it.
 */
#include "launcher/update.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "launcher/base/format.h"
#include "launcher/manifest.h"
#include "launcher/os/files.h"

namespace zorv {
namespace {

TEST(ContentRange, ParsesStartAndTotal) {
  struct Case {
    std::string text;
    std::int64_t start, total;
    bool ok;
  };
  // The end position is not needed: "bytes 100-/200" gives start 100 and total 200. A total of "*"
  // or "abc" still passes, with -1 for unknown, so a caller has to handle ok together with total
  // -1. The start has no such leeway: 9223372036854775807 is the largest 64-bit value and passes,
  // one more fails the parse.
  const Case cases[] = {
      {"bytes 100-199/200", 100, 200, true},
      {"  bytes 0-0/1 \r\n", 0, 1, true},
      {"bytes 100-199/*", 100, -1, true},
      {"bytes 100-/200", 100, 200, true},
      {"bytes  100 -199/ 200 ", 100, 200, true},
      {"bytes +7-9/10", 7, 10, true},
      {"bytes 100-199/abc", 100, -1, true},
      {"bytes 9223372036854775807-/9223372036854775807", 9223372036854775807, 9223372036854775807, true},
      {"bytes */200", 0, -1, false},
      {"bytes 100-199", 0, -1, false},
      {"bytes 100/200", 0, -1, false},
      {"Bytes 100-199/200", 0, -1, false},
      {"bytes=100-199/200", 0, -1, false},
      {"bytes 9223372036854775808-/1", 0, -1, false},
      {"bytes x-1/2", 0, -1, false},
      {"", 0, -1, false},
      {"garbage", 0, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ContentRange cr = parseContentRange(c.text);
    EXPECT_EQ(cr.ok, c.ok);
    // A failed parse must also leave start at 0 and total at -1, so no half-read number from a bad
    // header leaks out.
    EXPECT_EQ(cr.start, c.start);
    EXPECT_EQ(cr.total, c.total);
  }
  const std::string valid = "bytes 123-456/789";
  // Every prefix of the header is tried, as a cut header must never pass by accident. "bytes " is
  // 6 characters, "123-456" ends at 13 and the slash is the 14th, so 14 is the shortest accepted
  // length.
  for (std::size_t n = 0; n <= valid.size(); n++) {
    const ContentRange cr = parseContentRange(valid.substr(0, n));
    EXPECT_EQ(cr.ok, n >= 14) << n;  // accepted from "bytes 123-456/" on
    if (!cr.ok) {
      EXPECT_EQ(cr.total, -1);
    }
  }
}

TEST(Download, RetriableDecidesInOrder) {
  const Error mismatch = errorf("download: %w for u (got a, manifest says b)", errSha256Mismatch);
  // The verdict has to be found through the wrapping text: a cancel inside "stopped after 5 bytes"
  // is final. Deadline and Timeout differ although both speak of time: the first ends the tries,
  // the second allows another. Among the statuses, 500 and 503 may pass, while 404 and 416 would
  // only repeat.
  const std::pair<Error, bool> cases[] = {
      {mismatch, false},
      {errorf("download: stopped after 5 bytes: %w", cancelledError()), false},
      {errorf("download: the transfer broke after 5 bytes: %w", Error::make("client time-out", ErrKind::Deadline)), false},
      {httpStatusError(503, "u", "download"), true},
      {httpStatusError(500, "u", "download: the host resumed from the wrong offset"), true},
      {httpStatusError(404, "u", "download"), false},
      {httpStatusError(416, "u", "download"), false},
      {Error::make("connect: connection refused", ErrKind::ConnRefused), true},
      {Error::make("Get \"u\": the host sent nothing for 30s", ErrKind::Timeout), true},
      {Error::make("download: the host sent more than 5 bytes for u", ErrKind::WrongSize), true},
      {Error::make("Get \"u\": stopped after 10 redirects", ErrKind::Redirects), false},
      {Error::make("Get \"u\": only http and https addresses are followed: file", ErrKind::Scheme), false},
      // What the disk refuses stays refused; an odd read error may pass.
      {errorf("download: the disk that holds /g is full: %w", osError("write", "/g/x.part", ENOSPC)), false},
      {osError("write", "/g/x.part", EFBIG), false},
      {osError("open", "/g/x.part", EACCES), false},
      {osError("open", "/g/x.part", EPERM), false},
      {osError("open", "/g/x.part", EROFS), false},
      {osError("write", "/g/x.part", EIO), true},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(retriable(err), want) << err.message();
  // The wrapped sentinel's own text has to land right after "download: ", since the full message
  // is built from it.
  EXPECT_EQ(mismatch.message().rfind("download: sha256 mismatch for ", 0), 0u);
}

}  // namespace
}  // namespace zorv

// Downloads against the test host.
#ifndef _WIN32
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <random>
#include <thread>

#include "launcher/base/http.h"
#include "launcher/base/sha256.h"
#include "tests/host.h"
#include "tests/testutil.h"

namespace zorv {
namespace {

using test::Script;
using test::slurp;
using test::spit;
using test::TempDir;
using test::TestHost;
using test::sha256Of;

// The seed makes the bytes the same on each run, as the standard fixes the output of mt19937. The
// cast keeps the low 8 bits of each number. With such content, a resume that joins at the wrong
// offset changes the hash, which a body of equal bytes could hide.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

struct Report {
  std::int64_t done, total;
};

// Each test gets a new fixture object, so its folder, host and size start afresh. Tests that run
// several cases in one body have to remove the target and clear the requests themselves.
class DownloadTest : public ::testing::Test {
 protected:
  // The body is 786432 + 12345 = 798777 bytes, so it does not end on a 256 KiB boundary. The hash
  // is computed from content, which works because content is declared before sha and members are
  // initialised in that order.
  DownloadTest() : content(randomBytes(3 * 256 * 1024 + 12345, 7)), sha(sha256Of(content)) {
    host.serve("/g.zip", content);
  }

  // One try, with no retry around it. The size is read at the time of the call, so a test that
  // wants a manifest size sets the member first.
  Error get(const ProgressFunc& progress = nullptr) {
    return download(Context::background(), host.url("/g.zip"), target, sha, size, progress);
  }
  // The two callbacks only record: the number of each failed try goes to tries and the pause to
  // waits, so no test sleeps through the real pauses. Both lists are appended to, not cleared, so
  // a caller that reuses them clears what it wants to compare.
  Error getWithRetries(std::vector<Duration>& waits, std::vector<int>& tries) {
    return downloadRetry(
        Context::background(), host.url("/g.zip"), target, sha, size, nullptr,
        [&](int t, Duration, const Error&) { tries.push_back(t); }, [&](Duration d) { waits.push_back(d); });
  }
  // The bytes are a true prefix of the served body, so a resume from here can verify. The tag is
  // written as given, which lets a case tie the same bytes to another hash.
  void leavePartial(std::size_t n, const std::string& tag) {
    spit(partPath(target), content.substr(0, n));
    spit(partShaPath(target), tag);
  }
  std::string rangeAsked(std::size_t request) const {
    const auto seen = host.requests();
    // A request that never came gives a text of its own. Were it "", a check for "no Range header"
    // would pass even when the host was not asked at all.
    if (request >= seen.size()) return "<no request>";
    const auto it = seen[request].headers.find("range");
    return it == seen[request].headers.end() ? "" : it->second;
  }
  // Success means more than the right bytes: the partial file and its tag must be gone too, or a
  // later download could pick them up.
  void expectVerified() {
    EXPECT_EQ(slurp(target), content);
    EXPECT_FALSE(std::filesystem::exists(partPath(target)));
    EXPECT_FALSE(std::filesystem::exists(partShaPath(target)));
  }
  void expectNothingLeft() {
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::exists(partPath(target)));
    EXPECT_FALSE(std::filesystem::exists(partShaPath(target)));
  }

  TempDir dir;
  TestHost host;
  // Built from dir, so dir has to stay declared above it.
  std::filesystem::path target = dir / "Zorvantis-windows.zip";
  std::string content, sha;
  std::int64_t size = 0;  // what the manifest gives; 0: it gives none
};

TEST_F(DownloadTest, FreshDownloadVerifiesAndReportsTheTotalLast) {
  std::vector<Report> reports;
  const Error err = get([&](std::int64_t d, std::int64_t t) { reports.push_back({d, t}); });
  ASSERT_TRUE(err.ok()) << err.message();
  expectVerified();
  EXPECT_EQ(rangeAsked(0), "");
  EXPECT_EQ(host.requests()[0].headers["user-agent"], userAgent());
  ASSERT_FALSE(reports.empty());
  // This local hides the fixture's size, which stayed 0 during the call above. The total reported
  // therefore came from the host and not from a manifest size.
  const auto size = static_cast<std::int64_t>(content.size());
  EXPECT_EQ(reports.back().done, size);
  EXPECT_EQ(reports.back().total, size);
  // Equal neighbours are allowed, since a final report may repeat the last count, but progress
  // must not run backwards.
  for (std::size_t i = 1; i < reports.size(); i++) EXPECT_LE(reports[i - 1].done, reports[i].done);
}

TEST_F(DownloadTest, ResumesOnlyAPartialFileTiedToThisHash) {
  struct Case {
    std::string what;
    std::size_t have;
    std::string tag;
    std::string range;  // what the request asks
  };
  std::string upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A Range is asked only when there are bytes on disk and the tag names this hash, whatever its
  // case and outer spaces. With 300000 bytes and a good tag the request says "bytes=300000-". In
  // the other rows the header is absent and the file comes whole.
  const Case cases[] = {
      {"matching tag", 300000, sha + "\n", "bytes=300000-"},
      {"tag in capitals with spaces", 1000, "  " + upper + " \r\n", "bytes=1000-"},
      {"empty partial file", 0, sha + "\n", ""},
      {"tag of another build", 300000, sha256Of("other") + "\n", ""},
      {"tag missing", 300000, "<none>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.clearRequests();
    leavePartial(c.have, c.tag);
    // leavePartial writes a tag in any case, so the case without one has to delete it afterwards.
    if (c.tag == "<none>") std::filesystem::remove(partShaPath(target));
    const Error err = get();
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(rangeAsked(0), c.range);
    expectVerified();
    std::filesystem::remove(target);
  }
}

// All three answers leave the start of the body in doubt: an offset that is off, a star for the
// range, or a header that does not parse. Appending such bytes at 300000 would spoil the file, so
// the partial is given up. The error is shaped as an HTTP 500, which makes it retriable.
TEST_F(DownloadTest, MisplacedRangeRemovesBothFilesAndTheNextTryStartsOver) {
  Script wrong;
  wrong.wrongOffset = 1000;
  Script star;
  star.starRange = true;
  Script garbage;
  garbage.contentRange = "bytes garbage";
  for (const Script& s : {wrong, star, garbage}) {
    host.clearRequests();
    leavePartial(300000, sha + "\n");
    host.script("/g.zip", s);
    const Error err = get();
    const Error status = findKind(err, ErrKind::HttpStatus);
    ASSERT_TRUE(status) << err.message();
    EXPECT_EQ(status.httpCode(), 500);
    EXPECT_EQ(err.message(), "download: the host resumed from the wrong offset: HTTP 500 from " + host.url("/g.zip"));
    EXPECT_TRUE(retriable(err));
    expectNothingLeft();
    ASSERT_TRUE(get().ok());
    // Request 1 is the second one, as the index counts from 0. It carries no Range because the
    // first try removed the partial file.
    EXPECT_EQ(rangeAsked(1), "");
    expectVerified();
    std::filesystem::remove(target);
  }
}

// With a star for the total, the full size is the resume offset plus the announced length: 300000
// + 498777 = 798777. Without a length nothing gives the total, and the download must still end
// well on the hash alone.
TEST_F(DownloadTest, StarTotalTakesTheLengthWhenTheHostGivesOne) {
  for (const bool withLength : {true, false}) {
    SCOPED_TRACE(withLength ? "with length" : "without length");
    leavePartial(300000, sha + "\n");
    Script s;
    s.starTotal = true;
    s.noLength = !withLength;
    host.script("/g.zip", s);
    std::vector<Report> reports;
    ASSERT_TRUE(get([&](std::int64_t d, std::int64_t t) { reports.push_back({d, t}); }).ok());
    expectVerified();
    if (withLength) {
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.back().total, static_cast<std::int64_t>(content.size()));
    }
    // Without a length only the 200 ms rule reports, always with the total unknown.
    for (const Report& r : reports) EXPECT_EQ(r.total, withLength ? static_cast<std::int64_t>(content.size()) : -1);
    std::filesystem::remove(target);
  }
}

TEST_F(DownloadTest, HostThatIgnoresTheRangeRestartsFromZero) {
  leavePartial(300000, sha + "\n");
  Script s;
  s.ignoreRange = true;
  host.script("/g.zip", s);
  ASSERT_TRUE(get().ok());
  EXPECT_EQ(rangeAsked(0), "bytes=300000-");
  expectVerified();
}

TEST_F(DownloadTest, Answer416FinishesACompletePartialWithoutABody) {
  // The file is complete but was never verified and renamed, as after a stop at the last moment.
  // The request asks from byte 798777, one past the last byte, so the host has nothing left to
  // send and the bytes on disk are what gets checked.
  leavePartial(content.size(), sha + "\n");
  ASSERT_TRUE(get().ok());
  EXPECT_EQ(rangeAsked(0), "bytes=" + std::to_string(content.size()) + "-");
  expectVerified();

  std::filesystem::remove(target);
  std::string bad = content;
  // One flipped bit keeps the length, so only the hash can tell this file from a good one.
  bad[10] ^= 1;
  spit(partPath(target), bad);
  spit(partShaPath(target), sha + "\n");
  const Error err = get();
  EXPECT_EQ(err.message(),
            "download: the partial file did not verify, starting over: HTTP 500 from " + host.url("/g.zip"));
  // The error has to allow another try: the bad partial is already gone, so the next one fetches
  // the whole file.
  EXPECT_TRUE(retriable(err));
  expectNothingLeft();
}

TEST_F(DownloadTest, RefusedStatusesAndRetries) {
  Script notFound;
  notFound.status = 404;
  host.script("/g.zip", notFound);
  std::vector<Duration> waits;
  std::vector<int> tries;
  Error err = getWithRetries(waits, tries);
  EXPECT_EQ(err.message(), "download: HTTP 404 from " + host.url("/g.zip"));
  // One hit and no pause prove that a 404 is not tried again.
  EXPECT_EQ(host.hits("/g.zip"), 1);
  EXPECT_TRUE(waits.empty());
  expectNothingLeft();

  host.clearRequests();
  Script busy;
  busy.status = 503;
  // The limit is three tries, so three busy answers use them up. There are only two pauses, 3 s
  // and 8 s, and two retry notices, because nothing follows the last failure.
  busy.times = 3;
  host.script("/g.zip", busy);
  err = getWithRetries(waits, tries);
  EXPECT_EQ(err.message(), "the download broke 3 times (last: HTTP 503). Check the connection, then try again");
  EXPECT_EQ(host.hits("/g.zip"), 3);
  EXPECT_EQ(waits, (std::vector<Duration>{std::chrono::seconds(3), std::chrono::seconds(8)}));
  EXPECT_EQ(tries, (std::vector<int>{1, 2}));

  // Two failures, then the host answers: the third try brings the file.
  waits.clear();
  busy.times = 2;
  host.script("/g.zip", busy);
  ASSERT_TRUE(getWithRetries(waits, tries).ok());
  EXPECT_EQ(waits.size(), 2u);
  expectVerified();

  // A busy host that says when to come back is waited for (at most 10 minutes), a
  // 429 included; the tries and the words stay as they are.
  const struct {
    int status;
    std::string retryAfter;
    Duration wait;
  } polite[] = {
      {503, "20", std::chrono::seconds(20)},
      {429, "5", std::chrono::seconds(5)},
      {429, "86400", std::chrono::minutes(10)},
      {503, "soon", std::chrono::seconds(3)},
  };
  for (const auto& p : polite) {
    SCOPED_TRACE(p.retryAfter);
    waits.clear();
    std::filesystem::remove(target);
    host.script("/g.zip", Script{.status = p.status, .headers = "Retry-After: " + p.retryAfter + "\r\n"});
    // Each script answers one request, so the second try brings the file and exactly one pause is
    // recorded.
    ASSERT_TRUE(getWithRetries(waits, tries).ok());
    EXPECT_EQ(waits, std::vector<Duration>{p.wait});
  }
}

TEST_F(DownloadTest, DigestMismatchRemovesBothFilesAndIsFinal) {
  // The host sends a sound file, but the expected hash belongs to other bytes. Another try would
  // fetch the same file, so one request must be the end of it.
  const std::string claimed = sha256Of("another build");
  std::vector<Duration> waits;
  const Error err = downloadRetry(Context::background(), host.url("/g.zip"), target, claimed, 0, nullptr, nullptr,
                                  [&](Duration d) { waits.push_back(d); });
  EXPECT_EQ(err.message(), "download: sha256 mismatch for " + host.url("/g.zip") + " (got " + sha.substr(0, 16) +
                               ", manifest says " + claimed.substr(0, 16) + ")");
  EXPECT_TRUE(hasKind(err, ErrKind::Sha256Mismatch));
  EXPECT_EQ(host.hits("/g.zip"), 1);
  EXPECT_TRUE(waits.empty());
  expectNothingLeft();
  // An expected hash shorter than the usual 16 characters is shown whole; cutting it for the
  // message must not run past its end.
  EXPECT_EQ(download(Context::background(), host.url("/g.zip"), target, "abc", 0, nullptr).message(),
            "download: sha256 mismatch for " + host.url("/g.zip") + " (got " + sha.substr(0, 16) +
                ", manifest says abc)");
  // Hashes that agree far show enough of both to differ.
  std::string close = sha;
  // The two hashes now differ at index 40 alone. Sixteen characters of each would look the same,
  // so the message shows 44, which takes in the difference.
  close[40] = close[40] == '0' ? '1' : '0';
  EXPECT_EQ(download(Context::background(), host.url("/g.zip"), target, close, 0, nullptr).message(),
            "download: sha256 mismatch for " + host.url("/g.zip") + " (got " + sha.substr(0, 44) +
                ", manifest says " + close.substr(0, 44) + ")");
}

TEST_F(DownloadTest, CutTransferKeepsAPrefixAndTheNextTryResumes) {
  Script cut;
  cut.cutAfter = 200000;
  host.script("/g.zip", cut);
  const Error err = get();
  EXPECT_EQ(err.message().rfind("download: the transfer broke after 200000 bytes: ", 0), 0u) << err.message();
  EXPECT_EQ(describeNetErr(err), "the connection dropped");
  EXPECT_TRUE(retriable(err));
  // What arrived before the cut must be on disk with its tag, since the next try needs both to ask
  // for the rest.
  EXPECT_EQ(slurp(partPath(target)), content.substr(0, 200000));
  EXPECT_EQ(slurp(partShaPath(target)), sha + "\n");

  host.clearRequests();
  host.script("/g.zip", cut);  // the first try is cut again; the retry resumes
  std::vector<Duration> waits;
  std::vector<int> tries;
  ASSERT_TRUE(getWithRetries(waits, tries).ok());
  EXPECT_EQ(rangeAsked(0), "bytes=200000-");
  // The cut counts bytes of one answer, not of the file: the second answer starts at 200000 and
  // breaks after another 200000, so the third request asks from 400000.
  EXPECT_EQ(rangeAsked(1), "bytes=400000-");
  expectVerified();
}

TEST_F(DownloadTest, BodyEndedByAnEarlyCloseIsACutThatResumes) {
  // A host that gives no length ends the body by closing; closing early is a cut,
  // whether the manifest or a Content-Range tells the whole size.
  struct Case {
    const char* what;
    std::int64_t size;       // the manifest's
    std::size_t partial;     // bytes already on disk, resumed with a Range
  };
  const Case cases[] = {
      {"a fresh transfer, the size from the manifest", static_cast<std::int64_t>(content.size()), 0},
      {"a resumed one, the size from the manifest", static_cast<std::int64_t>(content.size()), 100000},
      {"a resumed one, the size from the Content-Range", 0, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(target);
    if (c.partial > 0) leavePartial(c.partial, sha + "\n");
    // The get helper passes this on as the manifest size. In the last case it is 0, so only the
    // total in the Content-Range can show that the body ended early.
    size = c.size;
    host.clearRequests();
    host.script("/g.zip", Script{.cutAfter = 200000, .noLength = true});
    const Error err = get();
    // The count in the error covers the file and not just this answer: 100000 bytes on disk plus
    // 200000 received gives 300000.
    const std::int64_t have = static_cast<std::int64_t>(c.partial) + 200000;
    EXPECT_EQ(err.message().rfind(strf("download: the transfer broke after %d bytes: ", have), 0), 0u) << err.message();
    // A short body must not reach the hash check as if it were complete. The mismatch would be
    // final and would throw away bytes that the next try can use.
    EXPECT_FALSE(hasKind(err, ErrKind::Sha256Mismatch));
    EXPECT_EQ(describeNetErr(err), "the connection dropped");
    EXPECT_TRUE(retriable(err));
    EXPECT_EQ(slurp(partPath(target)), content.substr(0, static_cast<std::size_t>(have)));

    host.script("/g.zip", Script{.cutAfter = 200000, .noLength = true});  // cut once more, then whole
    std::vector<Duration> waits;
    std::vector<int> tries;
    ASSERT_TRUE(getWithRetries(waits, tries).ok());
    EXPECT_EQ(tries, std::vector<int>{1});
    expectVerified();
  }
}

TEST_F(DownloadTest, ArchiveInACodingNotAskedForIsRefusedOnce) {
  // With times at -1 the script never runs out, so the single hit below comes from the launcher
  // giving up and not from the host recovering.
  host.script("/g.zip", Script{.times = -1, .headers = "Content-Encoding: gzip\r\n"});
  std::vector<Duration> waits;
  std::vector<int> tries;
  const Error err = getWithRetries(waits, tries);
  EXPECT_EQ(describeNetErr(err), "the host sent the body gzip-coded, which was not asked for") << err.message();
  EXPECT_EQ(host.hits("/g.zip"), 1);
  EXPECT_TRUE(tries.empty());
  EXPECT_EQ(host.requests()[0].headers["accept-encoding"], "identity");
  EXPECT_FALSE(std::filesystem::exists(partPath(target))) << "nothing of that body is kept";
}

TEST_F(DownloadTest, MoreBytesThanAnnouncedAreNotKept) {
  Script extra;
  // The bytes past the announced length are not part of the answer, so the file verifies as if
  // they had not been sent.
  extra.extraBytes = 5000;
  host.script("/g.zip", extra);
  ASSERT_TRUE(get().ok());
  expectVerified();
}

TEST_F(DownloadTest, CancellationStopsAtOnceAndKeepsThePartialFile) {
  Script slow;
  // At 4096 bytes each 20 ms the body needs about 4 seconds, which leaves the cancel time to land
  // in the middle of it.
  slow.trickleMs = 20;
  slow.trickleBytes = 4096;
  host.script("/g.zip", slow);
  const Context ctx = Context::cancellable();
  std::atomic<bool> cancelled{false};
  std::chrono::steady_clock::time_point at;
  std::jthread canceller([&] {
    // Waiting for 8192 bytes on disk makes sure the cancel meets a running transfer with something
    // to keep.
    while (!std::filesystem::exists(partPath(target)) || std::filesystem::file_size(partPath(target)) < 8192) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    at = std::chrono::steady_clock::now();
    ctx.cancel();
    cancelled = true;
  });
  const Error err = downloadRetry(ctx, host.url("/g.zip"), target, sha, 0, nullptr, nullptr, nullptr);
  const auto took = std::chrono::steady_clock::now() - at;
  // The thread uses locals of this test by reference, so it is joined before any assertion can
  // return.
  canceller.join();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(err.message().rfind("download: stopped after ", 0), 0u) << err.message();
  EXPECT_TRUE(isCancelled(err));
  EXPECT_FALSE(retriable(err));
  const auto kept = std::filesystem::file_size(partPath(target));
  EXPECT_GE(kept, 8192u);
  EXPECT_EQ(slurp(partPath(target)), content.substr(0, kept));
  // The time is printed and not checked, so a slow machine cannot fail the test here.
  std::printf("[ note ] cancelled download returned %lld ms after the cancel\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  host.clearRequests();
  ASSERT_TRUE(get().ok());
  // The resume offset has to be the size found on disk after the cancel, with no byte lost or
  // asked twice.
  EXPECT_EQ(rangeAsked(0), "bytes=" + std::to_string(kept) + "-");
  expectVerified();
}

TEST_F(DownloadTest, CancelledContextMakesNoRequest) {
  const Context ctx = Context::cancellable();
  ctx.cancel();
  const Error err = downloadRetry(ctx, host.url("/g.zip"), target, sha, 0, nullptr, nullptr, nullptr);
  EXPECT_TRUE(isCancelled(err));
  // The context is looked at before the first connection, so the host sees nothing at all.
  EXPECT_EQ(host.hits("/g.zip"), 0);
}

TEST_F(DownloadTest, RedirectsAreFollowedOnlyToWebAddresses) {
  Script toFile;
  toFile.redirectTo = host.url("/g.zip");
  host.script("/moved", toFile);
  ASSERT_TRUE(download(Context::background(), host.url("/moved"), target, sha, 0, nullptr).ok());
  expectVerified();
  std::filesystem::remove(target);

  // A redirect to another scheme is final: one request, no wait, and the words say why.
  toFile.redirectTo = "file:///etc/hostname";
  host.script("/moved", toFile);
  host.clearRequests();
  std::vector<Duration> waits;
  const Error err = downloadRetry(Context::background(), host.url("/moved"), target, sha, 0, nullptr, nullptr,
                                  [&](Duration d) { waits.push_back(d); });
  EXPECT_NE(err.message().find("only http and https"), std::string::npos) << err.message();
  EXPECT_EQ(describeNetErr(err), "only http and https addresses are followed");
  EXPECT_EQ(host.hits("/moved"), 1);
  EXPECT_TRUE(waits.empty());
  expectNothingLeft();
  // The scheme rule holds for the first address too, not just for the target of a redirect.
  EXPECT_NE(download(Context::background(), "file:///etc/hostname", target, sha, 0, nullptr).message().find(
                "only http and https"),
            std::string::npos);
  expectNothingLeft();
}

TEST_F(DownloadTest, UnwritableTargetFolderChangesNothing) {
  const auto missing = dir / "missing" / "Zorvantis-windows.zip";
  const Error err = download(Context::background(), host.url("/g.zip"), missing, sha, 0, nullptr);
  EXPECT_NE(err.message().find("missing"), std::string::npos) << err.message();
  // The download must not create the parent folder for its files; a missing folder is an error
  // that names it.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

#ifndef _WIN32  // a file size limit (RLIMIT_FSIZE) stands for a full disk
TEST_F(DownloadTest, FullDiskSurfacesAndLeavesAPrefix) {
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. Once ignored, the
  // write fails with EFBIG instead, and the download can report it.
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, since a process without privileges may raise that again but
  // not a lowered hard limit. 500000 is below the 798777 bytes of the body, so the write has to
  // fail.
  small.rlim_cur = 500000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Error err = get();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_NE(err.message().find("write"), std::string::npos) << err.message();
  // A write may stop partway, so the exact length is left open. What counts is that the bytes kept
  // are a true prefix, which the next try can build on.
  const std::string kept = slurp(partPath(target));
  EXPECT_LE(kept.size(), 500000u);
  EXPECT_EQ(kept, content.substr(0, kept.size()));
  EXPECT_FALSE(std::filesystem::exists(target));
  ASSERT_TRUE(get().ok());
  expectVerified();
}
#endif

// Shortens the stall limit for one test.
class StallLimit {
 public:
  // The limit is a global that the download reads, so the old value is kept here and put back by
  // the destructor, even when an ASSERT leaves the test early. Copying is disabled because a copy
  // would put the value back a second time, at another moment.
  explicit StallLimit(Duration d) : old_(downloadStallLimit) { downloadStallLimit = d; }
  ~StallLimit() { downloadStallLimit = old_; }
  StallLimit(const StallLimit&) = delete;
  StallLimit& operator=(const StallLimit&) = delete;

 private:
  Duration old_;
};

// A host that drips stays under the silence limit; the speed over a window cuts it,
// as a transient fault that the next try resumes.
TEST_F(DownloadTest, AHostThatDripsIsCutAndTheNextTryResumes) {
  const auto savedSpeed = downloadMinSpeed;
  const auto savedWindow = downloadSpeedWindow;
  // The host sends 1000 bytes each 100 ms, about 10000 a second, well under this floor of 65536.
  // Data keeps coming, so the silence limit would not trip; the one-second window does.
  downloadMinSpeed = 64 * 1024;
  downloadSpeedWindow = std::chrono::seconds(1);
  Script drip;
  drip.trickleBytes = 1000;
  drip.trickleMs = 100;
  drip.times = 1;
  host.script("/g.zip", drip);
  const Error err = get();
  // Both globals are put back before the first assertion, as an ASSERT that fails returns at once
  // and would leave them changed for later tests.
  downloadMinSpeed = savedSpeed;
  downloadSpeedWindow = savedWindow;
  EXPECT_TRUE(hasKind(err, ErrKind::Timeout)) << err.message();
  EXPECT_TRUE(retriable(err));
  const auto kept = std::filesystem::file_size(partPath(target));
  EXPECT_GT(kept, 0u);
  ASSERT_TRUE(get().ok());
  expectVerified();
  EXPECT_EQ(host.requests().back().headers.at("range"), strf("bytes=%d-", kept));
}

TEST_F(DownloadTest, BodyRunningPastTheSizeStopsThere) {
  const auto whole = static_cast<std::int64_t>(content.size());
  Script endless;  // the file, then filler without end
  endless.noLength = true;
  endless.extraBytes = -1;
  Script unannounced;  // the file as it is, no length: longer than the manifest says
  unannounced.noLength = true;
  struct Case {
    std::string what;
    Script script;
    std::int64_t size;
  };
  // In the first case the leading bytes are the right file and the stream simply goes on. In the
  // second the manifest says 797777 while the host sends 798777. Neither announces a length, so
  // the manifest size is the only bound.
  const Case cases[] = {
      {"endless stream", endless, whole},
      {"body longer than the size", unannounced, whole - 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size = c.size;
    host.script("/g.zip", c.script);
    std::int64_t most = 0;
    const Error err = get([&](std::int64_t d, std::int64_t t) {
      most = std::max(most, d);
      EXPECT_EQ(t, c.size);  // the manifest's size stands in for the missing length
    });
    EXPECT_EQ(err.message(), strf("download: the host sent more than %d bytes for %s", c.size, host.url("/g.zip")));
    EXPECT_TRUE(retriable(err));
    // Progress must not pass the size either, or a bar would run over its end.
    EXPECT_LE(most, c.size);
    expectNothingLeft();
  }

  // A host that does it once is asked again, from byte 0.
  size = whole;
  host.clearRequests();
  host.script("/g.zip", endless);
  std::vector<Duration> waits;
  std::vector<int> tries;
  ASSERT_TRUE(getWithRetries(waits, tries).ok());
  EXPECT_EQ(rangeAsked(1), "");
  expectVerified();
}

TEST_F(DownloadTest, SilentHostFailsSoonAndTheNextTryResumes) {
  // Long enough that a busy machine under a sanitizer never stalls a healthy transfer.
  const StallLimit quick(std::chrono::seconds(3));
  size = static_cast<std::int64_t>(content.size());
  Script stall;
  stall.cutAfter = 200000;
  stall.holdAfterCut = true;
  host.script("/g.zip", stall);
  std::vector<Report> reports;
  // Holds how many reports had come in when the first try failed. It splits the list: index
  // atFailure - 1 is the last report of the first try, and atFailure is the first of the second.
  std::size_t atFailure = 0;
  Error failed;
  const Error err = downloadRetry(
      Context::background(), host.url("/g.zip"), target, sha, size,
      [&](std::int64_t d, std::int64_t t) { reports.push_back({d, t}); },
      [&](int, Duration, const Error& e) {
        failed = e;
        atFailure = reports.size();
      },
      [](Duration) {});
  ASSERT_TRUE(err.ok()) << err.message();
  expectVerified();
  EXPECT_EQ(rangeAsked(1), "bytes=200000-");
  EXPECT_EQ(failed.message(), strf("download: the transfer broke after 200000 bytes: Get %q: the host sent nothing for "
                                   "3s",
                                   host.url("/g.zip")));
  EXPECT_EQ(describeNetErr(failed), "timed out");
  ASSERT_GT(atFailure, 0u);
  ASSERT_LT(atFailure, reports.size());
  // The bar shows what came before the host fell silent, and the resumed try starts there.
  EXPECT_EQ(reports[atFailure - 1].done, 200000);
  EXPECT_EQ(reports[atFailure].done, 200000);
  EXPECT_EQ(reports[atFailure].total, size);

  // A host that takes the request and never answers is left the same way.
  std::filesystem::remove(target);
  host.clearRequests();
  Script silent;
  // Here not even a header arrives, so the limit has to cover the wait for the answer as well as
  // the body. The second hit shows that the failure was retried.
  silent.neverAnswer = true;
  host.script("/g.zip", silent);
  std::vector<Duration> waits;
  std::vector<int> tries;
  ASSERT_TRUE(getWithRetries(waits, tries).ok());
  EXPECT_EQ(host.hits("/g.zip"), 2);
  expectVerified();
}

TEST_F(DownloadTest, AnnouncedLengthOtherThanTheSizeKeepsThePartialFile) {
  size = static_cast<std::int64_t>(content.size());
  Script portal;  // a captive portal's short "200 OK" page in place of the range
  portal.status = 200;
  Script otherTotal;
  // The start of 700000 is the one asked for, so the offset check has nothing to object to. Only
  // the total is off: 800000 against the 798777 of the manifest.
  otherTotal.contentRange = "bytes 700000-799999/800000";
  for (const Script& s : {portal, otherTotal}) {
    leavePartial(700000, sha + "\n");
    host.clearRequests();
    host.script("/g.zip", s);
    const Error err = get();
    EXPECT_EQ(err.message().rfind("download: the host announced ", 0), 0u) << err.message();
    EXPECT_NE(err.message().find(strf("the manifest says %d", size)), std::string::npos) << err.message();
    EXPECT_TRUE(retriable(err));
    // Unlike a wrong offset, this answer says nothing against the bytes on disk. Dropping them
    // would let one stray page cost 700000 good bytes.
    EXPECT_EQ(slurp(partPath(target)), content.substr(0, 700000));
    EXPECT_EQ(slurp(partShaPath(target)), sha + "\n");
    ASSERT_TRUE(get().ok());
    EXPECT_EQ(rangeAsked(1), "bytes=700000-");
    expectVerified();
    std::filesystem::remove(target);
  }

  // A whole answer of the right length still starts over.
  leavePartial(700000, sha + "\n");
  Script whole;
  whole.ignoreRange = true;
  host.script("/g.zip", whole);
  ASSERT_TRUE(get().ok());
  expectVerified();
}

TEST_F(DownloadTest, DamagedPartialFileWithAGoodTagStartsOverOnce) {
  std::string bad = content.substr(0, 300000);
  // The tag is right and the length plausible, so the damage shows only when the joined file is
  // hashed.
  bad[10] ^= 1;
  spit(partPath(target), bad);
  spit(partShaPath(target), sha + "\n");
  // A single call has to recover: it resumes, finds the hash wrong, and asks again without a Range
  // before it returns.
  ASSERT_TRUE(get().ok());
  EXPECT_EQ(rangeAsked(0), "bytes=300000-");
  EXPECT_EQ(rangeAsked(1), "");
  expectVerified();

  // When the whole file does not verify either, that mismatch is final.
  std::filesystem::remove(target);
  host.clearRequests();
  const std::string claimed = sha256Of("another build");
  // The tag matches the claimed hash, so the download resumes. The joined file fails, then the
  // whole one fails too, which gives two requests without a pause and then the final error.
  leavePartial(300000, claimed + "\n");
  std::vector<Duration> waits;
  const Error err = downloadRetry(Context::background(), host.url("/g.zip"), target, claimed, 0, nullptr, nullptr,
                                  [&](Duration d) { waits.push_back(d); });
  EXPECT_TRUE(hasKind(err, ErrKind::Sha256Mismatch)) << err.message();
  EXPECT_EQ(host.hits("/g.zip"), 2);
  EXPECT_EQ(rangeAsked(1), "");
  EXPECT_TRUE(waits.empty());
  expectNothingLeft();
}

#ifndef _WIN32  // small and read-only tmpfs mounts, and another user (setfsuid)
// A tmpfs mounted at a path for one test; ok is false where mounting is not allowed.
struct TmpfsMount {
  // Mounting needs privileges that a plain user or a container may lack. A failure is not an error
  // here: it leaves ok false, and the test skips the cases that need the mount.
  TmpfsMount(std::filesystem::path path, unsigned long flags, const char* options) : at(std::move(path)) {
    std::filesystem::create_directories(at);
    ok = ::mount("tmpfs", at.c_str(), "tmpfs", flags, options) == 0;
  }
  ~TmpfsMount() {
    // MNT_DETACH takes the mount out of the tree even if something still holds it open. The mounts
    // are locals of the test, so they go before the fixture's folder does.
    if (ok) ::umount2(at.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  std::filesystem::path at;
  bool ok = false;
};

TEST_F(DownloadTest, LocalFaultsAndRedirectLoopsAreFinalAndNamed) {
  const std::string big = randomBytes(2 << 20, 9);  // more than the small disk holds
  host.serve("/big.zip", big);
  Script loop;
  loop.redirectTo = host.url("/loop");
  loop.times = -1;
  host.script("/loop", loop);
  const TmpfsMount small(dir / "small", 0, "size=1m");
  const TmpfsMount readOnly(dir / "ro", MS_RDONLY, "size=1m");
  // Root writes anywhere; this thread's file access runs as nobody instead (setfsuid
  // is per thread, and the download writes on the calling thread).
  const auto locked = dir / "locked";
  std::filesystem::create_directory(locked);
  // Nobody has the write bit here, the owner included. That is enough to refuse a plain user,
  // while root passes over the bits and needs the change of identity below.
  std::filesystem::permissions(locked, std::filesystem::perms(0555));

  struct Case {
    std::string what;
    bool possible;
    std::string path, sha;
    std::filesystem::path folder;
    bool asNobody;
    int requests;
    std::string begins, phrase;
  };
  // Each row gives the start of the message and the short phrase for the user. The local faults
  // take one request, as the host is asked before the disk refuses. The loop takes 11: the first
  // request and the 10 redirects that are followed.
  const Case cases[] = {
      {"full disk", small.ok, "/big.zip", sha256Of(big), small.at, false, 1,
       strf("download: the disk that holds %s is full: write ", small.at), "the disk is full"},
      {"read-only disk", readOnly.ok, "/g.zip", sha, readOnly.at, false, 1,
       strf("download: %s is on a read-only disk: open ", readOnly.at), "the disk is read-only"},
      {"no permission", true, "/g.zip", sha, locked, true, 1,
       strf("download: no permission to write in %s: open ", locked), "no permission to write"},
      {"redirect loop", true, "/loop", sha, dir.path(), false, 11,
       strf("Get %q: stopped after 10 redirects", host.url("/loop")), "too many redirects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.possible) {
      std::printf("[ note ] %s: no tmpfs can be mounted here, case left out\n", c.what.c_str());
      continue;
    }
    host.clearRequests();
    std::vector<Duration> waits;
    const bool drop = c.asNobody && ::geteuid() == 0;
    if (drop) ::setfsuid(65534);
    const Error err = downloadRetry(Context::background(), host.url(c.path), c.folder / "Zorvantis-windows.zip",
                                    c.sha, 0, nullptr, nullptr, [&](Duration d) { waits.push_back(d); });
    // The identity is put back before the checks and the next case, which need root's access
    // again.
    if (drop) ::setfsuid(0);
    EXPECT_EQ(err.message().rfind(c.begins, 0), 0u) << err.message();
    EXPECT_EQ(describeNetErr(err), c.phrase);
    EXPECT_EQ(host.hits(c.path), c.requests);
    EXPECT_TRUE(waits.empty());
  }
}
#endif

TEST(DownloadTls, TrustIsCheckedAgainstTheConfiguredBundle) {
  TempDir dir;
  TestHost host(true);
  host.serve("/g.zip", "build");
  const std::string sha = sha256Of("build");
  const auto target = dir / "g.zip";
  // The server's certificate does not chain to this bundle, so the download must fail in the TLS
  // layer and write no target.
  test::setEnv("ZORVANTIS_CA_BUNDLE", host.untrustedCaFile().string());
  const Error untrusted = download(Context::background(), host.url("/g.zip"), target, sha, 0, nullptr);
  EXPECT_TRUE(hasKind(untrusted, ErrKind::Tls)) << untrusted.message();
  EXPECT_FALSE(std::filesystem::exists(target));
  // The same process now trusts the right authority, so the bundle has to be looked up for each
  // download and not remembered from the first.
  test::setEnv("ZORVANTIS_CA_BUNDLE", host.caFile().string());
  const Error trusted = download(Context::background(), host.url("/g.zip"), target, sha, 0, nullptr);
  // The variable belongs to the whole process, so it is cleared before the result is checked and
  // later tests do not inherit it.
  test::unsetEnv("ZORVANTIS_CA_BUNDLE");
  EXPECT_TRUE(trusted.ok()) << trusted.message();
  EXPECT_EQ(slurp(target), "build");
}

}  // namespace
}  // namespace zorv

#ifndef _WIN32  // nginx is the Linux peer
#include "tests/nginx.h"

namespace zorv {
namespace {

// The same cut and resume against a real server, whose range handling does not depend on the
// scripted host. It can use randomBytes because unnamed namespaces within one source file are the
// same namespace.
TEST(NginxDownload, CutTransferResumesWithARangeAndVerifies) {
  if (!test::NginxHost::available()) GTEST_SKIP() << "nginx is not installed";
  test::NginxHost nginx(4 << 20);  // 4 MiB/s: slow enough to stop midway
  // 6 MiB at 4 MiB a second takes over a second, so a cancel after the first 1 MiB finds the
  // transfer still running.
  const std::string content = randomBytes(6 << 20, 11);
  spit(nginx.root() / "Zorvantis-windows.zip", content);
  const std::string sha = sha256Of(content);
  TempDir dir;
  const auto target = dir / "Zorvantis-windows.zip";

  const Context ctx = Context::cancellable();
  const Error cut = download(ctx, nginx.url("/Zorvantis-windows.zip"), target, sha, 0,
                             [&](std::int64_t done, std::int64_t) {
                               if (done >= (1 << 20)) ctx.cancel();
                             });
  EXPECT_EQ(cut.message().rfind("download: stopped after ", 0), 0u) << cut.message();
  const auto kept = std::filesystem::file_size(partPath(target));
  // The reported bytes must be on disk by the time the call returns: the cancel came at 1 MiB or
  // later, so less than that would mean lost data.
  ASSERT_GE(kept, 1u << 20);
  ASSERT_LT(kept, content.size());

  const Error resumed = download(Context::background(), nginx.url("/Zorvantis-windows.zip"), target, sha, 0, nullptr);
  ASSERT_TRUE(resumed.ok()) << resumed.message();
  EXPECT_EQ(slurp(target), content);
  EXPECT_FALSE(std::filesystem::exists(partPath(target)));
  // The right content alone would also come from a fresh start. A 206 in the access log proves
  // that nginx answered a Range.
  EXPECT_NE(slurp(nginx.accessLog()).find("\" 206 "), std::string::npos) << slurp(nginx.accessLog());
}

}  // namespace
}  // namespace zorv
#endif
