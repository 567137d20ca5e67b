/*
 * Tests socket errors against the WSA codes and leaves their wording to winErrorText, which takes
 * an unsigned code.
 */
#include <winsock2.h>
#include <windows.h>

#include "launcher/os/neterr.h"
#include "launcher/os/winerror.h"

namespace zorv {

bool isConnRefused(long osErr) { return osErr == WSAECONNREFUSED; }
bool isConnReset(long osErr) { return osErr == WSAECONNRESET; }
std::string netErrText(long osErr) { return winErrorText(static_cast<unsigned long>(osErr)); }

}  // namespace zorv
