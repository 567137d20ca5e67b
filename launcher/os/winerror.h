// Win32 error codes in the launcher's words, for the Windows twins only.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "launcher/base/error.h"

namespace zorv {

// The system's own words for a Win32 (or WSA) error code, in lower case and without
// the final full stop; "error N" when the system has none.
std::string winErrorText(unsigned long code);
// "OP PATH: reason", with the kind the code implies. Access refused to a folder that
// was to be opened as a file reads "is a directory", as on POSIX.
Error winError(std::string_view op, const std::filesystem::path& path, unsigned long code);

// p as every Windows file call of the launcher takes it: absolute, with backslashes,
// and in the extended-length form (\\?\C:\..., or \\?\UNC\server\share\... for a
// share), so that no call stops at 260 characters. A path already in that form, or a
// device's, is given as it is.
std::wstring sysPath(const std::filesystem::path& p);
// p without the extended-length prefix, as a player would write it: for messages.
std::wstring plainPath(std::wstring p);

// Runs attempt (a Win32 call's success, its error in GetLastError) until it succeeds,
// fails for good, or about kHeldForMs have passed with growing pauses. A virus scanner
// or the search indexer opens a freshly written file for a moment, and meanwhile the
// file, or a folder above it, cannot be moved or removed: a sharing violation, an
// access denial, or a folder that is not yet empty. The first retry is logged, naming
// op and path. On failure the last error is left in GetLastError.
inline constexpr unsigned long kHeldForMs = 10000;
bool retryWhileHeld(std::string_view op, const std::filesystem::path& path, const std::function<bool()>& attempt);

}  // namespace zorv
