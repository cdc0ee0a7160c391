#pragma once
// Axis arithmetic of the chart layout, free of any drawing: value ranges with margins,
// price ticks at 1-2-2.5-5 steps, time ticks on local clock boundaries, and their labels.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::chart {

// A view range kept as centre and half-width, so spans near the double limits do not
// overflow. `frac` maps a value to 0..1 across the range.
struct Range {
    double center = 0.5;
    double half = 0.5;
    double lo() const;
    double hi() const;
    double frac(double v) const;
};

// The range of `lo`..`hi` (finite, lo <= hi) widened by `margin` of the span on each side;
// a span too small for the values' magnitude is widened to 5 % of the value (0.05 around 0).
Range data_range(double lo, double hi, double margin);

struct Tick {
    double value = 0.0; // in the axis' unit: a price, or epoch seconds
    std::string label;
};

// Ticks inside `r` at the smallest 1, 2, 2.5 or 5 times a power of ten that gives at most
// `max_ticks`; labels with just enough decimals for the step.
std::vector<Tick> value_ticks(const Range& r, int max_ticks);

// Ticks inside `r` (epoch seconds) at whole local-time steps (minutes, hours, days), at
// most `max_ticks`; labels "MM-DD HH:MM" below a day's step, "YYYY-MM-DD" from it on.
std::vector<Tick> time_ticks(const Range& r, int max_ticks);

// "#rrggbb" of `fg` laid over `bg` at opacity `alpha` (the canvas has no transparency).
std::string blend_color(std::string_view fg, std::string_view bg, double alpha);

} // namespace velmora::chart
