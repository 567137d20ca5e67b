// The desktop shortcut on Windows: ZORVANTIS.lnk on the user's desktop, made by
// PowerShell through the WScript.Shell object (see shortcutScript).
#include <windows.h>
#include <shlobj.h>

#include "launcher/base/format.h"
#include "launcher/cmdline.h"
#include "launcher/os/shortcut.h"
#include "launcher/os/utf16.h"
#include "launcher/shortcut.h"

namespace zorv {

namespace {

std::filesystem::path desktopFolder() {
  PWSTR path = nullptr;
  std::filesystem::path out;
  if (SHGetKnownFolderPath(FOLDERID_Desktop, 0, nullptr, &path) == S_OK) out = path;
  CoTaskMemFree(path);
  return out;
}

}  // namespace

Error desktopShortcut(const std::filesystem::path& target) {
  const std::filesystem::path desktop = desktopFolder();
  if (desktop.empty()) return Error::make("shortcut: the desktop folder is unknown");
  const std::string line = windowsCommandLine(
      "powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", shortcutScript(desktop / "ZORVANTIS.lnk", target)});
  std::wstring wline = toUtf16(line);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, wline.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return Error::make(strf("shortcut: powershell does not start (error %d)", GetLastError()));
  }
  CloseHandle(pi.hThread);
  DWORD code = 1;
  const bool waited = WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0 && GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  if (!waited) return Error::make("shortcut: powershell did not finish");
  if (code != 0) return Error::make(strf("shortcut: powershell ended with code %d", code));
  return Error();
}

}  // namespace zorv
