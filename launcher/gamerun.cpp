#include "launcher/gamerun.h"

#include "launcher/base/files.h"

namespace zorv {

namespace {

std::string_view trimSpace(std::string_view s) {
  const std::string_view ws = " \t\r\n\v\f";
  while (!s.empty() && ws.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && ws.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string readLastRun(const std::filesystem::path& root) {
  const FileText f = readFile(root / "last_run.txt", 64 * 1024);
  if (f.err) return "";
  const std::string_view text = trimSpace(f.bytes);
  if (text.find("Tell Drevo") == std::string_view::npos) return "";
  // "2024-05-31 14:03:09  sentence": the sentence follows the first two spaces.
  const auto gap = text.find("  ", 1);
  if (gap == std::string_view::npos) return std::string(text);
  return std::string(trimSpace(text.substr(gap + 2)));
}

}  // namespace zorv
