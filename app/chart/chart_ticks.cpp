/*
 * Turns price and time spans into axis ranges, ticks and labels, and blends colours for a canvas
 * without transparency. data_range builds a Range as centre and half-width, and the tick functions
 * read its clamped bounds and pick the smallest step that fits max_ticks. NaN, infinite or far-off
 * values give neutral results or skipped ticks.
 */
#include "app/chart/chart_ticks.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace velmora::chart {

namespace {

// NaN becomes 0 and infinities the largest finite double, so lo() and hi() stay usable by the tick
// code.
double clamp_finite(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, -DBL_MAX, DBL_MAX); }

// Decimals that show every multiple of `step` exactly (0.25 needs two, 500 none).
int decimals_for(double step) {
    // Example: 0.25 gives 2.5 at one decimal and 25 at two, so it returns 2. The relative
    // tolerance absorbs binary error, and the fallback of 16 sends format_value to the %g form.
    for (int d = 0; d <= 15; ++d) {
        const double x = step * std::pow(10.0, d);
        if (std::fabs(x - std::round(x)) <= 1e-6 * x) return d;
    }
    return 16;
}

std::string format_value(double v, double step, double max_abs) {
    char buf[64];
    const int d = decimals_for(step);
    if (d <= 12 && max_abs < 1e15) {
        std::snprintf(buf, sizeof buf, "%.*f", d, v);
    } else {
        // Too many digits for fixed form: as many significant digits as the step needs.
        const double digits = std::ceil(std::log10(max_abs / step)) + 2;
        // Example: max_abs 1e16 with step 1e14 gives ceil(2) + 2 = 4 digits. A zero step makes the
        // ratio infinite, so it falls back to 6.
        const int prec = std::isfinite(digits) ? static_cast<int>(std::clamp(digits, 1.0, 17.0)) : 6;
        std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    }
    return buf;
}

bool local_tm(double t, std::tm& out) {
    // Well inside what the C library can turn into a calendar date.
    if (!std::isfinite(t) || std::fabs(t) > 1e15) return false;
    const auto tt = static_cast<std::time_t>(std::floor(t));
    return localtime_r(&tt, &out) != nullptr;
}

double utc_offset(double t) {
    std::tm tm{};
    // The offset is in seconds east of UTC. It is 0 when the date cannot be converted, so ticks
    // then count on UTC.
    return local_tm(t, tm) ? static_cast<double>(tm.tm_gmtoff) : 0.0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

int channel(std::string_view color, int i) {
    // Anything shorter than "#rrggbb" or not starting with '#' reads as channel 0. A non-hex digit
    // also counts as 0.
    if (color.size() < 7 || color[0] != '#') return 0;
    return hex_digit(color[1 + 2 * i]) * 16 + hex_digit(color[2 + 2 * i]);
}

} // namespace

double Range::lo() const { return clamp_finite(center - half); }
double Range::hi() const { return clamp_finite(center + half); }

double Range::frac(double v) const {
    // A zero, negative or non-finite half-width, or a non-finite value, maps to the middle of the
    // range.
    if (!(half > 0.0) || !std::isfinite(half) || !std::isfinite(v)) return 0.5;
    return 0.5 + ((v - center) / half) * 0.5;
}

Range data_range(double lo, double hi, double margin) {
    Range r;
    // Each bound is halved before adding, so lo + hi cannot overflow near DBL_MAX.
    r.center = lo * 0.5 + hi * 0.5;
    r.half = hi * 0.5 - lo * 0.5;
    const double max_abs = std::max(std::fabs(lo), std::fabs(hi));
    // Example: lo = hi = 100 gives half 0, which becomes 5 (5 % of 100). A margin of 0.1 then
    // makes it 6, so the range is 94..106. The negated tests also catch NaN.
    if (!(r.half > max_abs * 1e-12) || !(r.half > 0.0)) {
        r.half = std::fabs(r.center) * 0.05;
        if (!(r.half >= DBL_MIN)) r.half = 0.05;
    }
    r.half = std::min(r.half * (1.0 + 2.0 * margin), DBL_MAX);
    return r;
}

std::vector<Tick> value_ticks(const Range& r, int max_ticks) {
    std::vector<Tick> out;
    if (max_ticks < 1 || !(r.half > 0.0)) return out;
    const double lo = r.lo();
    const double hi = r.hi();
    // Example: the range 94..106 with max_ticks 5 gives raw 3 and base 1. Step 1 gives 13 ticks
    // and step 2 gives 7. Step 2.5 gives k = 38..42, which is 5 ticks: 95.0 to 105.0, each with
    // one decimal.
    double raw = (r.half / std::max(max_ticks - 1, 1)) * 2.0;
    if (!std::isfinite(raw)) raw = DBL_MAX;
    if (!(raw > 0.0)) return out;
    const double base = std::pow(10.0, std::floor(std::log10(raw)));
    double step = 0.0, kmin = 0.0, kmax = 0.0;
    for (double mult : {1.0, 2.0, 2.5, 5.0, 10.0, 20.0, 25.0, 50.0}) {
        const double s = mult * base;
        if (!std::isfinite(s) || !(s > 0.0)) break;
        // A hair of slack, so a bound that is itself a tick (0.3 of 0.1 steps) keeps it.
        const double a = std::ceil(lo / s - 1e-9);
        const double b = std::floor(hi / s + 1e-9);
        if (!std::isfinite(a) || !std::isfinite(b)) continue;
        if (b - a + 1.0 <= max_ticks) {
            step = s, kmin = a, kmax = b;
            break;
        }
    }
    // No multiple up to 50 times the base fits, which a max_ticks of 1 over a wide range can
    // cause.
    if (step == 0.0) return out;
    const double max_abs = std::max(std::fabs(kmin * step), std::fabs(kmax * step));
    const int count = static_cast<int>(kmax - kmin) + 1; // at most max_ticks, checked above
    for (int i = 0; i < count; ++i) {
        double v = (kmin + i) * step;
        if (std::fabs(v) < step * 1e-9) v = 0.0; // no "-0.00"
        if (!std::isfinite(v)) continue;
        out.push_back({v, format_value(v, step, max_abs)});
    }
    return out;
}

std::vector<Tick> time_ticks(const Range& r, int max_ticks) {
    std::vector<Tick> out;
    const double lo = r.lo();
    const double hi = r.hi();
    if (max_ticks < 1 || !(hi > lo) || std::fabs(lo) > 1e15 || std::fabs(hi) > 1e15) return out;

    constexpr double kDay = 86400.0;
    std::vector<double> steps{60,    120,   300,   600,   900,  1800,     3600,     7200,
                              10800, 14400, 21600, 43200, kDay, 2 * kDay, 7 * kDay, 14 * kDay};
    // Beyond two weeks the steps run 20, 50 and 100 days, then multiply by ten up to 1e9 days.
    for (double days = 10; days <= 1e8; days *= 10)
        for (double m : {2.0, 5.0, 10.0}) steps.push_back(m * days * kDay);

    // Steps count on the local clock, so hour ticks fall on local whole hours.
    const double off0 = utc_offset(lo);
    double step = 0.0;
    for (double s : steps) {
        if (std::floor((hi + off0) / s) - std::ceil((lo + off0) / s) + 1.0 <= max_ticks) {
            step = s;
            break;
        }
    }
    if (step == 0.0) return out;

    const double first = std::ceil((lo + off0) / step) * step;
    // The two extra rounds leave room for ticks skipped below.
    for (int k = 0; k < max_ticks + 2 && static_cast<int>(out.size()) < max_ticks; ++k) {
        const double local = first + k * step;
        // Each tick is converted back with the offset of its own local moment, so ticks past a
        // daylight-saving change still sit on local whole hours.
        const double t = local - utc_offset(local - off0);
        if (t > hi) break;
        // A clock change can map two local steps to the same or an earlier instant, and such ticks
        // are dropped.
        if (t < lo || (!out.empty() && t <= out.back().value)) continue;
        std::tm tm{};
        if (!local_tm(t, tm)) continue;
        char buf[64];
        const char* fmt = step < kDay ? "%m-%d %H:%M" : "%Y-%m-%d";
        if (std::strftime(buf, sizeof buf, fmt, &tm) == 0) continue;
        out.push_back({t, buf});
    }
    return out;
}

std::string blend_color(std::string_view fg, std::string_view bg, double alpha) {
    // A non-finite alpha draws fg alone.
    alpha = std::clamp(std::isfinite(alpha) ? alpha : 1.0, 0.0, 1.0);
    char buf[8];
    int c[3];
    for (int i = 0; i < 3; ++i)
        c[i] = static_cast<int>(std::lround(alpha * channel(fg, i) + (1.0 - alpha) * channel(bg, i)));
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c[0], c[1], c[2]);
    return buf;
}

} // namespace velmora::chart
