// The byte-by-byte zip writer and the game build entries declared in zipmaker.h.
#include "tests/zipmaker.h"

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>

#include "tests/testutil.h"

namespace zorv::test {
namespace {

// 2024-05-31 14:03:08 in MS-DOS form (seconds are stored halved).
constexpr std::uint16_t kDosDate = ((2024 - 1980) << 9) | (5 << 5) | 31;
// Hours start at bit 11, minutes at bit 5 and halved seconds at bit 0: 28672 + 96 + 4 = 28772.
constexpr std::uint16_t kDosTime = (14 << 11) | (3 << 5) | (8 / 2);
constexpr std::uint16_t kVersionNeeded = 20;
// The high byte names the system whose attribute rules apply, 3 for Unix and 0 for FAT; it tells a
// reader whether the upper half of the external attributes holds a Unix mode.
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 20;
constexpr std::uint16_t kMadeByFat = 20;
constexpr std::uint32_t kDosDirectory = 0x10;

// Low byte first, as zip stores its numbers; bits above the sixteenth are dropped.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

// Low half first, so the signature 0x04034b50 comes out as the bytes 50 4b 03 04, which begin with
// "PK".
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

std::string rawDeflate(const std::string& data) {
  z_stream z{};
  // Negative window bits give a bare deflate stream; zip entries carry no zlib header or checksum
  // trailer.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // The bound is large enough for the whole result, so a single deflate call with Z_FINISH can
  // complete it. The string is then cut to the bytes really written.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// The Unix file type bits of an entry's external attributes: the zip format's values,
// the same on every system that writes the archive.
unsigned typeBits(ZipEntry::Kind kind) {
  switch (kind) {
    case ZipEntry::Kind::File: return 0100000;
    case ZipEntry::Kind::Dir: return 0040000;
    case ZipEntry::Kind::Symlink: return 0120000;
    case ZipEntry::Kind::Fifo: return 0010000;
    case ZipEntry::Kind::CharDevice: return 0020000;
    // externalAttributes takes a Raw entry's type bits from its mode and does not ask here.
    case ZipEntry::Kind::Raw: return 0;
  }
  return 0;
}

// The fields the local and the central header share, from "version needed" to the
// extra field's length.
struct Header {
  std::string name;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t packedSize = 0;
  std::uint32_t size = 0;

  // Writes 26 bytes and leaves out the name, because the central header has further fields before
  // it.
  void writeCommon(std::string& out) const {
    put16(out, kVersionNeeded);
    put16(out, 0);  // flags: no data descriptor, names not marked UTF-8
    put16(out, method);
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, crc);
    put32(out, packedSize);
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(name.size()));
    put16(out, 0);  // no extra field
  }
};

// The Unix mode goes in the upper 16 bits and the MS-DOS attributes in the low byte. A Unix folder
// with mode 0755 becomes 040755, or 0x41ed, and so 0x41ed0010. Raw modes are not masked, which
// lets a test choose the type bits itself.
std::uint32_t externalAttributes(const ZipEntry& e) {
  if (e.fromWindows) return e.kind == ZipEntry::Kind::Dir ? kDosDirectory : 0;
  const std::uint32_t mode = e.kind == ZipEntry::Kind::Raw ? e.mode : (typeBits(e.kind) | (e.mode & 07777));
  return (mode << 16) | (e.kind == ZipEntry::Kind::Dir ? kDosDirectory : 0);
}

}  // namespace

// One pass builds the local entries and the central directory in separate strings, joined at the
// end. Names are written as given, duplicates included. An empty list yields just the 22-byte end
// record.
std::string makeZip(const std::vector<ZipEntry>& entries) {
  std::string zip, central;
  for (const auto& e : entries) {
    Header h;
    h.name = e.name;
    // Zip readers know a folder by its trailing slash: "data" becomes "data/", while "data/" stays
    // as it is.
    if (e.kind == ZipEntry::Kind::Dir && (h.name.empty() || h.name.back() != '/')) h.name += '/';
    const std::string packed = e.deflate ? rawDeflate(e.data) : e.data;
    h.method = e.deflate ? 8 : 0;
    h.crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                             static_cast<uInt>(e.data.size())));
    // Inverting every bit guarantees a mismatch, whatever the data.
    if (e.badCrc) h.crc = ~h.crc;
    h.packedSize = static_cast<std::uint32_t>(packed.size());
    // A declaredSize of 0 or more replaces only the stated unpacked size; the packed size and the
    // data stay true, so the entry can still be located.
    h.size = static_cast<std::uint32_t>(e.declaredSize >= 0 ? e.declaredSize : static_cast<long long>(e.data.size()));
    // Taken before the local header is appended, since the central directory must point at its
    // signature; the first entry gets 0.
    const auto offset = static_cast<std::uint32_t>(zip.size());

    put32(zip, 0x04034b50);
    h.writeCommon(zip);
    zip += h.name;
    zip += packed;

    put32(central, 0x02014b50);
    put16(central, e.fromWindows ? kMadeByFat : kMadeByUnix);
    h.writeCommon(central);
    put16(central, 0);  // comment length
    put16(central, 0);  // disk number
    put16(central, 0);  // internal attributes
    put32(central, externalAttributes(e));
    put32(central, offset);
    central += h.name;
  }
  // Also taken before the append, while zip's length is still where the directory will begin.
  const auto centralOffset = static_cast<std::uint32_t>(zip.size());
  zip += central;
  put32(zip, 0x06054b50);
  put16(zip, 0);  // this disk
  put16(zip, 0);  // the disk where the central directory starts
  put16(zip, static_cast<std::uint32_t>(entries.size()));
  put16(zip, static_cast<std::uint32_t>(entries.size()));
  put32(zip, static_cast<std::uint32_t>(central.size()));
  put32(zip, centralOffset);
  put16(zip, 0);  // comment length
  return zip;
}

void writeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  spit(path, makeZip(entries));
}

// Folders are listed outermost first, and the last one becomes the prefix of the build's files:
// "nested" with the executable "game" gives "Zorvantis/export/linux/game". "noexe" is "top"
// without the executable, and "flat" has no prefix.
std::vector<ZipEntry> gameBuild(const std::string& layout, const std::string& exeName, const std::string& buildName) {
  std::vector<std::string> folders;
  if (layout == "top" || layout == "noexe") folders = {"Zorvantis/"};
  else if (layout == "nested") folders = {"Zorvantis/", "Zorvantis/export/", "Zorvantis/export/linux/"};
  else if (layout != "flat") throw std::invalid_argument("no such game build layout: " + layout);
  const std::string base = folders.empty() ? "" : folders.back();

  std::vector<ZipEntry> entries;
  for (const auto& f : folders) entries.push_back({.name = f, .data = {}, .mode = 0755, .kind = ZipEntry::Kind::Dir});
  if (layout != "noexe") {
    entries.push_back({.name = base + exeName, .data = slurp(fakegameExe()), .mode = 0755, .deflate = true});
  }
  entries.push_back({.name = base + "Zorvantis.pck", .data = "GDPC pack of " + buildName + "\n", .deflate = true});
  entries.push_back({.name = base + "data/", .data = {}, .mode = 0755, .kind = ZipEntry::Kind::Dir});
  entries.push_back({.name = base + "data/version.txt", .data = buildName});
  // The length is given because the literal begins with a zero byte, at which a plain C string
  // would end.
  entries.push_back({.name = base + "data/pck.bin", .data = std::string("\x00\x01\x02 ", 4) + buildName});
  return entries;
}

std::string fakegameExe() { return FAKEGAME_EXE; }

}  // namespace zorv::test
