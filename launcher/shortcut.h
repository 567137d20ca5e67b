// The desktop shortcut to the placed launcher (see shortcut_*.cpp).
#pragma once

#include <filesystem>
#include <string>

#include "launcher/base/error.h"

namespace zorv {

// Puts a shortcut named ZORVANTIS on the user's desktop that starts target in its
// own folder.
Error desktopShortcut(const std::filesystem::path& target);

// The PowerShell script that makes the Windows shortcut file at link for target:
// five statements joined by "; ", every path one single-quoted literal (a single
// quote inside doubled).
std::string shortcutScript(const std::filesystem::path& link, const std::filesystem::path& target);

// A Desktop Entry's Exec value for one program path: quoted by the Desktop Entry
// rules when it needs quoting, "%" doubled, and backslashes escaped for the file.
std::string desktopExecValue(const std::string& program);

}  // namespace zorv
