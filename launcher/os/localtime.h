// Calendar times in the system's time zone and in UTC (see localtime_*.cpp). Safe
// from any thread: nothing shared is returned.
#pragma once

#include <ctime>

namespace zorv {

// The calendar time of secs in the local zone.
std::tm localTime(std::time_t secs);
// The local zone's offset east of UTC at secs, in seconds.
long utcOffset(std::time_t secs);
// The calendar time of secs in UTC.
std::tm utcTime(std::time_t secs);

}  // namespace zorv
