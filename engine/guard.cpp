#include "engine/protection.h"
#include "engine/reply_fields.h"
#include "engine/trader_engine.h"

#include <exception>
#include <string>

namespace velmora {

using namespace engine_detail;

namespace {

// A guard run costs a listing and a filter read; this bounds how often that happens.
constexpr double GUARD_INTERVAL_S = 12.0;

}  // namespace

// Puts back missing protection, never beside an order that could fill for the same coins:
// both missing go back as one OCO order; a missing stop-loss beside a standing take-profit
// replaces that take-profit by one OCO order; a missing take-profit beside a standing
// stop-loss is left missing.
void TraderEngine::_guard_sl_tp(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated, bool auto_repay,
                                double sl_pct, double tp_pct, double now_ts, double price, const DebtPosition& dp) {
    const bool is_long = dp.pos == "long";
    if (!is_long && dp.pos != "short") return;
    if (!(sl_pct > 0.0 || tp_pct > 0.0)) return;
    if (now_ts < _guard_next) return;
    _guard_next = now_ts + GUARD_INTERVAL_S;

    // Without the listing nothing is known of what stands; placing blind could double it.
    const Json orders = cli.open_orders(symbol, is_isolated);

    const std::string closing_side = is_long ? "SELL" : "BUY";
    const StandingProtection standing = standing_protection(orders, closing_side);
    try {
        LockGuard lock(_state_lock);
        _ui_state.have_sl = standing.have_sl;
        _ui_state.have_tp = standing.have_tp;
    } catch (...) {
    }

    const bool need_sl = sl_pct > 0.0 && !standing.have_sl;
    const bool need_tp = tp_pct > 0.0 && !standing.have_tp && !standing.have_sl;
    if (!need_sl && !need_tp) return;

    // The entry record only describes this position when it names this pair and the side that
    // opened it; another pair's prices would put the orders on the wrong side of the market.
    const bool entry_fits = _last_entry.symbol == symbol && _last_entry.side == (is_long ? "buy" : "sell");
    const double raw_qty = protective_qty(is_long, entry_fits ? _last_entry.qty : 0.0, dp);
    double entry = entry_fits ? _last_entry.entry : 0.0;
    if (!(entry > 0.0)) entry = price;
    if (!(raw_qty > 0.0) || !(entry > 0.0)) return;

    const ExchangeFilters& filters = cli.exchange_filters(symbol);
    const double qty = to_lot(raw_qty, decimal_member(lot_filter(filters), "stepSize"), is_long);
    const double tick = decimal_member(price_filter(filters), "tickSize");
    const ProtectivePrices p = protective_prices(is_long, entry, need_sl ? sl_pct : 0.0, tp_pct, tick);

    if (need_sl && standing.have_tp) {
        // The take-profit holds the coins the stop-loss needs: it goes, and comes back as the
        // other leg of one OCO order.
        try {
            for (const Json& id : standing.tp_ids) cli.cancel_order(symbol, id, is_isolated);
        } catch (const std::exception& e) {
            _log("⚠️ SL/TP non piazzati: " + std::string(e.what()));
            return;
        }
    }
    if (need_sl) _log("🛡️ SL mancante → riposiziono");
    if (!standing.have_tp && p.tp > 0) _log("🎯 TP mancante → riposiziono");
    _protect(cli, symbol, closing_side, qty, p.sl, p.tp, is_isolated, auto_repay);
}

}  // namespace velmora
