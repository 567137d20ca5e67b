// Showing a file or an address to the player on Windows: Explorer with the file
// selected, and the address through url.dll's FileProtocolHandler, the handler the
// shell itself uses for links. Neither is waited for.
#include <windows.h>

#include <string>

#include "launcher/cmdline.h"
#include "launcher/os/open.h"
#include "launcher/os/utf16.h"

namespace zorv {

namespace {

// Starts the command line without a console window and without waiting for it.
void startDetached(const std::wstring& program, std::wstring line) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS,
                     nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

// A folder of the system's, such as C:\Windows, from its environment variable.
std::wstring systemFolder(const wchar_t* var, const wchar_t* fallback) {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(var, buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring(fallback);
}

}  // namespace

void revealFile(const std::filesystem::path& path) {
  const std::wstring explorer = systemFolder(L"SystemRoot", L"C:\\Windows") + L"\\explorer.exe";
  // Explorer reads "/select,PATH" as one argument; the path is quoted when it needs it.
  const std::string p = fromUtf16(std::filesystem::absolute(path).make_preferred().native());
  startDetached(explorer, L"explorer.exe /select," + toUtf16(quoteWindowsArg(p)));
}

void openURL(const std::string& url) {
  const std::wstring rundll = systemFolder(L"SystemRoot", L"C:\\Windows") + L"\\System32\\rundll32.exe";
  startDetached(rundll, L"rundll32.exe url.dll,FileProtocolHandler " + toUtf16(quoteWindowsArg(url)));
}

}  // namespace zorv
