// The modal error box for fatal errors in window mode (see msgbox_*.cpp). It blocks
// the calling thread until the player closes it; call it from the main thread (the
// entry point and the window's start both do). Where no display can show it, the
// caption and text go to standard error instead.
#pragma once

#include <functional>
#include <string>

namespace zorv {

// The platform's box.
void showMessageBox(const std::string& caption, const std::string& text);

// What fail() and the entry point call; tests may replace it before use. Defaults to
// showMessageBox.
extern std::function<void(const std::string& caption, const std::string& text)> messageBox;

}  // namespace zorv
