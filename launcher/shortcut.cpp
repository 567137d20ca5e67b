#include "launcher/shortcut.h"

#include "launcher/base/utf8.h"
#include "launcher/os/files.h"

namespace zorv {

namespace {

// PowerShell ends a single-quoted literal at any of its five quote characters.
bool isPowerShellQuote(char32_t cp) { return cp == U'\'' || (cp >= 0x2018 && cp <= 0x201B); }

}  // namespace

std::string psLiteral(std::string_view text) {
  std::string out = "'";
  while (!text.empty()) {
    const Rune r = decodeRune(text);
    const std::string_view one = text.substr(0, r.size);
    out += one;
    if (isPowerShellQuote(r.cp)) out += one;  // a quote written twice stands for itself
    text.remove_prefix(r.size);
  }
  return out + "'";
}

namespace {

// The folder part of a path in either separator style, so the script comes out the
// same wherever it is built.
std::string folderOf(const std::string& path) {
  const auto cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

}  // namespace

std::string shortcutScript(const std::filesystem::path& link, const std::filesystem::path& target) {
  // UTF-8 on every system: a path's narrow form on Windows is the ANSI code page.
  const std::string linkText = libraryFileName(link), targetText = libraryFileName(target);
  return "$s=(New-Object -ComObject WScript.Shell).CreateShortcut(" + psLiteral(linkText) + "); " +
         "$s.TargetPath=" + psLiteral(targetText) + "; " +
         "$s.WorkingDirectory=" + psLiteral(folderOf(targetText)) + "; " +
         "$s.Description='ZORVANTIS'; $s.Save()";
}

std::string desktopString(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  // A leading space would be taken for the space around "=".
  if (out.starts_with(' ')) out.replace(0, 1, "\\s");
  return out;
}

bool desktopSafe(std::string_view value) {
  for (std::string_view s = value; !s.empty(); s.remove_prefix(decodeRune(s).size)) {
    if (!validRuneAt(s)) return false;
    const char32_t cp = decodeRune(s).cp;
    if ((cp < 0x20 && cp != '\n' && cp != '\t' && cp != '\r') || cp == 0x7f) return false;
  }
  return true;
}

std::string desktopExecValue(const std::string& program) {
  static const std::string reserved = " \t\n\r\"'\\><~|&;$*?#()`";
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
    else out += c;
  }
  return desktopString(out);
}

}  // namespace zorv
