// The portable halves of the desktop shortcut (os/shortcut.h makes it): the texts
// each platform's shortcut is built from. Pure functions, safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zorv {

// A PowerShell single-quoted literal holding text (UTF-8): each of the quote
// characters PowerShell knows (' and U+2018 to U+201B) is written twice, so the
// literal ends only at its closing quote. Bytes that are not UTF-8 pass unchanged.
std::string psLiteral(std::string_view text);

// The PowerShell script that makes the Windows shortcut file at link for target:
// five statements joined by "; ", every path (as UTF-8) one psLiteral.
std::string shortcutScript(const std::filesystem::path& link, const std::filesystem::path& target);

// A Desktop Entry's string value as the file holds it: a backslash, a line feed, a
// tab and a carriage return written as \\, \n, \t and \r, a leading space as \s, so
// that no value can end its line or start another.
std::string desktopString(std::string_view value);
// Whether a path can be written into a Desktop Entry at all: UTF-8 (the file's
// encoding) with no control character but the three desktopString escapes.
bool desktopSafe(std::string_view value);

// A Desktop Entry's Exec value for one program path: quoted by the Desktop Entry
// rules when it needs quoting, "%" doubled, then written as desktopString.
std::string desktopExecValue(const std::string& program);

}  // namespace zorv
