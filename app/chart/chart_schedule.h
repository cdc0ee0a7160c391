#pragma once
// When the chart's price fetch starts, decided on the UI thread by every refresh: the first
// at start-up, then every 30 s counted from the start of the previous one, never while one
// runs, nor while a wait the exchange named holds (the first refresh after it starts one when
// due), and at the first refresh without a running fetch after the pair changed.
// UI thread only; the running flag itself is the caller's (shared with the fetch thread).
#include "app/chart/chart_fetch.h"
#include "exchange/exchange_wait.h"

#include <optional>
#include <string>
#include <string_view>

namespace velmora::chart {

inline constexpr double kChartPeriodS = 30.0;

// The pair the chart shows: the Pair field trimmed, upper-cased, "BTCUSDC" when empty.
std::string chart_pair(std::string_view symbol_var_text);

class ChartSchedule {
public:
    explicit ChartSchedule(const ExchangeWait& wait = exchange_wait()) : _wait(wait) {}

    // Whether a fetch for `pair` starts at `now` (epoch seconds). Nothing starts while
    // `fetching`; a pair other than the last one started for always starts one.
    bool should_start(double now, const std::string& pair, bool fetching) const;

    // Record that the caller set its running flag and starts the fetch for `pair` now; the
    // next periodic fetch may start 30 s later (also when this one could not be started).
    void started(double now, const std::string& pair);

    // One schedule step: the pair to fetch now, already recorded as started, or nothing.
    std::optional<std::string> step(double now, const std::string& pair, bool fetching);

    double next_at() const { return _chart_next_at; }
    const std::optional<std::string>& symbol() const { return _chart_symbol; }

private:
    const ExchangeWait& _wait;
    double _chart_next_at = 0.0;
    std::optional<std::string> _chart_symbol;
};

} // namespace velmora::chart
