#include "engine/protection.h"
#include "engine/reply_fields.h"
#include "engine/trader_engine.h"

#include "core/json_util.h"
#include "net/http_client.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace velmora {

namespace engine_detail {

namespace {

// A long is closed with a hair less than the free base; a short with a hair more than the debt,
// so interest accrued while the order travels is covered too.
constexpr double CLOSE_LONG_SHARE = 0.999;
constexpr double CLOSE_SHORT_SHARE = 1.001;

// "NOTIONAL" on today's pairs, "MIN_NOTIONAL" on older ones.
double min_notional(const ExchangeFilters& filters) {
    for (const char* type : {"NOTIONAL", "MIN_NOTIONAL"}) {
        const Json& f = member_of(filters, type);
        if (json_truthy(f)) return decimal_member(f, "minNotional");
    }
    return 0.0;
}

// The smallest buy the exchange takes at `price`.
double smallest_buy(double price, const LotRules& rules) {
    const double by_value = price > 0 && rules.min_notional > 0 ? rules.min_notional / price : 0.0;
    return to_lot(std::max(rules.min_qty, by_value), rules.step, false);
}

}  // namespace

LotRules lot_rules(const ExchangeFilters& filters) {
    const Json lot = lot_filter(filters);
    return LotRules{decimal_member(lot, "stepSize"), decimal_member(lot, "minQty"), min_notional(filters)};
}

bool tradable(double qty, double price, const LotRules& rules) {
    // Written as "above" so a quantity that is no number is refused as well.
    if (!(qty > 0) || qty < rules.min_qty) return false;
    return !(price > 0 && qty * price < rules.min_notional);
}

double close_long_qty(const DebtPosition& dp, const LotRules& rules, const std::optional<double>& own) {
    // Its own coins are a count of its own, not a share of a balance: no hair to leave.
    return to_lot(own ? *own : dp.free_base * CLOSE_LONG_SHARE, rules.step, true);
}

double close_short_qty(const DebtPosition& dp, const LotRules& rules, double price) {
    if (!(dp.borrowed_base > 0)) return 0.0;
    const double cover = to_lot(cover_debt(dp.borrowed_base * CLOSE_SHORT_SHARE), rules.step, false);
    return std::max(cover, smallest_buy(price, rules));
}

bool is_dust_short(const DebtPosition& dp, const LotRules& rules, double price) {
    if (dp.pos != "short") return false;
    return !tradable(to_lot(protective_qty(false, 0.0, dp), rules.step, false), price, rules);
}

void cancel_all_orders(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated) {
    if (cli.cancel_open_orders(symbol, is_isolated)) return;
    Json left;
    try {
        left = cli.open_orders(symbol, is_isolated);
    } catch (const std::exception& e) {
        throw CancelFailed(e.what());
    }
    if (json_truthy(left)) throw CancelFailed("ordini ancora aperti su " + symbol);
}

std::string cancel_failed_line(const CancelFailed& e) { return "❌ Cancel FAIL: " + std::string(e.what()) + " — stop."; }

bool outcome_unknown(const std::exception& e) {
    return dynamic_cast<const net::HttpError*>(&e) != nullptr || dynamic_cast<const UnknownOutcomeError*>(&e) != nullptr;
}

std::string unknown_close_line(const std::exception& e) {
    return "⚠️ CLOSE: esito dell'ordine sconosciuto (" + std::string(e.what()) + ") — ricontrollo il conto.";
}

double close_at_market(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated, bool auto_repay,
                       bool is_long, const DebtPosition& dp, const LotRules& rules, double price,
                       const std::optional<double>& own) {
    // Judged before anything is cancelled: a close that cannot go out must not take the
    // protection with it.
    const double qty = is_long ? close_long_qty(dp, rules, own) : close_short_qty(dp, rules, price);
    if (!tradable(qty, price, rules))
        throw std::runtime_error("quantity " + fixed_text(qty, 8) + " too small for a market order");
    // Standing orders hold the coins the close needs, and one left beside the close would trade
    // against a closed position (a short's buy would open a long nobody asked for).
    cancel_all_orders(cli, symbol, is_isolated);
    if (is_long)
        cli.close_long_sell(symbol, qty, is_isolated, auto_repay);
    else
        cli.close_short_buy(symbol, qty, is_isolated, auto_repay);
    return qty;
}

std::string close_failure_line(const std::exception& e) {
    if (const auto* c = dynamic_cast<const CancelFailed*>(&e)) return cancel_failed_line(*c);
    return outcome_unknown(e) ? unknown_close_line(e) : "❌ Close FAIL: " + std::string(e.what());
}

}  // namespace engine_detail

}  // namespace velmora
