// Runs one game install and stops dead at a named point, for the crash test.
// Usage: install_crasher DIR EXE BUILD ZIP_URL SHA256 POINT [IMAGES]
// POINT is "download" (the first progress report of the download) or one of the
// install's own checkpoints ("unpacking", "swapping", "swapped", "recorded"). On
// reaching it the program prints "at POINT" and waits to be killed. Without reaching
// it, it prints the install's outcome and ends.
//
// With IMAGES, it also writes what a power cut at that point could leave of DIR, as
// two folders there, built from the flushes the install reported (fileTrace):
//   flushed/   only what was flushed: names as of their folder's last flush, bytes
//              as of their file's last flush;
//   committed/ the names as they stand (as if the file system had committed its
//              journal on its own) but still only the flushed bytes.
// A file whose bytes were never flushed comes back empty, as delayed allocation
// leaves it. DIR counts as wholly on disk when the program starts.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "launcher/os/files.h"
#include "launcher/update.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What is on disk of one folder tree, by inode.
class DiskModel {
 public:
  explicit DiskModel(fs::path root) : root_(std::move(root)) { flushAll(); }

  void flushData(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    data_[st.st_ino] = {slurp(p), st.st_mode & 07777};
  }
  void flushNames(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    names_[st.st_ino] = listing(folder);
  }
  void flushAll() {
    std::error_code ec;
    flushNames(root_);
    for (const auto& e : fs::recursive_directory_iterator(root_, ec)) {
      if (e.is_directory()) flushNames(e.path());
      else flushData(e.path());
    }
  }

  void image(const fs::path& out, bool currentNames) const {
    struct stat st {};
    ::lstat(root_.c_str(), &st);
    build(st.st_ino, root_, out, currentNames);
  }

 private:
  struct Entry {
    ino_t ino;
    bool dir;
  };
  struct Bytes {
    std::string bytes;
    unsigned mode;
  };

  static std::map<std::string, Entry> listing(const fs::path& folder) {
    std::map<std::string, Entry> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) == 0) out[e.path().filename().string()] = {st.st_ino, S_ISDIR(st.st_mode)};
    }
    return out;
  }

  void build(ino_t dir, const fs::path& live, const fs::path& out, bool currentNames) const {
    fs::create_directories(out);
    std::map<std::string, Entry> entries;
    if (currentNames) entries = listing(live);
    else if (const auto it = names_.find(dir); it != names_.end()) entries = it->second;
    for (const auto& [name, e] : entries) {
      if (e.dir) {
        build(e.ino, live / name, out / name, currentNames);
        continue;
      }
      const auto it = data_.find(e.ino);
      std::ofstream(out / name, std::ios::binary) << (it != data_.end() ? it->second.bytes : std::string());
      fs::permissions(out / name, static_cast<fs::perms>(it != data_.end() ? it->second.mode : 0644));
    }
  }

  fs::path root_;
  std::map<ino_t, std::map<std::string, Entry>> names_;
  std::map<ino_t, Bytes> data_;
};

DiskModel* model = nullptr;
// A delta update writes its chunks on several threads: the model sees one at a time.
std::mutex modelMu;
fs::path images;

[[noreturn]] void stopHere(const std::string& point) {
  if (model) {
    modelMu.lock();  // held until the process is killed: nothing writes the model after its images
    model->image(images / "flushed", false);
    model->image(images / "committed", true);
  }
  std::printf("at %s\n", point.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  // The optional last argument index=URL,SHA256,SIZE names the build's index.
  zorv::Manifest m;
  if (argc > 7 && std::string_view(argv[argc - 1]).starts_with("index=")) {
    const std::string given = argv[--argc] + 6;
    const auto c1 = given.find(','), c2 = given.rfind(',');
    m.Index.URL = given.substr(0, c1);
    m.Index.Sha256 = given.substr(c1 + 1, c2 - c1 - 1);
    m.Index.Size = std::stoll(given.substr(c2 + 1));
  }
  if (argc != 7 && argc != 8) return 2;
  const std::string dir = argv[1], exe = argv[2], point = argv[6];
  m.Build = argv[3];
  m.Zip = argv[4];
  m.Sha256 = argv[5];
  if (argc == 8) {
    images = argv[7];
    model = new DiskModel(dir);
    zorv::fileTrace = [](zorv::FileOp op, const fs::path& p, const fs::path&) {
      std::lock_guard lock(modelMu);
      if (op == zorv::FileOp::FlushFile) model->flushData(p);
      else if (op == zorv::FileOp::FlushFolder) model->flushNames(p);
      else if (op == zorv::FileOp::FlushAll) model->flushAll();
    };
  }
  zorv::installCheckpoint = [&](std::string_view at) {
    if (at == point) stopHere(point);
  };
  const auto progress = [&](std::int64_t done, std::int64_t) {
    if (point == "download" && done > 0) stopHere(point);
  };
  const zorv::Error err =
      zorv::updateGameHooks(zorv::Context::background(), dir, m, exe, progress, nullptr, [](zorv::Duration) {});
  std::printf("done %s\n", err.message().c_str());
  return err ? 1 : 0;
}
