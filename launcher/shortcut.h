// The portable halves of the desktop shortcut (os/shortcut.h makes it): the texts
// each platform's shortcut is built from. Pure functions, safe from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace zorv {

// The PowerShell script that makes the Windows shortcut file at link for target:
// five statements joined by "; ", every path one single-quoted literal (a single
// quote inside doubled).
std::string shortcutScript(const std::filesystem::path& link, const std::filesystem::path& target);

// A Desktop Entry's Exec value for one program path: quoted by the Desktop Entry
// rules when it needs quoting, "%" doubled, and backslashes escaped for the file.
std::string desktopExecValue(const std::string& program);

}  // namespace zorv
