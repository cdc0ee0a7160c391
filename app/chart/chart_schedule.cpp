/*
 * Decides when the chart fetch starts: should_start only asks, while step decides and records the
 * start through started. The shared state is the last pair started and its next due time, and a
 * pair change makes the next fetch due at once.
 */
#include "app/chart/chart_schedule.h"

#include "core/text.h"

namespace velmora::chart {


std::string chart_pair(std::string_view symbol_var_text) { return pair_text(symbol_var_text); }

bool ChartSchedule::should_start(double now, const std::string& pair, bool fetching) const {
    if (fetching || _wait.holds(now)) return false;
    // A new pair resets the schedule to "due now".
    const double next_at = _chart_symbol == pair ? _chart_next_at : 0.0;
    return now >= next_at;
}

void ChartSchedule::started(double now, const std::string& pair) {
    _chart_symbol = pair;
    _chart_next_at = now + kChartPeriodS;
}

std::optional<std::string> ChartSchedule::step(double now, const std::string& pair, bool fetching) {
    if (fetching) return std::nullopt;
    // The new pair is recorded even when the exchange's wait holds, so the first step after the
    // wait ends fetches it.
    if (_chart_symbol != pair) {
        _chart_symbol = pair;
        _chart_next_at = 0.0;
    }
    if (now < _chart_next_at || _wait.holds(now)) return std::nullopt;
    started(now, pair);
    return pair;
}

} // namespace velmora::chart
