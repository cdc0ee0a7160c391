#include "engine/trader_engine.h"

#include "core/text.h"

#include <cmath>

namespace velmora {

namespace {

using namespace std::chrono_literals;

// The limits are fetched this long before each five-minute boundary.
constexpr auto PREFETCH_LEAD = 10s;

std::string limits_text(double pct, const std::string& base, double max_base, const std::string& quote,
                        double max_quote) {
    return "(safety -" + fixed_text(pct, 2) + "%) — " + base + ":" + fixed_text(max_base, 6) + "  " + quote + ":" +
           fixed_text(max_quote, 2);
}

// Both amounts first, then the cache in one assignment, so a failed read leaves it whole.
BorrowLimits read_limits(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated,
                         const std::string& base, const std::string& quote, double factor) {
    const double max_quote = cli.max_borrowable(quote, symbol, is_isolated) * factor;
    const double max_base = cli.max_borrowable(base, symbol, is_isolated) * factor;
    return BorrowLimits{symbol, base, quote, max_base, max_quote};
}

}  // namespace

UtcTime TraderEngine::_compute_next_5m_boundary(UtcTime now_utc) {
    using namespace std::chrono;
    const auto minute_start = floor<minutes>(now_utc);
    const auto minute_of_hour = (minute_start - floor<hours>(now_utc)).count();
    auto add = (5 - minute_of_hour % 5) % 5;
    // On a multiple of five but past its first microsecond: the next boundary.
    if (add == 0 && now_utc != minute_start) add = 5;
    return minute_start + minutes(add);
}

void TraderEngine::_tick_scheduler() {
    if (!_arm_state().enabled) return;
    if (!_site_connected()) return;
    const Settings s = _get_settings();
    const std::string symbol = pair_text(s.symbol);

    const UtcTime now = _utc_now();
    const UtcTime next = _compute_next_5m_boundary(now);
    if (!_next_sync || *_next_sync != next) {
        _next_sync = next;
        _did_prefetch_for.reset();
    }
    // Not while the exchange asked us to wait: left undone, it runs once the wait ends if its
    // boundary is still ahead, else before the next one.
    if (now >= *_next_sync - PREFETCH_LEAD && _did_prefetch_for != _next_sync && !_wait.holds(_clock.now())) {
        // Marked first: a prefetch that fails is not retried before the next boundary.
        _did_prefetch_for = _next_sync;
        _prefetch_maxborrowable_and_sync(symbol);
    }
}

std::pair<double, double> TraderEngine::_safety_factor() {
    const Settings s = _get_settings();
    double pct = s.leverage;
    if (std::isnan(pct)) pct = 0.0;  // not a number reads as no safety margin
    if (pct < 0) pct = 0.0;
    if (pct > 99) pct = 99.0;
    return {1.0 - pct / 100.0, pct};
}

void TraderEngine::_prefetch_maxborrowable_and_sync(const std::string& symbol) {
    const Settings s = _get_settings();
    if (s.api_key.empty() || s.api_secret.empty()) {
        _log("⚠️ Prefetch: API/Secret mancanti.");
        return;
    }
    const auto [base, quote] = _parse_symbol_parts(symbol);
    const bool is_isolated = s.margin_mode == "isolated";
    const auto [factor, pct] = _safety_factor();
    BinanceMarginClient cli = _new_client(s);
    cli.sync_time();

    try {
        const BorrowLimits fresh = read_limits(cli, symbol, is_isolated, base, quote, factor);
        _cached = fresh;
        _log("📦 Prefetch maxBorrowable OK " + limits_text(pct, base, fresh.max_base, quote, fresh.max_quote));
        double price = 0.0;
        try {
            price = cli.ticker_price(symbol);
        } catch (...) {
            price = 0.0;
        }
        _log_portfolio_snapshot(cli, symbol, is_isolated, base, quote, price, "Prefetch");
    } catch (const std::exception& e) {
        _log("❌ Prefetch maxBorrowable ERR — " + std::string(e.what()));
    }
}

void TraderEngine::_ensure_cached(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated) {
    if (_cached.symbol == symbol && _cached.max_base > 0) return;
    const auto [base, quote] = _parse_symbol_parts(symbol);
    const auto [factor, pct] = _safety_factor();
    try {
        const BorrowLimits fresh = read_limits(cli, symbol, is_isolated, base, quote, factor);
        _cached = fresh;
        _log("📦 maxBorrowable on-demand " + limits_text(pct, base, fresh.max_base, quote, fresh.max_quote));
    } catch (const std::exception& e) {
        _log("⚠️ maxBorrowable on-demand FAIL — " + std::string(e.what()));
    }
}

}  // namespace velmora
