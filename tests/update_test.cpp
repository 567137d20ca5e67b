#include "launcher/update.h"

#include <gtest/gtest.h>

#include "launcher/base/format.h"
#include "launcher/manifest.h"

namespace zorv {
namespace {

TEST(ContentRange, ParsesStartAndTotal) {
  struct Case {
    std::string text;
    std::int64_t start, total;
    bool ok;
  };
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
    EXPECT_EQ(cr.start, c.start);
    EXPECT_EQ(cr.total, c.total);
  }
  const std::string valid = "bytes 123-456/789";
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
  const std::pair<Error, bool> cases[] = {
      {mismatch, false},
      {errorf("download: stopped after 5 bytes: %w", cancelledError()), false},
      {errorf("download: the transfer broke after 5 bytes: %w", Error::make("client time-out", ErrKind::Deadline)), false},
      {httpStatusError(503, "u", "download"), true},
      {httpStatusError(500, "u", "download: the host resumed from the wrong offset"), true},
      {httpStatusError(404, "u", "download"), false},
      {httpStatusError(416, "u", "download"), false},
      {Error::make("connect: connection refused", ErrKind::ConnRefused), true},
      {Error::make("open x.part: no space left on device"), true},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(retriable(err), want) << err.message();
  EXPECT_EQ(mismatch.message().rfind("download: sha256 mismatch for ", 0), 0u);
}

}  // namespace
}  // namespace zorv
