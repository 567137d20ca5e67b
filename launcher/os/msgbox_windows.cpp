#include <windows.h>

#include <string>

#include "launcher/os/msgbox.h"

namespace zorv {

std::function<void(const std::string&, const std::string&)> messageBox = showMessageBox;

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

}  // namespace

void showMessageBox(const std::string& caption, const std::string& text) {
  // Text with a zero character is passed as no text at all.
  const std::wstring wtext = text.find('\0') == std::string::npos ? widen(text) : std::wstring();
  const std::wstring wcaption = widen(caption);
  MessageBoxW(nullptr, text.find('\0') == std::string::npos ? wtext.c_str() : nullptr, wcaption.c_str(),
              MB_OK | MB_ICONERROR);
}

}  // namespace zorv
