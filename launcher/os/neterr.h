// The operating system's socket error numbers, as curl reports them
// (CURLINFO_OS_ERRNO): errno values on POSIX, WSA error codes on Windows. Pure
// functions, any thread.
#pragma once

#include <string>

namespace zorv {

bool isConnRefused(long osErr);
bool isConnReset(long osErr);
// The system's words for osErr, in lower case.
std::string netErrText(long osErr);

}  // namespace zorv
