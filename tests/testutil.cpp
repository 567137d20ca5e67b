/*
 * Small portable helpers that tests build on: a scratch folder tied to an object's lifetime,
 * whole-file reads and writes in binary, text checks and a hash. They keep no state between calls,
 * and the text helpers work on plain byte strings.
 */
#include "tests/testutil.h"

#include "launcher/base/sha256.h"

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

namespace zorv::test {

// A name already in use makes create_directory return false, so another number is drawn; other
// failures throw.
TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    path_ = std::filesystem::temp_directory_path() / ("zorv-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(path_)) break;
  }
}

// Owner rights come back first, as a test may have taken them from the folder. The error code
// keeps the destructor from throwing.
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

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Searching on from at + 1 counts overlaps: "aa" occurs twice in "aaa".
int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

std::string reEscape(const std::string& s) {
  static const std::string special = R"(\^$.|?*+()[]{}/)";
  std::string out;
  for (const char c : s) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

bool matches(const std::string& text, const std::string& pattern) { return std::regex_search(text, std::regex(pattern)); }

std::string sha256Of(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

}  // namespace zorv::test
