#pragma once
// The one-day price fetch: 288 five-minute candles of one pair from the exchange's public
// market data, unsigned. Runs on the short-lived chart thread; touches nothing shared but the
// wait the exchange names, which it heeds and records as every client of the exchange does.
#include "core/clock.h"
#include "exchange/exchange_wait.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::chart {

// Open times (epoch milliseconds) and close prices, one entry per candle, same length.
struct Series {
    std::vector<std::int64_t> open_ms;
    std::vector<double> close;
};

// One item of the chart queue: the pair the fetch was made for; no series when it failed.
struct FetchResult {
    std::string pair;
    std::optional<Series> series;
    bool held = false;  // not sent, a wait the exchange named holds: no news, the chart stays as it is
};

// How a candle row whose open time or close price does not convert is treated. The fetch
// of the start-up refresh fails on it; the periodic fetches leave that row out.
enum class RowPolicy {
    skip_bad_rows,
    fail_on_bad_row,
};

// Reads the klines reply body: a JSON array of rows, element 0 the open time, element 4 the
// close price text. No series when the body is no JSON array (or a bad row under
// fail_on_bad_row).
std::optional<Series> parse_klines(const std::string& body, RowPolicy policy);

// GET exchange_root + "/api/v3/klines" with symbol, interval "5m", limit 288, 12 s time-out,
// no key and no headers of ours. Never throws: any failure gives a result without series.
// Nothing is sent while `wait` holds (the result says held); a refusal naming a wait records it.
FetchResult fetch_day(const std::string& exchange_root, const std::string& pair, const std::string& ca_file,
                      RowPolicy policy = RowPolicy::skip_bad_rows, ExchangeWait& wait = exchange_wait(),
                      const Clock& clock = system_clock());

} // namespace velmora::chart
