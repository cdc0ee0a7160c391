#include "engine/trader_engine.h"
#include "core/local_time.h"
#include "core/text.h"
#include "engine/own_long.h"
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

// The share of everything available that a new position uses, leaving room for fees.
constexpr double OPEN_SAFETY = 0.995;
// How often the account is read for an opening order whose outcome is unknown.
constexpr double READ_BACK_INTERVAL_S = 2.0;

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
    if (_wait.holds(_clock.now())) {
        _log("⏳ " + upper_ascii(signal) + " non eseguito: l'exchange chiede di attendere fino alle " +
             local_time_text(_wait.until()) + " (ora locale).");
        return;
    }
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

    // A debt too small to trade (interest left after a take-profit) is no short to stay in, and
    // one order of the smallest size the exchange takes buys it back.
    LotRules rules;
    const auto read_rules = [&] {
        try {
            rules = lot_rules(cli.exchange_filters(symbol));  // cached by the client after the first read
        } catch (const std::exception&) {
            rules = LotRules{};  // sizing goes on unstepped and unchecked
        }
    };
    const std::string want = buy ? "long" : "short";
    if (before.pos == "short" && !buy) read_rules();
    const bool reads_flat = before.pos == "flat" || (!buy && is_dust_short(before, rules, price));
    // From here the account is what this trade left: the monitor must not take it for a close.
    const auto leave = [&](const std::string& pos) { _trade_left = MonitorReading{symbol, is_isolated, pos}; };
    std::string skip;  // why the signal finds its direction already held; empty: trade it
    if (before.pos == want && !reads_flat)
        skip = buy ? "✅ BUY ignorato: già LONG (debito quote presente)." : "✅ SELL ignorato: già SHORT (debito base presente).";
    // A long that owes nothing (bought without borrowing, or with nothing left to borrow) reads
    // flat: the long this program bought, followed by its orders, or protection standing on this
    // signal's closing side, say the position is there.
    std::optional<Json> listed;
    if (reads_flat) {
        try {
            listed = cli.open_orders(symbol, is_isolated);
            // Forgotten after a break, the long was not seen to close: no close to report either.
            if (follow_own_long(cli, _last_entry, symbol, is_isolated, *listed, before.free_base, _clock.now(), _log))
                leave(before.pos);
        } catch (const std::exception& e) {
            _log("❌ Trade: open orders fail " + std::string(e.what()));
            return;
        }
        const std::string closing_side = buy ? "SELL" : "BUY";
        const StandingProtection p = standing_protection(*listed, closing_side);
        if (buy && holds_unborrowed_long(_last_entry, symbol, is_isolated, before, price))
            skip = "✅ BUY ignorato: già LONG (senza debito: le monete comprate, seguite dai loro ordini).";
        // On any start such orders may protect a position this program opened before: they
        // may also be the user's own.
        else if (p.have_sl || p.have_tp)
            skip = "✅ " + upper_ascii(signal) + " ignorato: ordini " + closing_side +
                   " di stop-loss/take-profit aperti su " + symbol + " (nessun debito).";
    }
    if (!skip.empty()) {
        _log(skip);
        return;
    }
    // The position this signal turns: the debt's, or a long that owes nothing.
    const std::string turned = held_position(_last_entry, symbol, is_isolated, before, price);
    // A close of it that may still fill would sell its coins a second time, the user's then.
    if (!buy && closing_pending(_last_entry, symbol, is_isolated)) {
        _log("⚠️ SELL non eseguito: la chiusura del LONG senza debito su " + symbol +
             " ha ancora esito sconosciuto — stop.");
        return;
    }
    // Nor is a position closed, or the coins a late close sells traded, while such a close may fill.
    if (_unsure_close && _unsure_close->symbol == symbol && _unsure_close->is_isolated == is_isolated &&
        _clock.now() < _unsure_close->until) {
        _log("⚠️ " + upper_ascii(signal) + " non eseguito: una chiusura a mercato su " + symbol +
             " ha ancora esito sconosciuto — stop.");
        return;
    }
    // The rest of a long by debt still to be sold is a long, and no new one's protection covers it.
    if (buy && _unfinished && _unfinished->symbol == symbol && _unfinished->is_isolated == is_isolated) {
        _log("⚠️ BUY non eseguito: il resto della LONG su " + symbol + " è ancora da vendere — stop.");
        return;
    }

    // The old position's orders must be gone before it is closed: a stop left standing would
    // fill against the new position, and the coins it locks make the close fail.
    bool cancelled = false;
    if (!listed || json_truthy(*listed)) {
        try {
            cancel_all_orders(cli, symbol, is_isolated);
            cancelled = true;
        } catch (const CancelFailed& e) {
            _log(cancel_failed_line(e));
            return;
        }
    }

    // The lot filter before the close: the exchange refuses a closing quantity that is not whole
    // lot steps just as it refuses an opening one.
    read_rules();
    // A stop may fill while its cancel is on the way: the close is sized from the position as the
    // cancel left it, and what its stop closed is not closed again.
    const bool closes = (turned == "long" && !buy) || (before.pos == "short" && buy);
    DebtPosition current = before;
    if (cancelled && closes) {
        try {
            current = _read_after_cancel(cli, symbol, is_isolated);
        } catch (const std::exception& e) {
            _log("❌ Trade: read position fail " + std::string(e.what()));
            return;
        }
    }
    // A long that owes nothing is closed with its own coins; what a close sold of them is no
    // longer its own, and one of unknown outcome sold what the account lost.
    const bool long_left = turned == "long" && !buy && held_position(_last_entry, symbol, is_isolated, current, price) == "long";
    const bool short_left = before.pos == "short" && buy && current.pos == "short";
    if (closes && !long_left && !short_left)
        _log("✅ " + upper_ascii(turned) + " già chiusa sul conto mentre ne annullavo gli ordini: nessuna chiusura.");
    const std::optional<double> own = long_left ? own_coins(_last_entry, symbol, is_isolated, current) : std::nullopt;
    double closing = 0.0;  // what the close sends
    const double close_at = _clock.now();
    const std::int64_t close_ms = cli._ts();
    try {
        if (long_left) {
            const double qty = close_long_qty(current, rules, own);
            if (tradable(qty, price, rules)) {
                _log("🔁 Closing LONG...");
                closing = qty;
                const Json res = send_close(cli, symbol, is_isolated, auto_repay, true, qty);
                if (own) own_long_sold(_last_entry, symbol, is_isolated, qty);
                _log("✅ CLOSE LONG OK — orderId=" + order_id_of(res));
                _clock.sleep(CLOSE_SETTLE_S);
            }
        } else if (short_left) {
            const double qty = close_short_qty(current, rules, price);
            if (qty > 0) {
                _log("🔁 Closing SHORT...");
                closing = qty;
                const Json res = send_close(cli, symbol, is_isolated, auto_repay, false, qty);
                _log("✅ CLOSE SHORT OK — orderId=" + order_id_of(res));
                _clock.sleep(CLOSE_SETTLE_S);
            }
        }
    } catch (const std::exception& e) {
        if (!outcome_unknown(e)) {
            _log("❌ Close FAIL: " + std::string(e.what()));  // refused: nothing was sold
            return;
        }
        // The close may have gone through: the recheck below reads what the account says. Until
        // its time-out nothing closes the position again: it may still fill.
        _log(unknown_close_line(e));
        const double until = close_at + SIGNED_TIMEOUT_S;
        _close_unsure(UnsureClose{symbol, is_isolated, closing, current.free_base, close_ms, until});
        // Nothing goes out for a long's own coins until what the close sold is known.
        if (own && closing > 0)
            own_long_closing(_last_entry, symbol, is_isolated, closing, current.free_base, close_ms, until);
        _clock.sleep(CLOSE_SETTLE_S);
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
    settle_own_closing(cli, _last_entry, symbol, is_isolated, after.free_base, _clock.now());
    const std::string left = held_position(_last_entry, symbol, is_isolated, after, price);
    // The position it closed is gone, and its entry with it.
    if (turned != "flat" && left == "flat") _last_entry = LastEntry{};
    leave(left);
    if (left != "flat" && !is_dust_short(after, rules, price)) {
        _log("⚠️ Non flat dopo close (pos=" + left + ") — stop.");
        return;
    }

    const std::string side = buy ? "BUY" : "SELL";
    Json res;
    std::optional<std::string> lost;  // the opening order may have gone through without a reply
    const double sent_at = _clock.now();
    try {
        double qty = 0.0;
        if (buy) {
            const double spend = std::max(0.0, (after.free_quote + (auto_borrow ? max_quote : 0.0)) * OPEN_SAFETY);
            qty = price > 0 ? spend / price : 0.0;
        } else {
            qty = std::max(0.0, (after.free_base + (auto_borrow ? max_base : 0.0)) * OPEN_SAFETY);
        }
        if (rules.step > 0) qty = _floor_to_step(qty, rules.step);
        if (!tradable(qty, price, rules)) {
            _log(buy ? "❌ BUY: qty troppo piccola per MARKET" : "❌ SELL: qty troppo piccola per MARKET");
            return;
        }

        _log((buy ? "🟢 OPEN BUY — qty=" : "🔴 OPEN SELL — qty=") + fixed_text(qty, 6) + " " + base + " (ALL)");
        try {
            res = buy ? cli.market_buy_qty(symbol, qty, is_isolated, auto_borrow, auto_repay)
                      : cli.market_sell_qty(symbol, qty, is_isolated, auto_borrow, auto_repay);
        } catch (const std::exception& e) {
            if (!outcome_unknown(e)) throw;
            lost = e.what();
        }
    } catch (const std::exception& e) {
        _log("❌ OPEN FAIL: " + std::string(e.what()));
        return;
    }

    // Without a readable reply the exchange may still fill the order until the request's time-out
    // has passed: the account tells, by a new debt or, where nothing was borrowed, by the base
    // held. The order is never sent again.
    std::optional<DebtPosition> found;
    if (lost) {
        // A wait the exchange names meanwhile holds the reading back, not the answer: the account is
        // read once more when it ends, the order long past its time-out by then; waits named again
        // and again hold the trade one wait's length at most past the time-out.
        double wait = CLOSE_SETTLE_S;
        do {
            _clock.sleep(std::max(wait, _wait.until() - _clock.now()));
            wait = READ_BACK_INTERVAL_S;
            try {
                const DebtPosition now = _position_by_debt(cli, symbol, is_isolated, base, quote);
                const bool traded = buy ? now.free_base > after.free_base : now.free_base < after.free_base;
                if (now.pos == want || (now.pos == "flat" && traded)) found = now;
            } catch (const std::exception&) {
            }
        } while (!found && (_clock.now() < sent_at + SIGNED_TIMEOUT_S ||
                            (_wait.holds(_clock.now()) && _clock.now() < sent_at + SIGNED_TIMEOUT_S + MAX_NAMED_WAIT_S)));
        if (!found) {
            _log("❌ OPEN FAIL: " + *lost);
            return;
        }
        _log("⚠️ OPEN: esito dell'ordine sconosciuto (" + *lost + ") — posizione " + upper_ascii(want) +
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
        exec_qty = buy ? found->free_base - after.free_base
                       : after.free_base - found->free_base + found->borrowed_base - after.borrowed_base;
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
    // What the account holds after the fill sizes the protection; without a reading, what the
    // fill implies for the side it opened: a long's coins less the most fee the exchange takes,
    // a short's debt of all it sold.
    const std::optional<DebtPosition> reading = opened ? opened : found;
    DebtPosition held = reading.value_or(DebtPosition{});
    if (!reading) {
        if (buy)
            held.free_base = exec_qty * (1.0 - FEE_RATE);
        else
            held.borrowed_base = exec_qty;
    }
    leave_own_long(_last_entry, symbol, is_isolated, _log);
    _last_entry = LastEntry{symbol, signal, entry, exec_qty, std::nullopt, is_isolated};
    // A long that owes nothing (or whose debt could not be read) is the coins it bought: what the
    // account gained by the fill, never more than the order filled.
    if (buy && (!reading || reading->pos == "flat")) {
        double coins = reading ? reading->free_base - after.free_base : held.free_base;
        if (exec_qty > 0) coins = std::min(coins, exec_qty);
        _last_entry.unborrowed.emplace();
        _last_entry.unborrowed->coins = std::max(0.0, coins);
        _last_entry.unborrowed->rules = rules;
    }
    leave(reading ? held_position(_last_entry, symbol, is_isolated, *reading, price) : want);

    // Such a long's protection covers its own coins, not the ones the account held apart.
    const double protect_qty = _last_entry.unborrowed ? _last_entry.unborrowed->coins : exec_qty;
    _place_protective_orders(cli, symbol, signal, is_isolated, auto_repay, sl_pct, tp_pct, price, protect_qty, held);
    _send_trade_notice(s, symbol, signal, order_id);
}

}  // namespace velmora
