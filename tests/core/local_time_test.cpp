#include "core/local_time.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmora::testing {
namespace {

// The log file's form in the local time zone, seconds floored; a moment no calendar of years
// 1..9999 holds (or no number at all) gives no text, never a wrapped-around time.
TEST(LocalTimeText, ShowsTheLocalZoneAndNothingForAMomentOutOfReach) {
    const LocalZone zone("CET-1");
    struct Case {
        double epoch_s;
        const char* text;
    };
    const Case cases[] = {
        {1704110403.9, "2024-01-01 13:00:03"},
        {-0.5, "1970-01-01 00:59:59"},
        {253402300799.0, "10000-01-01 00:59:59"},  // the last second of 9999 in UTC
        {1e300, ""},
        {-1e300, ""},
        {std::numeric_limits<double>::infinity(), ""},
        {std::numeric_limits<double>::quiet_NaN(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.epoch_s);
        EXPECT_EQ(local_time_text(c.epoch_s), c.text);
    }
}

}  // namespace
}  // namespace velmora::testing
