#include "launcher/base/rate.h"

#include <gtest/gtest.h>

#include <thread>

#include "launcher/update.h"
#include "tests/host.h"
#include "tests/testutil.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;

TEST(Rate, ParsesWhatAPlayerWrites) {
  const std::pair<const char*, std::int64_t> good[] = {
      {"0", 0},          {"800000", 800000},      {"512K", 512 * 1024}, {"512k", 512 * 1024},
      {"5M", 5 << 20},   {" 5MB/s ", 5 << 20},    {"1.5G", 3LL << 29},  {"2.5m", 5 << 19},
      {"100KB", 102400}, {"1024G", 1LL << 40},
  };
  for (const auto& [text, want] : good) {
    std::int64_t got = -1;
    EXPECT_TRUE(parseRate(text, got)) << text;
    EXPECT_EQ(got, want) << text;
  }
  for (const char* bad : {"", "M", "-5M", "5X", "0.5", "0.0001K", "5 M M", "1.2.3", "fast", "1025G", "0x10", "5e6"}) {
    std::int64_t got = 7;
    EXPECT_FALSE(parseRate(bad, got)) << bad;
    EXPECT_EQ(got, 7) << bad;
  }
}

// Takers share the one bucket: whatever thread takes, the waits add up to the rate,
// after a burst of a quarter of a second's worth.
TEST(Rate, TheBucketPacesTheSumOfItsTakers) {
  TokenBucket b;
  b.setRate(1 << 20);
  const auto t0 = std::chrono::steady_clock::now();
  auto ms = [](Duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  EXPECT_NEAR(ms(b.reserve(256 << 10, t0)), 250, 1);  // nothing saved up at the start
  EXPECT_NEAR(ms(b.reserve(256 << 10, t0)), 500, 1);  // a second taker waits behind the first
  // Ten seconds idle save up only the burst.
  const auto later = t0 + 10s;
  EXPECT_EQ(ms(b.reserve(256 << 10, later)), 0);
  EXPECT_NEAR(ms(b.reserve(512 << 10, later)), 500, 1);
  b.setRate(0);
  EXPECT_EQ(ms(b.reserve(1 << 30, later)), 0);
}

// A capped download whose bytes wait for the bucket still stops at once when the
// player pauses (its context is cancelled), and keeps what it has.
TEST(Rate, ACappedDownloadStopsAtOnceWhenCancelled) {
  test::TempDir dir;
  test::TestHost host;
  const std::string body(1 << 20, 'z');
  host.serve("/big.zip", body);
  downloadBucket().setRate(64 << 10);
  const Context ctx = Context::cancellable();
  std::jthread pauser([&] {
    std::this_thread::sleep_for(1500ms);
    ctx.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  const Error err = download(ctx, host.url("/big.zip"), dir.path() / "big.zip", test::sha256Of(body),
                             static_cast<std::int64_t>(body.size()), nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  downloadBucket().setRate(0);
  EXPECT_TRUE(hasKind(err, ErrKind::Cancelled)) << err.message();
  EXPECT_LT(took, 10s);  // the whole file would take 16 s at the cap
  const auto part = partPath(dir.path() / "big.zip");
  ASSERT_TRUE(std::filesystem::exists(part));
  EXPECT_GT(std::filesystem::file_size(part), 0u);
  EXPECT_LT(std::filesystem::file_size(part), body.size());
}

}  // namespace
}  // namespace zorv
