// Showing a file or an address to the player with the desktop's own tools (see
// open_*.cpp). Both calls return at once: the helper programs run, and are reaped, on
// a thread of their own. Safe from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace zorv {

// Shows the file selected in the file manager, or opens its folder.
void revealFile(const std::filesystem::path& path);
// Opens the address with the desktop's default handler.
void openURL(const std::string& url);

}  // namespace zorv
