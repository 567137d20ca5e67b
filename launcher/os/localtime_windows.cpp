#include "launcher/os/localtime.h"

namespace zorv {

std::tm localTime(std::time_t secs) {
  std::tm tm{};
  localtime_s(&tm, &secs);
  return tm;
}

long utcOffset(std::time_t secs) {
  // The local calendar time read back as if it were UTC, less the real instant.
  std::tm local = localTime(secs);
  return static_cast<long>(_mkgmtime(&local) - secs);
}

std::tm utcTime(std::time_t secs) {
  std::tm tm{};
  gmtime_s(&tm, &secs);
  return tm;
}

}  // namespace zorv
