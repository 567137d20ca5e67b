/*
 * Converts times with the reentrant C library calls, which fill a local tm instead of shared
 * storage.
 */
#include "launcher/os/localtime.h"

namespace zorv {

std::tm localTime(std::time_t secs) {
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

long utcOffset(std::time_t secs) { return localTime(secs).tm_gmtoff; }

std::tm utcTime(std::time_t secs) {
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return tm;
}

}  // namespace zorv
