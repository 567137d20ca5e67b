// The window's embedded files are the committed ones, and of the kinds the window
// loads: TrueType fonts and an 8-bit RGB PNG of 1672 x 941 pixels.
#include "launcher/ui/assets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/testutil.h"

namespace zorv {
namespace {

// Reads four bytes, highest first. The first is widened before its shift, since a byte of 0x80 or
// more moved up 24 bits would not fit an int. The span's [] need not check bounds, so callers
// assert the size first. Bytes 00 00 06 88 give 1672.
std::uint32_t be32(std::span<const unsigned char> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

TEST(Assets, EmbeddedFilesAreTheCommittedOnes) {
  for (const EmbeddedFile& f : {orbitronFont(), exo2Font(), interFont(), backdropPicture()}) {
    SCOPED_TRACE(std::string(f.name));
    const std::string committed = test::slurp(std::filesystem::path(ASSETS_DIR) / f.name);
    // Without this, an empty embedding would pass against an empty file.
    ASSERT_FALSE(committed.empty());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()), committed);
  }
}

TEST(Assets, FontsAreTrueTypeAndTheBackdropIsTheRightPicture) {
  for (const EmbeddedFile& f : {orbitronFont(), exo2Font(), interFont()}) {
    ASSERT_GE(f.bytes.size(), 12u);
    EXPECT_EQ(be32(f.bytes, 0), 0x00010000u) << f.name << ": a TrueType outline font";
  }
  const auto png = backdropPicture().bytes;
  // The 8-byte signature and the 25-byte IHDR chunk make 33, which covers the reads below up to
  // index 25.
  ASSERT_GE(png.size(), 33u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(png.data()), 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(png.data()) + 12, 4), "IHDR");
  EXPECT_EQ(be32(png, 16), 1672u);
  EXPECT_EQ(be32(png, 20), 941u);
  EXPECT_EQ(png[24], 8) << "bit depth";
  EXPECT_EQ(png[25], 2) << "colour type: RGB";
}

}  // namespace
}  // namespace zorv
