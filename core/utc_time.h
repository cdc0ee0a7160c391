#pragma once
// Time-zone-aware UTC moments with microsecond resolution, as the engine works in them.
#include <chrono>
#include <cmath>

namespace velmora {

using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

inline UtcTime utc_from_epoch(double seconds) {
    return UtcTime(std::chrono::microseconds(static_cast<long long>(std::llround(seconds * 1e6))));
}

inline double epoch_of(UtcTime t) { return static_cast<double>(t.time_since_epoch().count()) / 1e6; }

}  // namespace velmora
