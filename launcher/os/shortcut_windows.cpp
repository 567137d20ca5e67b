// The desktop shortcut on Windows: ZORVANTIS.lnk on the user's desktop, made by
// PowerShell through the WScript.Shell object (see shortcutScript). PowerShell is
// started by its full path in the system folder: by its bare name Windows would look
// first in the folder the launcher started from, which at placement is Downloads,
// where anything may lie beside the launcher.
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

// The system's own PowerShell: System32\WindowsPowerShell\v1.0\powershell.exe under
// the folder GetSystemDirectoryW names; empty when that folder is unknown.
std::filesystem::path systemPowerShell() {
  wchar_t buf[MAX_PATH + 1];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return {};
  return std::filesystem::path(std::wstring(buf, n)) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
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
  const std::filesystem::path powershell = systemPowerShell();
  if (powershell.empty()) return Error::make("shortcut: the system folder is unknown");
  const std::string line = windowsCommandLine(fromUtf16(powershell.native()),
                                              {"-NoProfile", "-NonInteractive", "-Command", shortcutScript(link, target)});
  std::wstring wline = toUtf16(line);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The application name is the full path, so no search of any folder takes place; the
  // working folder is the system folder rather than the launcher's.
  const std::wstring folder = powershell.parent_path().native();
  if (!CreateProcessW(powershell.c_str(), wline.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      folder.c_str(), &si, &pi)) {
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
