// UTF-8 and UTF-16 text at the Windows system's edge: the launcher keeps all text, paths
// included, in UTF-8, and the wide (W) calls take and give UTF-16. Windows only (see
// utf16_windows.cpp); pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zorv {

// The UTF-16 form of utf8. A byte that does not start valid UTF-8 becomes U+FFFD, so
// that nothing is lost silently and nothing throws.
std::wstring toUtf16(std::string_view utf8);
// The UTF-8 form of utf16. An unpaired surrogate becomes U+FFFD.
std::string fromUtf16(std::wstring_view utf16);

}  // namespace zorv
