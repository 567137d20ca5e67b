// Windows command lines: how a list of arguments becomes the one string that
// CreateProcessW takes, so that the started program's C runtime (and
// CommandLineToArgvW) splits it back into exactly those arguments. Portable, so that
// it is tested everywhere; pure functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorv {

// The argument as it must appear on the command line: as it is when it is not
// empty and holds no space, tab, line feed or double quote; otherwise in double
// quotes, with each quote escaped by a backslash and the backslashes before a quote
// (or before the closing quote) doubled.
std::string quoteWindowsArg(std::string_view arg);

// The program's path followed by its arguments, each quoted, separated by spaces.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace zorv
