// Win32 error codes in the launcher's words, for the Windows twins only.
#pragma once

#include <filesystem>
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

}  // namespace zorv
