#include <windows.h>

#include <string>

#include "launcher/os/msgbox.h"
#include "launcher/os/utf16.h"

namespace zorv {

std::function<void(const std::string&, const std::string&)> messageBox = showMessageBox;

void showMessageBox(const std::string& caption, const std::string& text) {
  // Text with a zero character is passed as no text at all.
  const std::wstring wtext = text.find('\0') == std::string::npos ? toUtf16(text) : std::wstring();
  const std::wstring wcaption = toUtf16(caption);
  MessageBoxW(nullptr, text.find('\0') == std::string::npos ? wtext.c_str() : nullptr, wcaption.c_str(),
              MB_OK | MB_ICONERROR);
}

}  // namespace zorv
