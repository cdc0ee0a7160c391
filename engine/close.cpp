#include "engine/own_long.h"
#include "engine/protection.h"
#include "engine/reply_fields.h"
#include "engine/trader_engine.h"

#include "core/json_util.h"
#include "net/http_client.h"

#include <algorithm>
#include <cmath>
#include <functional>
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

double left_to_close(bool is_long, const DebtPosition& dp, const LotRules& rules, double price,
                     const std::optional<double>& own, bool dust_too) {
    double qty = 0.0;
    if (is_long && (own || dp.pos == "long"))
        qty = close_long_qty(dp, rules, own);
    else if (!is_long && dp.pos == "short" && (dust_too || !is_dust_short(dp, rules, price)))
        qty = close_short_qty(dp, rules, price);
    return tradable(qty, price, rules) ? qty : 0.0;
}

std::optional<double> reported_fill(const Json& answer) {
    try {
        // An OCO leg's cancel answers with its list's reports; a lone order's with its own record.
        const Json& reports = member_of(answer, "orderReports");
        if (reports.is_array() && reports.empty()) return std::nullopt;  // a list that tells of no order
        double sold = 0.0;
        for (const Json& r : reports.is_array() ? reports : Json::array({answer})) {
            const Json& q = member_of(r, "executedQty");
            if (q.is_null()) return std::nullopt;
            const double v = decimal_member(r, "executedQty");
            if (!(v >= 0.0) || !std::isfinite(v)) return std::nullopt;
            sold += v;
        }
        return sold;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool fill_of(const std::optional<double>& reported, const OwnSell& as_listed) {
    // Fills only grow, and no order sells more than it was placed with.
    return reported && *reported >= as_listed.sold && *reported <= as_listed.qty;
}

double sold_between(const std::optional<double>& reported, const OwnSell& as_listed, double witness) {
    if (fill_of(reported, as_listed)) return *reported;
    return std::clamp(as_listed.sold + witness, as_listed.sold, std::max(as_listed.sold, as_listed.qty));
}

OwnSell own_sell_of(const Json& order) {
    OwnSell s{member_of(order, "orderId")};
    try {
        s.qty = decimal_member(order, "origQty");
        s.sold = std::clamp(decimal_member(order, "executedQty"), 0.0, std::max(0.0, s.qty));
    } catch (const std::exception&) {
    }
    return s;
}

std::vector<OwnSell> own_sells(const Json& orders, const PlacedProtection& placed, const std::string& symbol,
                               bool is_isolated) {
    std::vector<OwnSell> sells;
    if (!orders.is_array() || placed.symbol != symbol || placed.is_isolated != is_isolated) return sells;
    for (const Json& o : orders) {
        try {
            if (!o.is_object() || o.value("side", "") != "SELL") continue;
            if (!has_id(placed.ids, member_of(o, "orderId")) &&
                !(placed.unsure && sent_unanswered(o, *placed.unsure, placed.unsure_sent_ms)))
                continue;
            const double qty = decimal_member(o, "origQty");
            const double sold = decimal_member(o, "executedQty");
            if (qty > 0 && sold >= 0 && sold <= qty) sells.push_back(own_sell_of(o));
        } catch (const std::exception&) {
        }
    }
    return sells;
}

std::string too_small_line(double qty) { return "quantity " + fixed_text(qty, 8) + " too small for a market order"; }

Json send_close(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated, bool auto_repay, bool is_long,
                double qty) {
    return is_long ? cli.close_long_sell(symbol, qty, is_isolated, auto_repay)
                   : cli.close_short_buy(symbol, qty, is_isolated, auto_repay);
}

std::string close_failure_line(const std::exception& e) {
    if (const auto* c = dynamic_cast<const CancelFailed*>(&e)) return cancel_failed_line(*c);
    return outcome_unknown(e) ? unknown_close_line(e) : "❌ Close FAIL: " + std::string(e.what());
}

}  // namespace engine_detail

using namespace engine_detail;

DebtPosition TraderEngine::_read_after_cancel(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated) {
    const auto [base, quote] = _parse_symbol_parts(symbol);
    const DebtPosition now = _position_by_debt(cli, symbol, is_isolated, base, quote);
    // Its orders are off the book now: the exchange tells, order by order, what they sold.
    if (own_long(_last_entry, symbol, is_isolated))
        follow_own_long(cli, _last_entry, symbol, is_isolated, Json::array(), now.free_base, _clock.now(), _log);
    return now;
}

void TraderEngine::_close_unsure(const UnsureClose& close) {
    _unsure_close = close;
    _guard_next = std::max(_guard_next, close.until);
}

void TraderEngine::_close_at_market(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated,
                                    bool auto_repay, bool is_long, const DebtPosition& dp, const LotRules& rules,
                                    double price, MarketClose& close,
                                    const std::function<double(const DebtPosition& left)>& rest) {
    close.left = dp;
    // Judged before anything is cancelled: a close that cannot go out must not take the
    // protection with it.
    const std::optional<double> own = is_long ? own_coins(_last_entry, symbol, is_isolated, dp) : std::nullopt;
    const double judged = is_long ? close_long_qty(dp, rules, own) : close_short_qty(dp, rules, price);
    if (!(rest ? tradable(judged, price, rules) : left_to_close(is_long, dp, rules, price, own, true) > 0))
        throw std::runtime_error(too_small_line(judged));
    // Standing orders hold the coins the close needs, and one left beside the close would trade
    // against a closed position (a short's buy would open a long nobody asked for).
    cancel_all_orders(cli, symbol, is_isolated);
    close.cancelled = true;
    std::optional<double> left_own;
    try {
        close.left = _read_after_cancel(cli, symbol, is_isolated);
        left_own = is_long ? own_coins(_last_entry, symbol, is_isolated, close.left) : std::nullopt;
        if (rest) {
            const double most = std::min(close_long_qty(close.left, rules, left_own), to_lot(rest(close.left), rules.step, true));
            close.qty = tradable(most, price, rules) ? most : 0.0;
        } else {
            close.qty = left_to_close(is_long, close.left, rules, price, left_own, false);
        }
    } catch (const std::exception& e) {
        // Nothing went out: no word of an order's outcome.
        throw std::runtime_error("read position fail " + std::string(e.what()));
    }
    if (!(close.qty > 0)) return;
    close.sent_at = _clock.now();
    close.sent_ms = cli._ts();
    try {
        send_close(cli, symbol, is_isolated, auto_repay, is_long, close.qty);
    } catch (const std::exception& e) {
        if (outcome_unknown(e))
            _close_unsure(UnsureClose{symbol, is_isolated, close.qty, close.left.free_base, close.sent_ms,
                                      close.sent_at + SIGNED_TIMEOUT_S});
        throw;
    }
    // What it sells of a long that owes nothing is no longer its coins.
    if (left_own) own_long_sold(_last_entry, symbol, is_isolated, close.qty);
}

}  // namespace velmora
