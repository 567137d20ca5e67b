// Random spread for the launcher's waits, so that a fleet of launchers does not act
// in step: after an outage every one of them would otherwise retry, and re-check,
// at the same instants.
//
// The spread is off until the launcher's start turns it on (enableJitter), so that
// the library waits exactly what it is told in tests; a test of the spread itself
// seeds it. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "launcher/base/clock.h"

namespace zorv {

// How far a spread wait may lie from the wait asked for: ±20 %.
inline constexpr double kJitter = 0.2;

// d stretched by unit, a draw in [0, 1): d × (1 - kJitter + 2 kJitter unit).
Duration spreadBy(Duration d, double unit);

// Turns the spread on with a generator seeded by seed, or by the system's random
// device when none is given; off again with disableJitter.
void enableJitter(std::optional<std::uint64_t> seed = std::nullopt);
void disableJitter();

// d spread by the next draw (within ±kJitter of d); d itself while the spread is off.
Duration spreadWait(Duration d);
// A delay drawn evenly from [0, max]; zero while the spread is off.
Duration randomDelay(Duration max);

}  // namespace zorv
