#include "tests/testutil.h"

#include "launcher/base/sha256.h"

#include <fstream>
#include <random>
#include <sstream>

namespace zorv::test {

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    path_ = std::filesystem::temp_directory_path() / ("zorv-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string launcherExe() {
#ifdef _WIN32
  const std::string exe = LAUNCHER_EXE;
  return exe.rfind('/', 0) == 0 ? "Z:" + exe : exe;  // see onDrive in testutil_windows.cpp
#else
  return LAUNCHER_EXE;
#endif
}

std::string sha256Of(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

}  // namespace zorv::test
