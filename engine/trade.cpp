#include "engine/trader_engine.h"
#include "engine/reply_fields.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

namespace velmora {

using namespace engine_detail;

namespace {

// A long is closed with a hair less than the free base, so rounding on the exchange's side
// never asks for more than the account holds; a short with a hair more than the debt, so
// interest accrued while the order travels is covered too.
constexpr double CLOSE_LONG_SHARE = 0.999;
constexpr double CLOSE_SHORT_SHARE = 1.001;
// Lets the exchange settle the closing order's repay before the account is read again.
constexpr double CLOSE_SETTLE_S = 0.6;
// The share of everything available that a new position uses, leaving room for fees.
constexpr double OPEN_SAFETY = 0.995;

// An order reply's "orderId" as text; empty when the reply has none.
std::string order_id_of(const Json& result) {
    if (!result.is_object()) throw std::runtime_error("order reply is not an object: " + json_text(result));
    const auto it = result.find("orderId");
    return it == result.end() ? std::string() : json_text(*it);
}

}  // namespace

// Runs on the engine thread and holds it to the end: nothing else in the engine moves while a
// trade is under way. Each step that can fail before the opening order ends the trade with
// its own line and leaves the account as far as the trade got.
void TraderEngine::_execute_trade(const std::string& symbol, const std::string& signal) {
    const Settings s = _get_settings();
    if (s.api_key.empty() || s.api_secret.empty()) {
        _log("❌ Trade: API/Secret mancanti.");
        return;
    }
    const bool is_isolated = s.margin_mode == "isolated";
    const bool auto_borrow = s.auto_borrow;
    const bool auto_repay = s.auto_repay;
    const double sl_pct = _pct(Json(s.sl_pct));
    const double tp_pct = _pct(Json(s.tp_pct));
    const bool buy = signal == "buy";

    const auto [base, quote] = _parse_symbol_parts(symbol);
    BinanceMarginClient cli = _new_client(s);
    cli.sync_time();
    _ensure_cached(cli, symbol, is_isolated);
    double max_base = 0.0;
    double max_quote = 0.0;
    if (_cached.symbol == symbol) {
        max_base = _cached.max_base;
        max_quote = _cached.max_quote;
    }

    // One price for the whole trade: sizing, snapshots and the protective prices.
    double price = 0.0;
    try {
        price = cli.ticker_price(symbol);
    } catch (const std::exception& e) {
        _log("❌ Trade: ticker fail " + std::string(e.what()));
        return;
    }

    DebtPosition before;
    try {
        before = _position_by_debt(cli, symbol, is_isolated, base, quote);
        _log_portfolio_snapshot(cli, symbol, is_isolated, base, quote, price, "Before");
    } catch (const std::exception& e) {
        _log("❌ Trade: read position fail " + std::string(e.what()));
        return;
    }

    if (buy && before.pos == "long") {
        _log("✅ BUY ignorato: già LONG (debito quote presente).");
        return;
    }
    if (!buy && before.pos == "short") {
        _log("✅ SELL ignorato: già SHORT (debito base presente).");
        return;
    }

    cli.cancel_open_orders(symbol, is_isolated);  // absorbs its own failures

    try {
        if (before.pos == "long" && !buy) {
            const double qty = before.free_base * CLOSE_LONG_SHARE;
            if (qty > 0) {
                _log("🔁 Closing LONG...");
                const Json res = cli.close_long_sell(symbol, qty, is_isolated, auto_repay);
                _log("✅ CLOSE LONG OK — orderId=" + order_id_of(res));
                _clock.sleep(CLOSE_SETTLE_S);
            }
        } else if (before.pos == "short" && buy) {
            const double qty = before.borrowed_base * CLOSE_SHORT_SHARE;
            if (qty > 0) {
                _log("🔁 Closing SHORT...");
                const Json res = cli.close_short_buy(symbol, qty, is_isolated, auto_repay);
                _log("✅ CLOSE SHORT OK — orderId=" + order_id_of(res));
                _clock.sleep(CLOSE_SETTLE_S);
            }
        }
    } catch (const std::exception& e) {
        _log("❌ Close FAIL: " + std::string(e.what()));
        return;
    }

    // Only a flat account is sized from: any debt left would be doubled by the new order.
    DebtPosition after;
    try {
        after = _position_by_debt(cli, symbol, is_isolated, base, quote);
        _log_portfolio_snapshot(cli, symbol, is_isolated, base, quote, price, "AfterClose");
    } catch (const std::exception& e) {
        _log("❌ Recheck fail: " + std::string(e.what()));
        return;
    }
    if (after.pos != "flat") {
        _log("⚠️ Non flat dopo close (pos=" + after.pos + ") — stop.");
        return;
    }

    std::string side;
    Json res;
    try {
        // Without readable filters the order still goes out, unstepped and unchecked.
        double step = 0.0;
        double min_qty = 0.0;
        try {
            const Json lot = lot_filter(cli.exchange_filters(symbol));
            const double lot_step = decimal_member(lot, "stepSize");
            const double lot_min = decimal_member(lot, "minQty");
            step = lot_step;
            min_qty = lot_min;
        } catch (const std::exception&) {
            step = 0.0;
            min_qty = 0.0;
        }

        double qty = 0.0;
        if (buy) {
            const double spend = std::max(0.0, (after.free_quote + (auto_borrow ? max_quote : 0.0)) * OPEN_SAFETY);
            qty = price > 0 ? spend / price : 0.0;
        } else {
            qty = std::max(0.0, (after.free_base + (auto_borrow ? max_base : 0.0)) * OPEN_SAFETY);
        }
        if (step > 0) qty = _floor_to_step(qty, step);
        // Written as "not above zero" so a quantity that is no number is refused as well.
        if (!(qty > 0) || (min_qty > 0 && qty < min_qty)) {
            _log(buy ? "❌ BUY: qty troppo piccola per MARKET" : "❌ SELL: qty troppo piccola per MARKET");
            return;
        }

        if (buy) {
            _log("🟢 OPEN BUY — qty=" + fixed_text(qty, 6) + " " + base + " (ALL)");
            res = cli.market_buy_qty(symbol, qty, is_isolated, auto_borrow, auto_repay);
            side = "BUY";
        } else {
            _log("🔴 OPEN SELL — qty=" + fixed_text(qty, 6) + " " + base + " (ALL)");
            res = cli.market_sell_qty(symbol, qty, is_isolated, auto_borrow, auto_repay);
            side = "SELL";
        }
    } catch (const std::exception& e) {
        _log("❌ OPEN FAIL: " + std::string(e.what()));
        return;
    }

    // The position is open from here on; what follows only reports and protects it.
    const std::string order_id = order_id_of(res);
    const std::string last_action = "OPEN " + side;
    try {
        LockGuard lock(_state_lock);
        _ui_state.last_action = last_action;
        _ui_state.symbol = symbol;
    } catch (...) {
        // The display is best effort; the trade does not depend on it.
    }
    _log("✅ OPEN OK — side=" + side + " orderId=" + order_id);
    _log_portfolio_snapshot(cli, symbol, is_isolated, base, quote, price, "AfterOpen");

    double exec_qty = 0.0;
    try {
        exec_qty = decimal_member(res, "executedQty");
    } catch (const std::exception&) {
        exec_qty = 0.0;
    }
    // The average fill price when the reply gives one, else the price read at the start.
    double entry = price;
    try {
        const double quote_qty = decimal_member(res, "cummulativeQuoteQty");
        if (quote_qty > 0 && exec_qty > 0) entry = quote_qty / exec_qty;
    } catch (const std::exception&) {
        entry = price;
    }
    _last_entry = LastEntry{symbol, signal, entry, exec_qty};

    _place_protective_orders(cli, symbol, signal, is_isolated, auto_repay, sl_pct, tp_pct, price, exec_qty);
    _send_trade_notice(s, symbol, signal, order_id);
}

}  // namespace velmora
