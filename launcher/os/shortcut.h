// The desktop shortcut to the placed launcher (see shortcut_*.cpp). Called once, by
// the first-run placement, on the entry point's thread.
#pragma once

#include <filesystem>

#include "launcher/base/error.h"

namespace zorv {

// Puts a shortcut named ZORVANTIS on the user's desktop that starts target in its
// own folder.
Error desktopShortcut(const std::filesystem::path& target);

}  // namespace zorv
