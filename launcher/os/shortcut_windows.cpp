// The desktop shortcut on Windows: ZORVANTIS.lnk on the user's desktop, made by
// PowerShell through the WScript.Shell object (see shortcutScript).
#include <windows.h>
#include <shlobj.h>

#include <optional>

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

// When the file was last written; nullopt when it does not exist (or cannot be read).
std::optional<std::filesystem::file_time_type> writtenAt(const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::file_time_type t = std::filesystem::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return t;
}

}  // namespace

Error desktopShortcut(const std::filesystem::path& target) {
  const std::filesystem::path desktop = desktopFolder();
  if (desktop.empty()) return Error::make("shortcut: the desktop folder is unknown");
  const std::filesystem::path link = desktop / "ZORVANTIS.lnk";
  const std::optional<std::filesystem::file_time_type> before = writtenAt(link);
  const std::string line =
      windowsCommandLine("powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", shortcutScript(link, target)});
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
  // A PowerShell that is only a stub (Wine's) ends with 0 and writes nothing.
  const std::optional<std::filesystem::file_time_type> after = writtenAt(link);
  if (!after || after == before) return Error::make(strf("shortcut: powershell made no %s", link));
  return Error();
}

}  // namespace zorv
