#include "launcher/log.h"

#include <cstdio>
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
  openLog(dir.path(), {});
  logf("lost %d", 2);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "launcher.log"));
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
  const auto got = lines(slurp(dir / "launcher.log"));
  ASSERT_EQ(got.size(), 1u + kThreads * kLines);
  std::vector<int> next(kThreads, 0);
  for (std::size_t i = 1; i < got.size(); i++) {
    // "YYYY-MM-DD hh:mm:ss thread T line N " and 40 copies of the thread's letter.
    const std::string& l = got[i];
    int t = -1, n = -1, used = 0;
    ASSERT_GT(l.size(), 20u) << l;
    ASSERT_EQ(std::sscanf(l.c_str() + 20, "thread %d line %d %n", &t, &n, &used), 2) << l;
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    ASSERT_EQ(l.substr(20 + static_cast<std::size_t>(used)), std::string(40, static_cast<char>('a' + t))) << l;
    ASSERT_EQ(n, next[t]++) << "each thread's lines in its order";
  }
}

}  // namespace
}  // namespace zorv
