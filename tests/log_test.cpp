/*
 * Writes through openLog and logf, then reads launcher.log back as text to check its lines,
 * escapes and size. The open log is state of the whole process, not an object a test holds, so the
 * fixture closes it after each test. While running, the file may grow past kLogLimit by up to
 * kLogSlack; then it is cut to roughly its newest kLogKeep bytes, from the start of a line, and a
 * notice of the trim is added. Tests that compare numbered lines skip that notice.
 */
#include "launcher/log.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/version.h"
#include "tests/testutil.h"

namespace zorv {
namespace {

using test::slurp;
using test::spit;
using test::TempDir;

// A line feed at the end adds no empty last item, so the size is the number of lines; a last line
// without one still counts.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  // Runs before dir is destroyed, also when a failed ASSERT has left the test early.
  void TearDown() override { closeLog(); }
  TempDir dir;
};

TEST_F(LogTest, StartLineHasVersionStampAndArgumentsAsTyped) {
  openLog(dir.path(), {"--dir", "a b", "--channel", ""});
  const auto got = lines(slurp(dir / "launcher.log"));
  ASSERT_EQ(got.size(), 1u);
  // regex_match has to cover the whole line. The groups are the version, the build stamp and the
  // arguments.
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d launcher (\S+) \(build ([a-z]\d{6}-[0-9a-f]{8})\) starting: (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got[0], m, line)) << got[0];
  EXPECT_EQ(m[1], launcherVersion);
  EXPECT_EQ(m[2], buildStamp);
  // Arguments are joined by single spaces without quotes, so the empty last one shows only as the
  // space before the bracket.
  EXPECT_EQ(m[3], "[--dir a b --channel ]");

  closeLog();
  openLog(dir.path(), {});
  const auto again = lines(slurp(dir / "launcher.log"));
  ASSERT_EQ(again.size(), 2u) << "appended";
  EXPECT_TRUE(again[1].ends_with("starting: []")) << again[1];
}

#ifndef _WIN32  // symbolic links
TEST_F(LogTest, ALinkInTheLogsPlaceIsReplacedAndWhatItLedToLeftAlone) {
  spit(dir / "victim.txt", "a player's file\n");
  std::filesystem::create_symlink(dir / "victim.txt", dir / "launcher.log");
  openLog(dir.path(), {});
  logf("a line");
  closeLog();
  EXPECT_EQ(slurp(dir / "victim.txt"), "a player's file\n");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "launcher.log"));
  EXPECT_EQ(lines(slurp(dir / "launcher.log")).size(), 2u);
}
#endif

// A start never empties the log: above the limit it keeps the newest lines (the end
// of the last run, a crash record say).
TEST_F(LogTest, StartKeepsTheNewestLinesAboveTheLimit) {
  struct Case {
    std::size_t size;
    bool trimmed;
  };
  const std::string crash = "2024-05-31 14:03:09 game exit: code -1 signal \"SIGSEGV\"\n";
  // At start the limit itself is still allowed: 524288 bytes stay whole and 530000 are trimmed.
  for (const Case c : {Case{600000, true}, Case{530000, true}, Case{524288, false}, Case{500000, false}}) {
    SCOPED_TRACE(c.size);
    std::string old;
    // Stops up to 100 bytes short of the room before the crash line. A line here has at most 31
    // bytes, so at least 69 are left for the x line that fills up to the exact size, and the
    // subtraction below cannot wrap.
    for (int i = 0; old.size() < c.size - crash.size() - 100; i++) old += strf("2024-05-31 14:00:00 line %d\n", i);
    old += std::string(c.size - crash.size() - old.size() - 1, 'x') + "\n" + crash;
    ASSERT_EQ(old.size(), c.size);
    spit(dir / "launcher.log", old);
    openLog(dir.path(), {});
    closeLog();
    const std::string text = slurp(dir / "launcher.log");
    const auto got = lines(text);
    ASSERT_GE(got.size(), 2u);
    EXPECT_TRUE(got.back().ends_with(" starting: []")) << got.back();
    if (c.trimmed) {
      // The margins allow for the trim notice and the start line above kLogKeep, and for a partial
      // first line dropped below it.
      EXPECT_LE(static_cast<long long>(text.size()), kLogKeep + 200);
      EXPECT_GE(static_cast<long long>(text.size()), kLogKeep - 100);
      EXPECT_NE(old.find(got[0] + "\n"), std::string::npos) << "whole lines, from the old log";
      // The order at the end is the crash line, the trim notice, then the start line, so the last
      // run's final words survive the trim.
      EXPECT_EQ(got[got.size() - 3] + "\n", crash);
      EXPECT_NE(got[got.size() - 2].find(" log trimmed: the older lines went, "), std::string::npos);
    } else {
      EXPECT_EQ(text.substr(0, c.size), old);
      EXPECT_EQ(lines(text.substr(c.size)).size(), 1u);
    }
  }
}

// Passwords and tokens in addresses never reach the file; the rest of the address does.
TEST(LogSecrets, AddressesLoseTheirUserInfoAndQueryValues) {
  // User info becomes ***, and so does each value after an equals sign; an empty value stays
  // empty, so ?k=&v=1 gives ?k=&v=***. A query without an equals sign is hidden whole. The
  // fragment and the punctuation after an address stay, the scheme matches in either case, and an
  // @ in the path is not user info.
  const struct {
    std::string in, out;
  } cases[] = {
      {"manifest https://user:pw@host.example/live/latest.json?token=abc&x=1, game dir /g",
       "manifest https://***@host.example/live/latest.json?token=***&x=***, game dir /g"},
      {"get \"http://bob@h:8080/a?secret#frag\": 403", "get \"http://***@h:8080/a?***#frag\": 403"},
      {"a=https://h/x?k=&v=1.", "a=https://h/x?k=&v=***."},
      {"no query https://h.example/latest.json", "no query https://h.example/latest.json"},
      {"two: https://a@h/?t=1 and HTTPS://b:c@d/e?f=g", "two: https://***@h/?t=*** and HTTPS://***@d/e?f=***"},
      {"not an address: ://x?y=z and a@b?c=d", "not an address: ://x?y=z and a@b?c=d"},
      {"path@sign https://h/u@v/x", "path@sign https://h/u@v/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(hideAddressSecrets(c.in), c.out) << c.in;
}

TEST_F(LogTest, NothingIsWrittenWithoutAnOpenLog) {
  logf("lost %d", 1);  // must not crash
  std::filesystem::create_directory(dir / "launcher.log");  // cannot be opened as a file
  // A failed open leaves no log open, so the next logf has to drop its line just as the one before
  // any open did.
  const Error err = openLog(dir.path(), {});
  EXPECT_EQ(err.message(), "open " + (dir / "launcher.log").string() + ": is a directory");
  logf("lost %d", 2);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "launcher.log"));
}

// Text from outside stays on its own line, shows its controls as escapes and is cut
// to a bounded length.
TEST_F(LogTest, MessagesCannotForgeLinesOrReachTheFileRaw) {
  struct Case {
    std::string build;
    std::string shown;  // what the line shows after "phase 2 -> 3 updating to build "
  };
  // U+009B, bytes c2 9b, is a one-character form of ESC [ and so is escaped too. Its literal is
  // split because \x9b would take in the digits 31. In the last case 31 is the length of the text
  // before the build and 3 that of the ellipsis in UTF-8, so the message fills kLogLineMax
  // exactly, the time stamp not counted.
  const Case cases[] = {
      {"B1\n2024-01-01 00:00:00 forged line", "B1\\n2024-01-01 00:00:00 forged line"},
      {"B1\x1b[2J\a\r", "B1\\x1b[2J\\x07\\r"},
      {"B1\xc2\x9b" "31m", "B1\\u009b31m"},
      {std::string(100000, 'B'), std::string(kLogLineMax - 31 - 3, 'B') + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown.substr(0, 40));
    std::filesystem::remove(dir / "launcher.log");
    ASSERT_FALSE(openLog(dir.path(), {}));
    logf("phase %d -> %d updating to build %s", 2, 3, c.build);
    logf("next");
    closeLog();
    const auto got = lines(slurp(dir / "launcher.log"));
    ASSERT_EQ(got.size(), 3u);
    // The stamp and the space after it take 20 characters.
    EXPECT_EQ(got[1].substr(20), "phase 2 -> 3 updating to build " + c.shown);
    EXPECT_EQ(got[2].substr(20), "next");
  }
}

TEST_F(LogTest, TrimsToItsNewestLinesWhileRunning) {
  ASSERT_FALSE(openLog(dir.path(), {}));
  const std::string pad(100, '.');
  // Asks the file system, so the loop below relies on each logf reaching the file at once.
  const auto size = [this] { return static_cast<long long>(std::filesystem::file_size(dir / "launcher.log")); };
  int n = 0;
  while (size() < kLogLimit + kLogSlack - 1000) logf("line %d %s", n++, pad);
  const std::string before = slurp(dir / "launcher.log");
  // At most 1000 bytes are left before the trim, and 20 lines of about 130 bytes add some 2600, so
  // it happens within this loop.
  for (int i = 0; i < 20; i++) logf("line %d %s", n++, pad);  // crosses the limit once

  const std::string text = slurp(dir / "launcher.log");
  EXPECT_LE(static_cast<long long>(text.size()), kLogKeep + 3000);
  EXPECT_GE(static_cast<long long>(text.size()), kLogKeep - 1000);
  // What stays is the newest part of the old log, from a line's start, and every line after it.
  const auto kept = lines(text);
  ASSERT_GT(kept.size(), 2u);
  int first = -1;
  // The trim decides which line is the oldest one kept, so its number is read from the file and
  // the rest are counted up from there.
  ASSERT_EQ(std::sscanf(kept[0].c_str() + 20, "line %d", &first), 1) << kept[0];
  EXPECT_NE(before.find(kept[0] + "\n"), std::string::npos);
  int want = first;
  for (const std::string& l : kept) {
    if (l.find(" log trimmed: the older lines went, ") != std::string::npos) continue;
    EXPECT_EQ(l.substr(20), strf("line %d %s", want++, pad));
  }
  // n is the number the next line would get, so equality means that nothing is missing up to the
  // newest line.
  EXPECT_EQ(want, n) << "the newest line is last";

  // Growth by another writer counts as well: the next line trims.
  {
    std::ofstream other(dir / "launcher.log", std::ios::app | std::ios::binary);
    other << std::string(kLogLimit + kLogSlack, 'x') << "\n";
  }
  // Only a check of the file's real size can notice the other writer's bytes; a count of what logf
  // wrote would miss them.
  logf("after the other writer");
  const auto again = lines(slurp(dir / "launcher.log"));
  EXPECT_LE(static_cast<long long>(std::filesystem::file_size(dir / "launcher.log")), kLogKeep + 200);
  // The cut falls inside the x line, whose rest is dropped up to its line feed, which leaves the
  // new message first.
  ASSERT_EQ(again.size(), 2u) << "one long line of x is a partial line and goes";
  EXPECT_EQ(again[0].substr(20), "after the other writer");
}

TEST_F(LogTest, ConcurrentWritersNeverMixLines) {
  openLog(dir.path(), {});
  constexpr int kThreads = 8, kLines = 10000;
  {
    // Each jthread joins when the vector is destroyed, so the inner braces make sure all writers
    // are done before the file is read.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; t++) {
      writers.emplace_back([t] {
        for (int i = 0; i < kLines; i++) logf("thread %d line %d %s", t, i, std::string(40, 'a' + t));
      });
    }
  }
  // The log is trimmed many times on the way; what stays is each thread's newest
  // lines, whole and in order.
  const auto got = lines(slurp(dir / "launcher.log"));
  // -1 until a thread's first kept line is seen, as the trim may have taken any number of earlier
  // ones. After 7000 that thread's next line must be 7001.
  std::vector<int> next(kThreads, -1);
  for (const std::string& l : got) {
    if (l.find(" log trimmed: the older lines went, ") != std::string::npos) continue;
    // "YYYY-MM-DD hh:mm:ss thread T line N " and 40 copies of the thread's letter.
    int t = -1, n = -1, used = 0;
    ASSERT_GT(l.size(), 20u) << l;
    // %n stores how many characters were read and is not counted in the result, hence 2. The rest
    // of the line must be exactly 40 of the thread's letter, so a piece of another line would
    // show.
    ASSERT_EQ(std::sscanf(l.c_str() + 20, "thread %d line %d %n", &t, &n, &used), 2) << l;
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    ASSERT_EQ(l.substr(20 + static_cast<std::size_t>(used)), std::string(40, static_cast<char>('a' + t))) << l;
    if (next[t] >= 0) {
      ASSERT_EQ(n, next[t]) << "each thread's lines in its order, none lost between";
    }
    next[t] = n + 1;
  }
  EXPECT_LE(static_cast<long long>(std::filesystem::file_size(dir / "launcher.log")), kLogLimit + kLogSlack);
  // Only the furthest thread is checked: one that finished early may have had its last lines
  // trimmed away. Its last line is 9999, which makes next 10000.
  const auto last = std::max_element(next.begin(), next.end());
  EXPECT_EQ(*last, kLines) << "the newest lines are kept";
}

}  // namespace
}  // namespace zorv
