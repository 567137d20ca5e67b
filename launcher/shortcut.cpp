#include "launcher/shortcut.h"

namespace zorv {

namespace {

std::string psLiteral(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') out += "''";
    else out += c;
  }
  return out + "'";
}

// The folder part of a path in either separator style, so the script comes out the
// same wherever it is built.
std::string folderOf(const std::string& path) {
  const auto cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

}  // namespace

std::string shortcutScript(const std::filesystem::path& link, const std::filesystem::path& target) {
  return "$s=(New-Object -ComObject WScript.Shell).CreateShortcut(" + psLiteral(link.string()) + "); " +
         "$s.TargetPath=" + psLiteral(target.string()) + "; " +
         "$s.WorkingDirectory=" + psLiteral(folderOf(target.string())) + "; " +
         "$s.Description='ZORVANTIS'; $s.Save()";
}

std::string desktopExecValue(const std::string& program) {
  static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string arg;
  if (program.find_first_of(reserved) == std::string::npos) {
    arg = program;
  } else {
    arg = "\"";
    for (const char c : program) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
      arg += c;
    }
    arg += "\"";
  }
  std::string out;
  for (const char c : arg) {
    if (c == '%') out += "%%";
    else if (c == '\\') out += "\\\\";  // the file's own escaping of the backslash
    else out += c;
  }
  return out;
}

}  // namespace zorv
