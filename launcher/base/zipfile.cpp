/*
 * Lists the entries of a zip archive through libzip and unpacks them one at a time into files.
 * ZipReader::open must succeed before extract is called: it keeps the libzip handle in zip_ and
 * fills entries_ in libzip's order, so the same index names an entry in both. The names are then
 * replaced, where possible, by the bytes that storedNames reads from the archive itself. The
 * handle stays open until the destructor discards it.
 */
#include "launcher/base/zipfile.h"

#include <zip.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "launcher/base/format.h"
#include "launcher/os/files.h"

namespace zorv {

namespace {

// Zip fields are little-endian and may start at any offset, so they are put together byte by byte,
// which works on any host.
std::uint32_t le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const unsigned char* p) {
  // Only the top byte needs the cast: shifted by 24 as an int, a value of 0x80 or more would reach
  // the sign bit. The bytes 50 4B 05 06 give 0x06054B50.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

// Succeeds only if all n bytes were read. A short read leaves the stream in a failed state, in
// which later reads fail too, so callers give up at the first false.
bool readAt(std::ifstream& in, std::uint64_t offset, std::size_t n, std::string& out) {
  out.assign(n, '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  return static_cast<bool>(in.read(out.data(), static_cast<std::streamsize>(n)));
}

// libzip turns a NUL inside an entry name into a space, which would hide it from
// the name checks. The names as stored are read here from the central directory
// itself; nullopt when the archive is laid out in a way this short reader does not
// follow (then libzip's names stand).
std::optional<std::vector<std::string>> storedNames(const std::filesystem::path& archive, std::size_t expected) {
  std::ifstream in(archive, std::ios::binary);
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(archive, ec);
  if (!in || ec || size < 22) return std::nullopt;
  // The end record is 22 bytes plus a comment whose length is a 16-bit field, so it must begin
  // within this many bytes of the end.
  const std::size_t tailLen = static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 65535));
  std::string tail;
  if (!readAt(in, size - tailLen, tailLen, tail)) return std::nullopt;
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  std::size_t eocd = std::string::npos;
  // Searches backwards for the last end record. The test comes before the decrement, so i runs
  // from tailLen - 22 down to 0 without wrapping, and all 22 bytes of a match lie inside tail.
  for (std::size_t i = tailLen - 22 + 1; i-- > 0;) {
    if (le32(t + i) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) return std::nullopt;
  std::uint64_t count = le16(t + eocd + 10), cdSize = le32(t + eocd + 12), cdOffset = le32(t + eocd + 16);
  // A field filled with ones means that the real value did not fit and stands in the Zip64 end
  // record.
  if (count == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF) {
    const std::uint64_t eocdAt = size - tailLen + eocd;
    std::string loc, rec;
    // The Zip64 locator is 20 bytes long and sits directly before the end record. Its bytes 8 to
    // 15 give the position of the Zip64 record.
    if (eocdAt < 20 || !readAt(in, eocdAt - 20, 20, loc) ||
        le32(reinterpret_cast<const unsigned char*>(loc.data())) != 0x07064b50) {
      return std::nullopt;
    }
    const std::uint64_t recAt = le64(reinterpret_cast<const unsigned char*>(loc.data()) + 8);
    if (!readAt(in, recAt, 56, rec)) return std::nullopt;
    const auto* r = reinterpret_cast<const unsigned char*>(rec.data());
    if (le32(r) != 0x06064b50) return std::nullopt;
    count = le64(r + 32);
    cdSize = le64(r + 40);
    cdOffset = le64(r + 48);
  }
  // The count must equal libzip's, because open pairs the names with its entries by index. The
  // limit of 256 MiB bounds the memory taken by the read below.
  if (count != expected || cdSize > (256u << 20) || cdOffset + cdSize > size) return std::nullopt;
  std::string cd;
  if (!readAt(in, cdOffset, static_cast<std::size_t>(cdSize), cd)) return std::nullopt;
  std::vector<std::string> names;
  const auto* c = reinterpret_cast<const unsigned char*>(cd.data());
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; i++) {
    // The fixed 46 bytes of a header must be present before its fields are read; the name that
    // follows them is checked separately once its length is known.
    if (at + 46 > cd.size() || le32(c + at) != 0x02014b50) return std::nullopt;
    const std::size_t nameLen = le16(c + at + 28), extra = le16(c + at + 30), comment = le16(c + at + 32);
    if (at + 46 + nameLen > cd.size()) return std::nullopt;
    names.emplace_back(cd.data() + at + 46, nameLen);
    // The extra field and comment are skipped without a check here. If they lead past the end, the
    // test at the top of the next turn stops the walk.
    at += 46 + nameLen + extra + comment;
  }
  return names;
}

std::string zipErrorText(zip_error_t* err) {
  // Copies the text, so the result remains usable after the caller has released err.
  std::string s = zip_error_strerror(err);
  // "Not a zip archive" reads on after a colon in lower case; "CRC error" stays.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] + 32);
  return s;
}

}  // namespace

ZipReader::~ZipReader() {
  // Discarding frees the handle without writing anything, which suits an archive opened read-only.
  if (zip_) zip_discard(static_cast<zip_t*>(zip_));
}

Error ZipReader::open(const std::filesystem::path& archive) {
  path_ = archive;
  int code = 0;
  zip_t* z = zip_open(libraryPath(archive).c_str(), ZIP_RDONLY, &code);
  if (!z) {
    // zip_open reports a bare code, and an error object is needed to turn it into text. The
    // message is built before zip_error_fini releases that object.
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    const Error e = Error::make(strf("open %s: %s", archive, zipErrorText(&err)));
    zip_error_fini(&err);
    return e;
  }
  // Stored before the entries are read, so that the destructor still frees the handle if the loop
  // below returns early.
  zip_ = z;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  entries_.clear();
  entries_.reserve(static_cast<std::size_t>(n));
  for (zip_int64_t i = 0; i < n; i++) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0) {
      return Error::make(strf("read %s: %s", archive, zipErrorText(zip_get_error(z))));
    }
    ZipEntry e;
    e.name = st.name ? st.name : "";
    // An entry of unknown size counts as empty, and extract then refuses any data it yields.
    e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &opsys, &attr);
    // The Unix st_mode type field.
    constexpr unsigned kTypeMask = 0170000, kDirType = 0040000, kRegularType = 0100000;
    unsigned type = 0;
    if (opsys == ZIP_OPSYS_UNIX) {
      // Unix systems keep st_mode in the upper 16 bits: 0x81ED0000 gives 0100755, which splits
      // into mode 0755 and the regular file type.
      e.mode = (attr >> 16) & 07777;
      type = (attr >> 16) & kTypeMask;
    } else {
      // DOS attributes: read-only, or the usual read and write for everyone.
      e.mode = (attr & 0x01) ? 0444 : 0666;
      if (attr & 0x10) type = kDirType;
    }
    e.isDir = (!e.name.empty() && e.name.back() == '/') || type == kDirType;
    // A type of 0 means that none was recorded and passes as a plain file. Symbolic links and
    // devices have another type and do not.
    e.isPlain = !e.isDir && (type == 0 || type == kRegularType);
    entries_.push_back(std::move(e));
  }
  if (const auto raw = storedNames(archive, entries_.size())) {
    for (std::size_t i = 0; i < entries_.size(); i++) entries_[i].name = (*raw)[i];
  }
  return Error();
}

// i must be a valid index into entries_. The file gets the mode passed by the caller, not the one
// recorded in the entry.
Error ZipReader::extract(std::size_t i, const std::filesystem::path& dest, unsigned mode) {
  auto* z = static_cast<zip_t*>(zip_);
  zip_file_t* f = zip_fopen_index(z, i, 0);
  if (!f) return Error::make(strf("zip: open %q: %s", entries_[i].name, zipErrorText(zip_get_error(z))));
  OutFile out;
  if (Error err = out.open(dest, OutFile::Mode::Durable, mode)) {
    zip_fclose(f);
    return err;
  }
  Error copyErr;
  // The 256 KiB buffer is made on first use and kept for later calls, so one reader must not
  // extract from two threads at once.
  if (buf_.empty()) buf_.resize(256 * 1024);
  // A damaged or hostile entry may inflate to far more than it declares (the space
  // check before unpacking trusted the declared sizes), so the bytes are counted.
  const std::uint64_t declared = entries_[i].size;
  std::uint64_t copied = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(f, buf_.data(), buf_.size());
    if (n < 0) {
      copyErr = Error::make(strf("zip: read %q: %s", entries_[i].name, zipErrorText(zip_file_get_error(f))));
      break;
    }
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    // Checked before the write, so the excess block never reaches the file. With 300000 bytes
    // declared, a first block of 262144 is written, and a second one of 37857 stops the copy at
    // 300001.
    if (copied > declared) {
      copyErr = Error::make(strf("zip: %q holds more than its declared %d bytes", entries_[i].name, declared));
      break;
    }
    if ((copyErr = out.write(std::string_view(buf_.data(), static_cast<std::size_t>(n))))) break;
  }
  zip_fclose(f);
  // The file is closed after a failed copy too, and an error from closing is returned ahead of the
  // copy's own.
  if (Error err = out.close()) return err;
  return copyErr;
}

}  // namespace zorv
