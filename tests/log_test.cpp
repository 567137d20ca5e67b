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

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { closeLog(); }
  TempDir dir;
};

TEST_F(LogTest, StartLineHasVersionStampAndArgumentsAsTyped) {
  openLog(dir.path(), {"--dir", "a b", "--channel", ""});
  const auto got = lines(slurp(dir / "launcher.log"));
  ASSERT_EQ(got.size(), 1u);
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d launcher (\S+) \(build ([a-z]\d{6}-[0-9a-f]{8})\) starting: (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got[0], m, line)) << got[0];
  EXPECT_EQ(m[1], launcherVersion);
  EXPECT_EQ(m[2], buildStamp);
  EXPECT_EQ(m[3], "[--dir a b --channel ]");

  closeLog();
  openLog(dir.path(), {});
  const auto again = lines(slurp(dir / "launcher.log"));
  ASSERT_EQ(again.size(), 2u) << "appended";
  EXPECT_TRUE(again[1].ends_with("starting: []")) << again[1];
}

TEST_F(LogTest, EmptiedOnlyWhenAboveTheLimit) {
  struct Case {
    std::size_t size;
    bool emptied;
  };
  for (const Case c : {Case{600000, true}, Case{524289, true}, Case{524288, false}, Case{500000, false}}) {
    SCOPED_TRACE(c.size);
    spit(dir / "launcher.log", std::string(c.size - 1, 'x') + "\n");
    openLog(dir.path(), {});
    closeLog();
    const std::string text = slurp(dir / "launcher.log");
    if (c.emptied) {
      EXPECT_EQ(lines(text).size(), 1u);
      EXPECT_NE(text.find(" starting: []"), std::string::npos);
    } else {
      EXPECT_EQ(text.substr(0, c.size), std::string(c.size - 1, 'x') + "\n");
      EXPECT_EQ(lines(text.substr(c.size)).size(), 1u);
    }
  }
}

TEST_F(LogTest, NothingIsWrittenWithoutAnOpenLog) {
  logf("lost %d", 1);  // must not crash
  std::filesystem::create_directory(dir / "launcher.log");  // cannot be opened as a file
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
    EXPECT_EQ(got[1].substr(20), "phase 2 -> 3 updating to build " + c.shown);
    EXPECT_EQ(got[2].substr(20), "next");
  }
}

TEST_F(LogTest, TrimsToItsNewestLinesWhileRunning) {
  ASSERT_FALSE(openLog(dir.path(), {}));
  const std::string pad(100, '.');
  const auto size = [this] { return static_cast<long long>(std::filesystem::file_size(dir / "launcher.log")); };
  int n = 0;
  while (size() < kLogLimit + kLogSlack - 1000) logf("line %d %s", n++, pad);
  const std::string before = slurp(dir / "launcher.log");
  for (int i = 0; i < 20; i++) logf("line %d %s", n++, pad);  // crosses the limit once

  const std::string text = slurp(dir / "launcher.log");
  EXPECT_LE(static_cast<long long>(text.size()), kLogKeep + 3000);
  EXPECT_GE(static_cast<long long>(text.size()), kLogKeep - 1000);
  // What stays is the newest part of the old log, from a line's start, and every line after it.
  const auto kept = lines(text);
  ASSERT_GT(kept.size(), 2u);
  int first = -1;
  ASSERT_EQ(std::sscanf(kept[0].c_str() + 20, "line %d", &first), 1) << kept[0];
  EXPECT_NE(before.find(kept[0] + "\n"), std::string::npos);
  int want = first;
  for (const std::string& l : kept) {
    if (l.find(" log trimmed: the older lines went, ") != std::string::npos) continue;
    EXPECT_EQ(l.substr(20), strf("line %d %s", want++, pad));
  }
  EXPECT_EQ(want, n) << "the newest line is last";

  // Growth by another writer counts as well: the next line trims.
  {
    std::ofstream other(dir / "launcher.log", std::ios::app | std::ios::binary);
    other << std::string(kLogLimit + kLogSlack, 'x') << "\n";
  }
  logf("after the other writer");
  const auto again = lines(slurp(dir / "launcher.log"));
  EXPECT_LE(static_cast<long long>(std::filesystem::file_size(dir / "launcher.log")), kLogKeep + 200);
  ASSERT_EQ(again.size(), 2u) << "one long line of x is a partial line and goes";
  EXPECT_EQ(again[0].substr(20), "after the other writer");
}

TEST_F(LogTest, ConcurrentWritersNeverMixLines) {
  openLog(dir.path(), {});
  constexpr int kThreads = 8, kLines = 10000;
  {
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
  std::vector<int> next(kThreads, -1);
  for (const std::string& l : got) {
    if (l.find(" log trimmed: the older lines went, ") != std::string::npos) continue;
    // "YYYY-MM-DD hh:mm:ss thread T line N " and 40 copies of the thread's letter.
    int t = -1, n = -1, used = 0;
    ASSERT_GT(l.size(), 20u) << l;
    ASSERT_EQ(std::sscanf(l.c_str() + 20, "thread %d line %d %n", &t, &n, &used), 2) << l;
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    ASSERT_EQ(l.substr(20 + static_cast<std::size_t>(used)), std::string(40, static_cast<char>('a' + t))) << l;
    if (next[t] >= 0) {
      ASSERT_EQ(n, next[t]) << "each thread's lines in its order, none lost between";
    }
    next[t] = n + 1;
  }
  EXPECT_LE(static_cast<long long>(std::filesystem::file_size(dir / "launcher.log")), kLogLimit + kLogSlack);
  const auto last = std::max_element(next.begin(), next.end());
  EXPECT_EQ(*last, kLines) << "the newest lines are kept";
}

}  // namespace
}  // namespace zorv
