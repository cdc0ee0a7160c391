#pragma once
// How a position is protected: which protective orders stand, how much they cover and at
// what prices (internal to the engine; shared by the trade and the guard).
#include "core/decimal.h"
#include "core/json_util.h"
#include "engine/trader_engine.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::engine_detail {

// The exchange takes its fee from the coins an order receives; 0.1 % is the most it takes.
inline constexpr double FEE_RATE = 0.001;
// Lets the exchange settle a closing order's repay before the account is read again.
inline constexpr double CLOSE_SETTLE_S = 0.6;

// Protective orders standing on the side that closes the position.
struct StandingProtection {
    bool have_sl = false;
    bool have_tp = false;
    std::vector<Json> tp_ids;  // "orderId" of each take-profit, for replacing them
    double sl_stop = 0.0;      // the stop price that triggers first; 0 when none is listed
};
StandingProtection standing_protection(const Json& orders, const std::string& closing_side);

struct ProtectivePrices {
    double sl = 0.0;  // 0: no stop-loss
    double tp = 0.0;  // 0: no take-profit
};
// entry x (1 -/+ distance) worked out in decimal; a long's sells round down to the tick, a
// short's buys up, so neither order sits beyond the distance the user asked for. No stop-loss
// where the fraction prices none.
ProtectivePrices protective_prices(bool is_long, double entry, double sl_pct, double tp_pct, double tick);

// Prices as the log lines show them.
std::string price_text(double price);

// Base to buy so that `debt` is gone once the fee has been taken from the coins bought.
double cover_debt(double debt);
// The base a protective order trades, before the lot step: a long's sell never asks for more
// than the account holds; a short's buy is what its debt needs as the account reads now,
// whatever an older entry says, so a position that shrank is never bought into a long.
double protective_qty(bool is_long, double wanted, const DebtPosition& held);
// Whole lot steps, down for a sell and up for a buy; unchanged without a step.
double to_lot(double qty, double step, bool is_sell);

LotRules lot_rules(const ExchangeFilters& filters);
// Whether the exchange takes an order of `qty` at `price`; without a price only the quantity
// is judged.
bool tradable(double qty, double price, const LotRules& rules);
// A long is closed with a hair less than the base held, so the exchange's rounding never asks
// for more than the account has: floored to the lot. A long that owes nothing sells only its own
// coins (`own`), as its stop-loss would.
double close_long_qty(const DebtPosition& dp, const LotRules& rules, const std::optional<double>& own = {});
// A short is bought back with a hair more than its debt and the fee on top, rounded up to the
// lot and raised to the smallest order the exchange takes, so even a debt of interest alone
// can be covered.
double close_short_qty(const DebtPosition& dp, const LotRules& rules, double price);
// A short whose protective buy (its debt after the fee, less the base already held) is too
// small for the exchange to take: nothing can protect it, and it is no position to hold on to.
bool is_dust_short(const DebtPosition& dp, const LotRules& rules, double price);
// One of the pair's orders may still stand after a cancel: its text says which, or why that
// is not known.
class CancelFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// Cancels the pair's orders and makes sure none stands; throws CancelFailed otherwise.
void cancel_all_orders(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated);
std::string cancel_failed_line(const CancelFailed& e);

// The request may have been carried out: no reply came, the exchange could not say (5xx), or
// its reply did not read.
bool outcome_unknown(const std::exception& e);
// A refusal that would come back unchanged for the same order, so the order cannot stand: a
// filter, the balance, the prices, a malformed request (400 with -1013, -2010, -1100..-1199), or
// an error of our own before anything went out. Everything else passes: a rate limit or ban (429,
// 418, -1003, -1015), a clock out of step (-1021), a 5xx, no reply, any other code.
bool refused_for_good(const std::exception& e);
// A refusal for want of balance (-2010) holds the same orders back this long only: the exchange
// may not have booked the coins of a fill or a cancel yet, or the user frees them later.
inline constexpr double BALANCE_REFUSAL_S = 60.0;
// What of the refusals `last` met still holds `attempt` back at `now`, with the price read
// `price` (0: none). Nothing once the orders changed. Each order's refusal on its own: for want
// of balance until BALANCE_REFUSAL_S after it; for the price (-2010 "would trigger immediately",
// "relationship of the prices", "would immediately match and take", -1013 PRICE_FILTER or
// PERCENT_PRICE) until the price reads other than it did then and the order can stand there (a
// long's stop below it and its take-profit above, a short's the other way round, within the
// pair's price filters); any other until the orders change.
RefusedOrders still_refused(const GuardRefusal& last, const ProtectiveAttempt& attempt, double now, double price,
                            const ExchangeFilters& filters = Json::object());
// Whether a price of an order on `side` passes the pair's price filters with the market at
// `market`: PRICE_FILTER's range, and the band around the market of PERCENT_PRICE and
// PERCENT_PRICE_BY_SIDE (the exchange measures it from a few minutes' average price; the last
// price stands in). A filter that does not read rules nothing out.
bool within_price_filters(const ExchangeFilters& filters, const std::string& side, double order_price, double market);
// Every order that applies to these prices (the OCO needs both, each alone its own) is refused.
bool all_refused(const RefusedOrders& refused, double sl_price, double tp_price);
// When the guard may run next after a protection attempt: not before the wait the exchange named,
// at most MAX_NAMED_WAIT_S of it, since before then it would only meet the same answer.
double next_guard_run(double guard_next, double now, const NamedWait& wait);
// The line saying that the guard waits until `until` (epoch seconds, shown in local time) and why.
std::string guard_wait_line(double until, const NamedWait& wait);
// The line for a closing order whose outcome is unknown; the account is read again after it.
std::string unknown_close_line(const std::exception& e);

// What a market close of a position must trade as `dp` reads (`own`: the coins of a long that
// owes nothing, the only ones it sells): 0 when nothing of it is left that an order can close. A
// short whose debt is too small to protect is left unless `dust_too`.
double left_to_close(bool is_long, const DebtPosition& dp, const LotRules& rules, double price,
                     const std::optional<double>& own, bool dust_too);
std::string too_small_line(double qty);
// What an order (or an OCO list's orders) sold, as a record or a cancel's answer tells; none when
// it does not read.
std::optional<double> reported_fill(const Json& answer);
// Whether `reported` reads as a fill of that sell: no less than it had sold when listed, no more
// than it was placed with.
bool fill_of(const std::optional<double>& reported, const OwnSell& as_listed);
// What an own sell sold by now: `reported` when it reads as a fill of that order (no less than it
// had sold when listed, no more than it was placed with), else what it had sold when listed plus
// `witness` (what the account's base fell by meanwhile), within the same bounds.
double sold_between(const std::optional<double>& reported, const OwnSell& as_listed, double witness);
// An order's record as an own sell: what it was placed to sell, and had sold when listed.
OwnSell own_sell_of(const Json& order);
// The position's own sells among the pair's listed orders: placed by the engine for it, by id, or
// sent without an answer and listed as they were sent.
std::vector<OwnSell> own_sells(const Json& orders, const PlacedProtection& placed, const std::string& symbol,
                               bool is_isolated);
// The market order that closes `qty` of a position, with the repay side effect.
Json send_close(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated, bool auto_repay, bool is_long,
                double qty);
// The line for a market close that did not go out, or may have.
std::string close_failure_line(const std::exception& e);

}  // namespace velmora::engine_detail
