/*
 * Tests socket errors against errno values and words them through strerror.
 */
#include <cerrno>
#include <cstring>

#include "launcher/os/neterr.h"

namespace zorv {

bool isConnRefused(long osErr) { return osErr == ECONNREFUSED; }
bool isConnReset(long osErr) { return osErr == ECONNRESET; }

std::string netErrText(long osErr) {
  std::string text = std::strerror(static_cast<int>(osErr));
  // "Connection refused" becomes "connection refused"; a text that starts with two capitals, like
  // an acronym, stays.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] + 32);
  }
  return text;
}

}  // namespace zorv
