#include "engine/own_long.h"
#include "engine/protection.h"
#include "engine/reply_fields.h"
#include "engine/trader_engine.h"

#include "core/text.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

namespace velmora {

using namespace engine_detail;

namespace {

// A guard run costs a listing and a filter read; this bounds how often that happens.
constexpr double GUARD_INTERVAL_S = 12.0;

}  // namespace

// A position past its stop-loss is closed at market: a stop the market already passed can no
// longer be placed, and one that triggered may stand as a limit order the price left behind.
// Otherwise puts back missing protection, never beside an order that could fill for the same
// coins: both missing go back as one OCO order; a missing stop-loss beside a standing
// take-profit replaces that take-profit by one OCO order, once it is known that both prices
// can stand at the current price; a missing take-profit beside a standing stop-loss is left
// missing. What the exchange refused in a way that would come back (at the trade too) is not
// sent again unchanged while that refusal holds (see still_refused: a price refusal lapses once
// the price moves where the order can stand), nor is a standing take-profit cancelled to try a
// stop-loss so refused; after any other refusal the next run tries again, not before the wait
// the exchange named (nor, whatever it named, more than MAX_NAMED_WAIT_S later: a position must
// not go unguarded on its word).
void TraderEngine::_guard_sl_tp(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated, bool auto_repay,
                                double sl_pct, double tp_pct, double now_ts, double price, const DebtPosition& dp,
                                const Json* listed) {
    const bool is_long = dp.pos == "long";
    if (!is_long && dp.pos != "short") return;
    // A stop-loss that prices no stop (a long's at a fraction of 1 or more) is not asked for:
    // putting it back would cancel a standing take-profit for nothing, at every run.
    const bool sl_asked = _stop_loss_priced(sl_pct, is_long);
    if (!(sl_asked || tp_pct > 0.0)) return;
    if (now_ts < _guard_next) return;
    _guard_next = now_ts + GUARD_INTERVAL_S;

    // Without the listing nothing is known of what stands; placing blind could double it.
    const Json orders = listed ? *listed : cli.open_orders(symbol, is_isolated);

    // A long that owes nothing is protected by its own orders, of its own coins: the user's
    // orders and coins beside it are not its protection, nor for it to sell.
    const std::optional<double> own = is_long ? own_coins(_last_entry, symbol, is_isolated, dp) : std::nullopt;
    const UnborrowedLong* own_long_here = own ? own_long(_last_entry, symbol, is_isolated) : nullptr;
    const std::string closing_side = is_long ? "SELL" : "BUY";
    const StandingProtection standing =
        standing_protection(own_long_here ? own_orders(*own_long_here) : orders, closing_side);
    try {
        LockGuard lock(_state_lock);
        _ui_state.have_sl = standing.have_sl;
        _ui_state.have_tp = standing.have_tp;
    } catch (...) {
    }

    const bool need_sl = sl_asked && !standing.have_sl;
    const bool need_tp = tp_pct > 0.0 && !standing.have_tp && !standing.have_sl;
    const auto beyond = [&](double stop) { return price > 0.0 && stop > 0.0 && (is_long ? price <= stop : price >= stop); };
    if (!need_sl && !need_tp) {
        if (sl_asked && beyond(standing.sl_stop))
            _close_beyond_stop(cli, symbol, is_isolated, auto_repay, dp, price, standing.sl_stop, own, orders);
        return;
    }

    const ExchangeFilters& filters = cli.exchange_filters(symbol);
    const LotRules rules = lot_rules(filters);
    // A debt of interest alone is too small for any order: there is nothing to protect.
    if (is_dust_short(dp, rules, price)) return;

    // The entry record only describes this position when it names this pair and the side that
    // opened it; another pair's prices would put the orders on the wrong side of the market.
    const bool entry_fits = _last_entry.symbol == symbol && _last_entry.side == (is_long ? "buy" : "sell") &&
                            _last_entry.is_isolated == is_isolated;
    const double raw_qty = own ? *own : protective_qty(is_long, entry_fits ? _last_entry.qty : 0.0, dp);
    double entry = entry_fits ? _last_entry.entry : 0.0;
    if (!(entry > 0.0)) entry = price;
    if (!(raw_qty > 0.0) || !(entry > 0.0)) return;

    const double tick = decimal_member(price_filter(filters), "tickSize");
    const ProtectivePrices p = protective_prices(is_long, entry, sl_pct, tp_pct, tick);
    if (beyond(p.sl)) {  // no stop-loss stands here: the one the position should have
        _close_beyond_stop(cli, symbol, is_isolated, auto_repay, dp, price, p.sl, own, orders);
        return;
    }

    // A stop the tick rounds to nothing cannot stand either: nothing is replaced for it.
    const bool place_sl = need_sl && p.sl > 0.0;
    // A take-profit the market has already passed would trade at once: the stop-loss goes alone.
    const bool tp_fits = p.tp > 0.0 && (price <= 0.0 || (is_long ? p.tp > price : p.tp < price));
    const bool replace_tp = place_sl && standing.have_tp;
    const double sl = place_sl ? p.sl : 0.0;
    double tp = 0.0;
    if (replace_tp) {
        // The take-profit holds the coins the stop-loss needs: it goes, and comes back as the
        // other leg of one OCO order, but only once both prices are known to stand.
        if (!(price > 0.0)) return;
        if (tp_pct > 0.0) {
            if (!tp_fits) return;
            tp = p.tp;
        }
    } else if (!standing.have_tp && tp_fits) {
        tp = p.tp;
    }
    if (!(sl > 0.0) && !(tp > 0.0)) return;
    double qty = to_lot(raw_qty, rules.step, is_long);
    ProtectiveAttempt attempt{symbol, closing_side, qty, sl, tp};
    const RefusedOrders refused =
        _guard_refused ? still_refused(*_guard_refused, attempt, now_ts, price, filters) : RefusedOrders{};
    if (all_refused(refused, sl, tp)) return;
    // Whether an order that carries the stop-loss (the OCO, or the stop-loss alone) may go out.
    // While both are refused, cancelling a standing take-profit would only put it back, at
    // every run.
    const bool sl_goes =
        place_sl && !all_refused(RefusedOrders{refused.oco, refused.sl, OrderRefusal{RefusedFor::good}}, sl, tp);
    if (replace_tp && !sl_goes) return;

    if (replace_tp) {
        try {
            // What its own take-profit sold, all of it since it was placed, is no longer the
            // position's: as the cancel tells, or, where that does not read, as the account's base
            // fell meanwhile. A hand sell of the user's sold none of the position.
            const std::vector<OwnSell> mine = own_sells(orders, _placed, symbol, is_isolated);
            std::vector<OwnSell> untold;
            double others_sold = 0.0;  // what the user's sells cancelled with it told they sold meanwhile
            std::string failed;        // why a cancel did not answer: the order may still stand
            const auto sold_off = [&](double sold) {
                if (entry_fits && !own) _last_entry.qty = std::max(0.0, _last_entry.qty - sold);
            };
            for (const Json& id : standing.tp_ids) {
                std::optional<double> reported;
                try {
                    reported = reported_fill(cli.cancel_order(symbol, id, is_isolated));
                } catch (const std::exception& e) {
                    if (failed.empty()) failed = e.what();
                }
                const auto it = std::find_if(mine.begin(), mine.end(), [&](const OwnSell& s) { return same_id(s.id, id); });
                if (it != mine.end()) {
                    if (fill_of(reported, *it))
                        sold_off(*reported);
                    else
                        untold.push_back(*it);
                } else if (const Json* record = listed_order(orders, id); record && reported) {
                    others_sold += std::max(0.0, *reported - own_sell_of(*record).sold);
                }
            }
            // It may have traded since it was listed: the OCO covers what is left once it is gone.
            DebtPosition left;
            try {
                left = _read_after_cancel(cli, symbol, is_isolated);
            } catch (const std::exception&) {
                // Should it have repaid the debt, what it left is the monitor's to sell.
                if (is_long && !own) _hand_over_rest(symbol, is_isolated, orders, dp.free_base);
                throw;
            }
            const double fell = std::max(0.0, dp.free_base - left.free_base - others_sold);
            for (const OwnSell& s : untold) sold_off(sold_between(std::nullopt, s, fell));
            // A take-profit whose cancel did not answer may still stand: nothing is placed beside it.
            if (!failed.empty()) throw std::runtime_error(failed);
            // A sell of a long by debt that repaid it in part leaves its rest for the monitor to sell.
            if (is_long && !own && left.pos == "flat") _hand_over_rest(symbol, is_isolated, orders, dp.free_base);
            const std::optional<double> left_own = own ? own_coins(_last_entry, symbol, is_isolated, left) : std::nullopt;
            qty = to_lot(left_own ? *left_own : protective_qty(is_long, entry_fits ? _last_entry.qty : 0.0, left),
                         rules.step, is_long);
            if (!tradable(qty, price, rules) || (!own && left.pos != dp.pos)) return;  // nothing left to protect
            attempt.qty = qty;
        } catch (const std::exception& e) {
            _log("⚠️ SL/TP non piazzati: " + std::string(e.what()));
            return;
        }
    }
    if (sl_goes) _log("🛡️ SL mancante → riposiziono");
    if (!standing.have_tp && tp > 0) _log("🎯 TP mancante → riposiziono");
    const double sent_at = _clock.now();
    const std::int64_t sent_ms = cli._ts();
    const ProtectOutcome outcome =
        _protect(cli, symbol, closing_side, qty, sl, tp, is_isolated, auto_repay, refused, sent_at, price);
    _guard_refused = GuardRefusal{attempt, outcome.refused};
    _protected(attempt, is_isolated, outcome, sent_at, sent_ms, standing.have_sl, standing.have_tp && !replace_tp);
}

void TraderEngine::_hand_over_rest(const std::string& symbol, bool is_isolated, const Json& listed,
                                   double base_listed) {
    std::vector<OwnSell> sells = own_sells(listed, _placed, symbol, is_isolated);
    if (!sells.empty())
        _unfinished =
            UnfinishedClose{.symbol = symbol, .is_isolated = is_isolated, .sells = sells, .base_listed = base_listed};
}

void TraderEngine::_close_beyond_stop(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated,
                                      bool auto_repay, const DebtPosition& dp, double price, double stop,
                                      const std::optional<double>& own, const Json& listed) {
    const bool is_long = dp.pos == "long";
    const std::string beyond = "⛔ Prezzo " + price_text(price) + " oltre lo stop " + price_text(stop) + " — " +
                               upper_ascii(dp.pos);
    MarketClose close;
    try {
        const LotRules rules = lot_rules(cli.exchange_filters(symbol));
        _close_at_market(cli, symbol, is_isolated, auto_repay, is_long, dp, rules, price, close);
        // Its stop filled as its cancel was on the way: the monitor reports the close as any other,
        // and sells what is left of a long by debt whose stop repaid the debt in part.
        if (!(close.qty > 0)) {
            _log(beyond + " già chiusa sul conto mentre ne annullavo gli ordini: nessun ordine a mercato.");
            if (is_long && !own && close.left.pos == "flat") _hand_over_rest(symbol, is_isolated, listed, dp.free_base);
            return;
        }
        _log(beyond + " chiusa a mercato.");
    } catch (const std::exception& e) {
        _log(close_failure_line(e));  // the position stays open: the next guard run tries again
        // Unread after the cancel, a stop that repaid the debt meanwhile leaves its rest to the monitor.
        if (close.cancelled && !(close.qty > 0) && is_long && !own)
            _hand_over_rest(symbol, is_isolated, listed, dp.free_base);
        // A close that may have gone through, or may still, holds the guard (_close_at_market). A
        // long that owes nothing keeps its coins until what the close sold is known, so coins held
        // apart never stand in for them.
        if (!(close.qty > 0) || !outcome_unknown(e) || !own) return;
        own_long_closing(_last_entry, symbol, is_isolated, close.qty, close.left.free_base, close.sent_ms,
                         close.sent_at + SIGNED_TIMEOUT_S);
        std::optional<double> held;
        try {
            _clock.sleep(CLOSE_SETTLE_S);
            const auto [base, quote] = _parse_symbol_parts(symbol);
            held = _position_by_debt(cli, symbol, is_isolated, base, quote).free_base;
        } catch (const std::exception&) {
        }
        settle_own_closing(cli, _last_entry, symbol, is_isolated, held, _clock.now());
    }
}

}  // namespace velmora
