// The window face's entry: opens the OS window (SDL2 with an OpenGL 3.3 core
// context, Dear ImGui on top), runs the update flow beside it and draws frames on
// demand until the window closes; then waits for a game started from it and ends
// the process. Called once, on the main thread.
#pragma once

#include <string>
#include <vector>

#include "launcher/channel.h"

namespace zorv::ui {

// Never returns: ends the process with status 0 after a close, or with status 1
// after telling the player that the window could not open.
[[noreturn]] void runWindow(const std::vector<std::string>& gameArgs, const Options& o);

}  // namespace zorv::ui
