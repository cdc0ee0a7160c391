#pragma once
// ISO 8601 date-times: the strict extended form signal times are written in, and the form
// log lines print moments in. Pure functions, safe on any thread.
#include "core/utc_time.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// A date-time as a text gave it: the written date and time, and the offset it was written in.
struct IsoDateTime {
    UtcTime wall;                        // the written date and time, counted as if it were UTC
    std::chrono::microseconds offset{};  // east of UTC; zero for UTC and for texts without one

    UtcTime instant() const { return wall - offset; }
};

// Reads exactly: "YYYY-MM-DD"; optionally any one character and then "HH", "HH:MM", "HH:MM:SS"
// or "HH:MM:SS" with "." and 3 or 6 fraction digits; optionally right after the time "+" or "-"
// and "HH:MM", "HH:MM:SS" or "HH:MM:SS.ffffff". No offset means UTC. Years 1..9999, real
// calendar dates, hours below 24, minutes and seconds below 60; anything else gives nullopt.
// "Z" is not part of this form: callers that accept it replace it first.
std::optional<IsoDateTime> parse_iso8601(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS", ".ffffff" when the microseconds are not zero, then the offset as
// "+HH:MM" ("-" west of UTC), with ":SS" and ".ffffff" only when the offset has them.
std::string iso8601_text(const IsoDateTime& t);

// The same for a UTC moment, which prints with "+00:00".
std::string iso8601_text(UtcTime t);

// The moments whose UTC date lies in the years 1..9999.
constexpr UtcTime iso_min_utc{std::chrono::seconds(-62'135'596'800LL)};  // 0001-01-01T00:00:00
constexpr UtcTime iso_end_utc{std::chrono::seconds(253'402'300'800LL)};  // 10000-01-01T00:00:00

}  // namespace velmora
