#include "engine/trader_engine.h"
#include "engine/reply_fields.h"

#include "core/text.h"

#include <initializer_list>
#include <string>

namespace velmora {

using namespace engine_detail;

namespace {

// A guard run costs a listing and a filter read; this bounds how often that happens.
constexpr double GUARD_INTERVAL_S = 12.0;
// Without an entry record: a little under what is held (fees), a little over what is owed (interest).
constexpr double HELD_SHARE = 0.999;
constexpr double DEBT_SHARE = 1.001;

bool starts_with(const std::string& s, const char* head) { return s.rfind(head, 0) == 0; }

// A member as upper-case text; missing reads as "".
std::string text_member(const Json& order, const char* key) {
    const auto it = order.find(key);
    return it == order.end() ? std::string() : upper_ascii(json_text(*it));
}

}  // namespace

void TraderEngine::_guard_sl_tp(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated, bool auto_repay,
                                double sl_pct, double tp_pct, double now_ts, double price, const DebtPosition& dp) {
    const bool is_long = dp.pos == "long";
    if (!is_long && dp.pos != "short") return;
    if (!(sl_pct > 0.0 || tp_pct > 0.0)) return;
    if (now_ts < _guard_next) return;
    _guard_next = now_ts + GUARD_INTERVAL_S;

    // Unknown counts as missing: an unprotected position is worse than a refused duplicate.
    Json orders;
    try {
        orders = cli.open_orders(symbol, is_isolated);
    } catch (...) {
        orders = Json::array();
    }

    const std::string closing_side = is_long ? "SELL" : "BUY";
    bool have_sl = false;
    bool have_tp = false;
    if (orders.is_array()) {
        for (const Json& o : orders) {
            if (!o.is_object()) continue;
            if (text_member(o, "side") != closing_side) continue;
            const std::string type = text_member(o, "type");
            if (starts_with(type, "STOP_LOSS")) have_sl = true;
            // LIMIT_MAKER is how the exchange lists the limit leg of an OCO order.
            if (type == "LIMIT" || type == "LIMIT_MAKER" || starts_with(type, "TAKE_PROFIT")) have_tp = true;
        }
    }
    try {
        LockGuard lock(_state_lock);
        _ui_state.have_sl = have_sl;
        _ui_state.have_tp = have_tp;
    } catch (...) {
    }

    // The entry record only describes this position when it names this pair and the side that
    // opened it; another pair's prices would put the orders on the wrong side of the market.
    const bool entry_fits = _last_entry.symbol == symbol && _last_entry.side == (is_long ? "buy" : "sell");
    double qty = entry_fits ? _last_entry.qty : 0.0;
    if (!(qty > 0.0)) {
        if (is_long)
            qty = dp.free_base * HELD_SHARE;
        else
            qty = dp.borrowed_base > 0.0 ? dp.borrowed_base * DEBT_SHARE : dp.free_base * HELD_SHARE;
    }
    double entry = entry_fits ? _last_entry.entry : 0.0;
    if (!(entry > 0.0)) entry = price;
    if (!(qty > 0.0) || !(entry > 0.0)) return;

    const ExchangeFilters& filters = cli.exchange_filters(symbol);
    const double step = decimal_member(lot_filter(filters), "stepSize");
    const double tick = decimal_member(price_filter(filters), "tickSize");
    if (step > 0) qty = _floor_to_step(qty, step);

    // Sells protecting a long round down, buys protecting a short round up.
    const Rounding rounding = is_long ? ROUND_DOWN : ROUND_UP;
    if (sl_pct > 0.0 && !have_sl) {
        const double sl_price =
            _quantize_to_step(is_long ? entry * (1 - sl_pct) : entry * (1 + sl_pct), tick, rounding);
        _log("🛡️ SL mancante → riposiziono");
        cli.place_sl_stop_limit(symbol, closing_side, qty, sl_price, is_isolated, auto_repay);
    }
    if (tp_pct > 0.0 && !have_tp) {
        const double tp_price =
            _quantize_to_step(is_long ? entry * (1 + tp_pct) : entry * (1 - tp_pct), tick, rounding);
        _log("🎯 TP mancante → riposiziono");
        cli.place_tp_take_profit_limit(symbol, closing_side, qty, tp_price, is_isolated, auto_repay);
    }
}

}  // namespace velmora
