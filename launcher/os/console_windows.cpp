// The console of a GUI-subsystem program: the parent's, attached on demand, with its
// text written as UTF-16. Bytes written to a console are read in its output code page
// (an OEM page such as 437 unless someone changed it), and the C runtime may convert
// them on the way (Wine's does, from the ANSI page), so UTF-8 bytes would not arrive
// as written; WriteConsoleW's characters do, and the player's console keeps its page.
#include <windows.h>
#include <io.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "launcher/os/console.h"
#include "launcher/os/utf16.h"

namespace zorv {

// Windows has no SIGPIPE: a write to a closed pipe fails with ERROR_NO_DATA. This is
// also where the streams get their form for the whole run: the same bytes as on Linux,
// a line ending in "\n" (consoles and PowerShell take it), so the version probe and
// scripts read one form everywhere.
void ignoreBrokenPipe() {
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)_setmode(_fileno(stderr), _O_BINARY);
}

namespace {

// Whether the standard handle leads somewhere: a GUI program started from a console
// has none, one started with its output redirected has a file or a pipe.
bool leadsSomewhere(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// The console behind stream, or null when it writes elsewhere. freopen does not
// change the process's standard handles, so the handle is taken from the stream.
HANDLE consoleOf(std::FILE* stream) {
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) ? h : nullptr;
}

// Lets the console behind stream act on escape sequences; older consoles refuse the
// mode and stay as they are.
void enableEscapes(std::FILE* stream) {
  const HANDLE h = consoleOf(stream);
  DWORD mode = 0;
  if (h && GetConsoleMode(h, &mode)) {
    (void)SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

}  // namespace

void attachParentConsole() {
  static bool done = false;
  if (done) return;
  done = true;
  const bool out = leadsSomewhere(STD_OUTPUT_HANDLE), err = leadsSomewhere(STD_ERROR_HANDLE);
  if (!(out && err) && AttachConsole(ATTACH_PARENT_PROCESS)) {
    if (!out) (void)std::freopen("CONOUT$", "w", stdout);
    if (!err) (void)std::freopen("CONOUT$", "w", stderr);
  }
  ignoreBrokenPipe();  // the reopened streams take the same form
  enableEscapes(stdout);
  enableEscapes(stderr);
}

void writeText(std::FILE* stream, std::string_view text) {
  const HANDLE console = consoleOf(stream);
  if (!console) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
    return;
  }
  std::fflush(stream);  // what the stream still holds goes first
  const std::wstring wide = toUtf16(text);
  // In pieces, as old consoles refuse long writes; a piece never ends between the two
  // halves of a surrogate pair.
  constexpr std::size_t kPiece = 8192;
  for (std::size_t at = 0; at < wide.size();) {
    std::size_t n = std::min(kPiece, wide.size() - at);
    if (at + n < wide.size() && wide[at + n - 1] >= 0xD800 && wide[at + n - 1] < 0xDC00) n--;
    DWORD written = 0;
    if (!WriteConsoleW(console, wide.data() + at, static_cast<DWORD>(n), &written, nullptr)) return;
    at += n;
  }
}

// Only a console handle has a console mode; _isatty would also say yes for NUL,
// which is a character device too.
bool stdinIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != FALSE;
}

bool enterPressed(int waitMs) {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode)) return false;
  if (WaitForSingleObject(in, static_cast<DWORD>(waitMs)) != WAIT_OBJECT_0) return false;
  // Every kind of console event wakes the wait; only a press of Enter counts.
  INPUT_RECORD events[32];
  DWORD got = 0;
  if (!ReadConsoleInputW(in, events, 32, &got)) return false;
  for (DWORD i = 0; i < got; i++) {
    const KEY_EVENT_RECORD& k = events[i].Event.KeyEvent;
    if (events[i].EventType == KEY_EVENT && k.bKeyDown && k.wVirtualKeyCode == VK_RETURN) return true;
  }
  return false;
}

// A GUI program's missing standard handles are invalid, not reused by the files it opens.
void openMissingStandardStreams() {}

namespace {

// Set once, before the handler is installed; read by the handler's thread.
std::function<void(std::string_view)>* endRequested = nullptr;

BOOL WINAPI onConsoleRequest(DWORD type) {
  const char* name = nullptr;
  switch (type) {
    case CTRL_C_EVENT: name = "Ctrl+C"; break;
    case CTRL_BREAK_EVENT: name = "Ctrl+Break"; break;
    case CTRL_CLOSE_EVENT: name = "the console closing"; break;
    default: return FALSE;
  }
  if (endRequested) (*endRequested)(name);
  ::ExitProcess(1);
  return TRUE;
}

}  // namespace

// The console's handler ends the process itself, from its own thread.
bool endRequestedFromOutside() { return false; }

void awaitRequestedEnd() {}

void endOnTerminationRequests(std::function<void(std::string_view name)> last) {
  if (endRequested) return;
  endRequested = new std::function<void(std::string_view)>(std::move(last));
  ::SetConsoleCtrlHandler(onConsoleRequest, TRUE);
}

}  // namespace zorv
