// The arguments from the wide command line. CommandLineToArgvW splits it by the rules
// windowsCommandLine quotes for: spaces inside double quotes, backslashes doubled only
// before a quote.
#include <windows.h>
#include <shellapi.h>

#include "launcher/os/args.h"
#include "launcher/os/utf16.h"

namespace zorv {

std::vector<std::string> programArgs(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  // Without the wide form (out of memory) the narrow one is still better than none.
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; i++) args.push_back(fromUtf16(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace zorv
