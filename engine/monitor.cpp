#include "engine/trader_engine.h"

#include "core/text.h"
#include "engine/own_long.h"
#include "engine/protection.h"
#include "engine/reply_fields.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

namespace velmora {

using namespace engine_detail;

namespace {

// Runs start at least this far apart, counted from the start of the previous run.
constexpr double MONITOR_INTERVAL_S = 3.0;
// Debt that falls below this share of the previous reading is what a close left behind.
constexpr double RESIDUE_SHARE = 0.2;
// A finishing close that failed is sent again this long after, not at every run: a refusal that
// keeps coming must not become a stream of requests.
constexpr double FINISH_RETRY_S = 12.0;
// Lets the exchange book the repays before the account is read again.
constexpr double REPAY_SETTLE_S = 0.3;

bool is_open(const std::string& pos) { return pos == "long" || pos == "short"; }

struct Pair {
    std::string symbol;
    std::string base;
    std::string quote;
    bool is_isolated;
};

// Pays back a small leftover of debt, but only when nothing of the pair is still working on
// the exchange: a standing order may yet fill and need that debt to repay itself.
void repay_residual_debt(BinanceMarginClient& cli, const LogCallback& log, const Clock& clock, const Pair& p,
                         bool auto_repay, const DebtPosition& dp, double debt_total, double last_total) {
    // Without the listing a standing order cannot be ruled out: no repay this run.
    const Json orders = cli.open_orders(p.symbol, p.is_isolated);
    if (json_truthy(orders)) return;

    log("⚠️ Debito residuo rilevato — prima≈" + fixed_text(last_total, 8) + " ora≈" +
        fixed_text(debt_total, 8) + " | provo REPAY");
    if (!auto_repay) return;
    if (dp.borrowed_base > 0.0) {
        try {
            cli.borrow_repay(p.base, dp.borrowed_base, "REPAY", p.is_isolated, p.symbol);
        } catch (...) {
        }
    }
    if (dp.borrowed_quote > 0.0) {
        try {
            cli.borrow_repay(p.quote, dp.borrowed_quote, "REPAY", p.is_isolated, p.symbol);
        } catch (...) {
        }
    }
    clock.sleep(REPAY_SETTLE_S);

    double left = 0.0;
    try {
        const DebtPosition after = TraderEngine::_position_by_debt(cli, p.symbol, p.is_isolated, p.base, p.quote);
        left = after.borrowed_base + after.borrowed_quote;
    } catch (...) {
        return;
    }
    if (left <= 0.0)
        log("✅ Debito residuo saldato. Riparto flat.");
    else
        log("⚠️ Debito residuo ancora presente: " + fixed_text(left, 8));
}

// What the position's own sells left unsold, as the exchange tells of them once they are off the
// book; a fill that does not read as theirs counts as the one they were last listed with and what
// the account's base fell by since (`witness`). They sell the same coins (an OCO's legs, or one
// order alone), so what is left is the most any covered less the most any sold.
double unsold(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated, const std::vector<OwnSell>& sells,
              double witness) {
    double covered = 0.0;
    double sold = 0.0;
    for (const OwnSell& s : sells) {
        covered = std::max(covered, s.qty);
        sold = std::max(sold, sold_between(reported_fill(cli.query_order(symbol, s.id, is_isolated)), s, witness));
    }
    return std::max(0.0, covered - sold);
}

}  // namespace

void TraderEngine::_tick_position_monitor() {
    // While nothing follows it, a long that owes nothing may change hands unseen.
    if (!_arm_state().enabled || !_site_connected()) return unwatch_own_long(_last_entry);
    const double now_ts = _clock.now();
    // Nothing goes out while the exchange asked us to wait; no break in following a long either,
    // since nobody else reads the account meanwhile. The first pass after it runs.
    if (_exchange_waits(now_ts)) return;
    if (now_ts < _pos_monitor_next) return;
    _pos_monitor_next = now_ts + MONITOR_INTERVAL_S;

    const Settings s = _get_settings();
    if (s.api_key.empty() || s.api_secret.empty()) return unwatch_own_long(_last_entry);
    // The form's pair, not the last signal's.
    const std::string symbol = pair_text(s.symbol);
    const auto [base, quote] = _parse_symbol_parts(symbol);
    const Pair pair{symbol, base, quote, s.margin_mode == "isolated"};
    const bool is_isolated = pair.is_isolated;
    const bool auto_repay = s.auto_repay;
    const double sl_pct = _pct(Json(s.sl_pct));
    const double tp_pct = _pct(Json(s.tp_pct));

    // A long that owes nothing bought on another pair or account is not followed from here.
    const bool follows_own = own_long(_last_entry, symbol, is_isolated) != nullptr;
    if (!follows_own) unwatch_own_long(_last_entry);

    BinanceMarginClient cli = _new_client(s);
    try {
        cli.sync_time();
    } catch (...) {
    }
    double price = 0.0;
    try {
        price = cli.ticker_price(symbol);
    } catch (...) {
        price = 0.0;
    }
    DebtPosition dp;
    try {
        dp = _position_by_debt(cli, symbol, is_isolated, base, quote);
    } catch (...) {
        return;  // compare only complete readings: keep the previous one
    }
    // A long this program bought without borrowing owes nothing, yet is watched like any long,
    // through its own orders.
    std::optional<Json> listing;
    bool forgot = false;
    if (follows_own) {
        try {
            listing = cli.open_orders(symbol, is_isolated);
            forgot = follow_own_long(cli, _last_entry, symbol, is_isolated, *listing, dp.free_base, _clock.now(), _log);
        } catch (...) {
            return;  // as with a failed reading: what became of its coins is not known
        }
    }
    dp.pos = held_position(_last_entry, symbol, is_isolated, dp, price);
    const double debt_total = dp.borrowed_base + dp.borrowed_quote;
    const MonitorReading last = _pos_last;
    // A reading of another pair or account (or none yet) says nothing about this one's changes.
    const bool same_account = last.symbol == symbol && last.is_isolated == is_isolated;
    // What the engine's own trade did is no close: a close is judged against what it left.
    const bool traded_here = _trade_left && _trade_left->symbol == symbol && _trade_left->is_isolated == is_isolated;
    // A long forgotten after a break was not seen to close: nothing is sold or cancelled for it.
    // A close left to finish here is the long's, whatever was read on another account meanwhile.
    const bool finishing = _unfinished && _unfinished->symbol == symbol && _unfinished->is_isolated == is_isolated;
    const std::optional<std::string> was = forgot        ? std::nullopt
                                           : finishing    ? std::optional<std::string>("long")
                                           : traded_here  ? std::optional(_trade_left->pos)
                                           : same_account ? std::optional(last.pos)
                                                          : std::nullopt;

    if (was && is_open(*was) && dp.pos == "flat") {
        // The close is reported once it is done; meanwhile the previous reading stands.
        if (*was == "long" && !_finish_partial_close(cli, symbol, is_isolated, auto_repay, dp, price)) return;
        try {
            LockGuard lock(_state_lock);
            _ui_state.last_action = "CLOSE (BG)";
        } catch (...) {
        }
        _log("✅ POS CHIUSA (DEBT=0) — era " + upper_ascii(*was) + " (SL/TP o manuale)");
        try {
            _log_portfolio_snapshot(cli, symbol, is_isolated, base, quote, price, "AfterCloseBG");
        } catch (...) {
        }
        cli.cancel_open_orders(symbol, is_isolated);
        _last_entry = LastEntry{};
    } else if (same_account && last.pos == "flat" && is_open(dp.pos) && debt_total > 0.0) {
        _log("📌 POS APERTA da DEBT (background) — " + upper_ascii(dp.pos) + " | debt: " + base + " " +
             fixed_text(dp.borrowed_base, 6) + " " + quote + " " + fixed_text(dp.borrowed_quote, 2));
    }

    // Only a fall of the same debt is a leftover: after a change of pair or account the previous
    // total belongs to other assets, and after a flip from long to short it counts other units
    // (quote, then base); repaying on that basis would pay off a live position's loan.
    const bool same_debt = same_account && last.pos == dp.pos;
    if (same_debt && debt_total > 0.0 && last.debt_total > 0.0 && debt_total < last.debt_total * RESIDUE_SHARE) {
        try {
            repay_residual_debt(cli, _log, _clock, pair, auto_repay, dp, debt_total, last.debt_total);
        } catch (...) {
        }
    }

    // The guard works on this run's reading, taken before any repay; it never fails the run.
    try {
        _guard_sl_tp(cli, symbol, is_isolated, auto_repay, sl_pct, tp_pct, now_ts, price, dp,
                     listing ? &*listing : nullptr);
    } catch (...) {
    }

    try {
        const double est =
            price > 0.0 ? dp.free_quote + dp.free_base * price - dp.borrowed_quote - dp.borrowed_base * price : 0.0;
        LockGuard lock(_state_lock);
        _ui_state.position = dp.pos;
        _ui_state.symbol = symbol;
        _ui_state.borrowed_base = dp.borrowed_base;
        _ui_state.borrowed_quote = dp.borrowed_quote;
        _ui_state.free_base = dp.free_base;
        _ui_state.free_quote = dp.free_quote;
        _ui_state.price = price;
        _ui_state.est_equity_quote = est;
    } catch (...) {
    }
    _pos_last = MonitorReading{symbol, is_isolated, dp.pos, debt_total, dp.borrowed_base, dp.borrowed_quote};
    _trade_left.reset();
    if (finishing) _unfinished.reset();  // a run here that got this far has no close left to finish
}

// A take-profit that filled in part expires its stop-loss leg, and the repay of what it sold can
// clear the whole quote debt: the long then reads as closed while the rest of its coins stand in
// a sell that may never fill. When such a sell stands and what is held still makes an order,
// the close it began is finished at market. A close that failed is no close: the next run sells
// the rest, once a close of unknown outcome is known to have sold nothing (the account's base
// tells, or its time-out). False while the close is not done: the previous reading stands.
bool TraderEngine::_finish_partial_close(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated,
                                         bool auto_repay, const DebtPosition& dp, double price) {
    const bool due = _unfinished && _unfinished->symbol == symbol && _unfinished->is_isolated == is_isolated;
    const double now = _clock.now();
    std::vector<OwnSell> sells = due ? _unfinished->sells : std::vector<OwnSell>{};
    LotRules rules;
    try {
        if (!due && _placed.symbol == symbol && _placed.is_isolated == is_isolated) {
            sells = own_sells(cli.open_orders(symbol, is_isolated), _placed, symbol, is_isolated);
            std::erase_if(sells, [](const OwnSell& s) { return !(s.sold > 0); });  // only a sell that began the close
        }
        if (sells.empty()) return true;
        rules = lot_rules(cli.exchange_filters(symbol));
    } catch (...) {
        return !due;  // else the close is reported as any other; the rest stays as it stands
    }
    const std::string base = _parse_symbol_parts(symbol).first;
    // A close of unknown outcome on the pair is settled first. The pair's order history names it
    // once it is done; without it, the account's base tells, which a hand trade would blur.
    if (due && _unsure_close && _unsure_close->symbol == symbol && _unsure_close->is_isolated == is_isolated) {
        const UnsureClose u = *_unsure_close;
        std::optional<std::optional<double>> told;
        try {
            told = close_in_history(cli.all_orders(symbol, is_isolated, u.sent_ms - 1000), u.qty, u.sent_ms, now >= u.until);
        } catch (const std::exception&) {
        }
        if (told && !*told) return false;  // it may still fill
        const double sold = told ? **told : (u.held_before - dp.free_base >= u.qty * (1.0 - 1e-9) ? u.qty : 0.0);
        if (sold > 0) {
            _log("⚠️ TP eseguito in parte: il resto venduto a mercato — qty=" + fixed_text(sold, 6) + " " + base);
            return true;
        }
        if (now < u.until) return false;  // it may still fill
        _unsure_close.reset();            // it never filled
    }
    if (due && now < _unfinished->retry_at) return false;
    const std::optional<double> own = own_coins(_last_entry, symbol, is_isolated, dp);
    if (!tradable(close_long_qty(dp, rules, own), price, rules)) return true;  // too little left to sell
    const double base_listed = due ? _unfinished->base_listed : dp.free_base;
    MarketClose close;
    try {
        // The take-profit may sell more while its cancel is on the way: the close sells what it left.
        _close_at_market(cli, symbol, is_isolated, auto_repay, true, dp, rules, price, close, [&](const DebtPosition& left) {
            return unsold(cli, symbol, is_isolated, sells, std::max(0.0, base_listed - left.free_base));
        });
        if (close.qty > 0)
            _log("⚠️ TP eseguito in parte: il resto venduto a mercato — qty=" + fixed_text(close.qty, 6) + " " + base);
        return true;
    } catch (const std::exception& e) {
        _log(close_failure_line(e));
        _unfinished = UnfinishedClose{symbol, is_isolated, now + FINISH_RETRY_S, sells, base_listed};
        return false;
    }
}

}  // namespace velmora
