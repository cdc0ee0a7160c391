#include "app/chart/chart_fetch.h"

#include "core/json_util.h"
#include "exchange/binance_margin.h"
#include "net/http_client.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace velmora::chart {

namespace {

constexpr double kTimeoutS = 12.0;

// Open time as an integer: whole numbers as they are, reals cut toward zero, integer text.
std::optional<std::int64_t> to_int64(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_float()) {
        const double d = std::trunc(v.get<double>());
        // 2^63 is exactly representable; anything at or past it does not fit.
        if (!std::isfinite(d) || d < -9.223372036854775808e18 || d >= 9.223372036854775808e18) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        const char* first = s.data();
        const char* last = s.data() + s.size();
        if (first != last && *first == '+') ++first;
        std::int64_t out = 0;
        const auto res = std::from_chars(first, last, out);
        if (res.ec != std::errc() || res.ptr != last) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::optional<double> to_real(const Json& v) {
    try {
        return json_to_double(v, "close");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<Series> parse_klines(const std::string& body, RowPolicy policy) {
    Json doc;
    try {
        doc = parse_json(body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!doc.is_array()) return std::nullopt;
    Series out;
    out.open_ms.reserve(doc.size());
    out.close.reserve(doc.size());
    for (const auto& row : doc) {
        std::optional<std::int64_t> t;
        std::optional<double> c;
        if (row.is_array() && row.size() > 4) {
            t = to_int64(row[0]);
            c = to_real(row[4]);
        }
        if (!t || !c) {
            if (policy == RowPolicy::fail_on_bad_row) return std::nullopt;
            continue; // the whole row goes, so both lists keep the same length
        }
        out.open_ms.push_back(*t);
        out.close.push_back(*c);
    }
    return out;
}

FetchResult fetch_day(const std::string& exchange_root, const std::string& pair, const std::string& ca_file,
                      RowPolicy policy, ExchangeWait& wait, const Clock& clock) {
    FetchResult result;
    try {
        result.pair = pair;
        if (wait.holds(clock.now())) {
            result.held = true;
            return result;
        }
        net::HttpClient http(ca_file);
        const auto resp = http.get(exchange_root + "/api/v3/klines",
                                   {{"symbol", pair}, {"interval", "5m"}, {"limit", "288"}}, kTimeoutS);
        if (resp.status >= 400) {
            // A ban's end is in the exchange's time, which the clients' last sync relates to ours.
            const auto server_ms = static_cast<std::int64_t>(std::floor(clock.now() * 1000.0)) + global_time_offset_ms();
            wait.record(clock.now(), reply_wait(resp.retry_after_s, resp.body, server_ms).s);
            return result;
        }
        result.series = parse_klines(resp.body, policy);
    } catch (...) {
        // A failed fetch is shown as "NO DATA"; nothing to report here.
        result.series.reset();
    }
    return result;
}

} // namespace velmora::chart
