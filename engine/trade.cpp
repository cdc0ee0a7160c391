#include "engine/trader_engine.h"
#include "core/text.h"
#include "engine/protection.h"
#include "engine/reply_fields.h"
#include "net/http_client.h"

#include <algorithm>
#include <exception>
#include <optional>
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

    bool already = before.pos == (buy ? "long" : "short");
    // Without automatic borrowing a long holds coins but owes nothing, so its debt reads flat;
    // protection standing on the closing side of this signal says the position is there.
    if (!already && !auto_borrow && before.pos == "flat") {
        try {
            const StandingProtection p = standing_protection(cli.open_orders(symbol, is_isolated), buy ? "SELL" : "BUY");
            already = p.have_sl || p.have_tp;
        } catch (const std::exception&) {
            already = false;
        }
    }
    if (already) {
        _log(buy ? "✅ BUY ignorato: già LONG (debito quote presente)." : "✅ SELL ignorato: già SHORT (debito base presente).");
        return;
    }

    cli.cancel_open_orders(symbol, is_isolated);  // absorbs its own failures

    // The lot filter before the close: the exchange refuses a closing quantity that is not whole
    // lot steps just as it refuses an opening one. Without it the orders go out unstepped and
    // unchecked.
    double step = 0.0;
    double min_qty = 0.0;
    try {
        const Json lot = lot_filter(cli.exchange_filters(symbol));
        step = decimal_member(lot, "stepSize");
        min_qty = decimal_member(lot, "minQty");
    } catch (const std::exception&) {
        step = 0.0;
        min_qty = 0.0;
    }

    try {
        if (before.pos == "long" && !buy) {
            const double qty = to_lot(before.free_base * CLOSE_LONG_SHARE, step, true);
            if (qty > 0 && !(min_qty > 0 && qty < min_qty)) {
                _log("🔁 Closing LONG...");
                const Json res = cli.close_long_sell(symbol, qty, is_isolated, auto_repay);
                _log("✅ CLOSE LONG OK — orderId=" + order_id_of(res));
                _clock.sleep(CLOSE_SETTLE_S);
            }
        } else if (before.pos == "short" && buy) {
            // Rounded up, and enough that the fee taken from the bought coins still leaves the
            // whole debt repaid: a millionth left over reads as a short and stops the trade.
            const double qty = to_lot(cover_debt(before.borrowed_base * CLOSE_SHORT_SHARE), step, false);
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

    const std::string side = buy ? "BUY" : "SELL";
    Json res;
    std::optional<std::string> lost;  // the opening order went out and no reply came back
    try {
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

        _log((buy ? "🟢 OPEN BUY — qty=" : "🔴 OPEN SELL — qty=") + fixed_text(qty, 6) + " " + base + " (ALL)");
        try {
            res = buy ? cli.market_buy_qty(symbol, qty, is_isolated, auto_borrow, auto_repay)
                      : cli.market_sell_qty(symbol, qty, is_isolated, auto_borrow, auto_repay);
        } catch (const net::HttpError& e) {
            lost = e.what();
        }
    } catch (const std::exception& e) {
        _log("❌ OPEN FAIL: " + std::string(e.what()));
        return;
    }

    // Without a reply the exchange may still have filled the order: the account tells.
    std::optional<DebtPosition> found;
    if (lost) {
        _clock.sleep(CLOSE_SETTLE_S);
        try {
            const DebtPosition now = _position_by_debt(cli, symbol, is_isolated, base, quote);
            if (now.pos == (buy ? "long" : "short")) found = now;
        } catch (const std::exception&) {
        }
        if (!found) {
            _log("❌ OPEN FAIL: " + *lost);
            return;
        }
        _log("⚠️ OPEN: esito dell'ordine sconosciuto (" + *lost + ") — posizione " + upper_ascii(found->pos) +
             " trovata sul conto, proseguo.");
    }

    // The position is open from here on; what follows only reports and protects it.
    const std::string order_id = lost ? std::string() : order_id_of(res);
    try {
        LockGuard lock(_state_lock);
        _ui_state.last_action = "OPEN " + side;
        _ui_state.symbol = symbol;
    } catch (...) {
        // The display is best effort; the trade does not depend on it.
    }
    if (!lost) _log("✅ OPEN OK — side=" + side + " orderId=" + order_id);
    const std::optional<DebtPosition> opened =
        _log_portfolio_snapshot(cli, symbol, is_isolated, base, quote, price, "AfterOpen");

    double exec_qty = 0.0;
    double entry = price;
    if (lost) {
        // Only the balances say how much was traded; the price read at the start stands in.
        exec_qty = buy ? found->free_base : found->borrowed_base;
    } else {
        try {
            exec_qty = decimal_member(res, "executedQty");
        } catch (const std::exception&) {
            exec_qty = 0.0;
        }
        // The average fill price when the reply gives one, else the price read at the start.
        try {
            const double quote_qty = decimal_member(res, "cummulativeQuoteQty");
            if (quote_qty > 0 && exec_qty > 0) entry = quote_qty / exec_qty;
        } catch (const std::exception&) {
            entry = price;
        }
    }
    _last_entry = LastEntry{symbol, signal, entry, exec_qty};

    // What the account holds after the fill sizes the protection; without a reading, what the
    // fill gave less the most fee the exchange takes.
    DebtPosition held = opened ? *opened : found.value_or(DebtPosition{});
    if (!opened && !found) {
        held.free_base = exec_qty * (1.0 - FEE_RATE);
        held.borrowed_base = exec_qty;
    }
    _place_protective_orders(cli, symbol, signal, is_isolated, auto_repay, sl_pct, tp_pct, price, exec_qty, held);
    _send_trade_notice(s, symbol, signal, order_id);
}

}  // namespace velmora
