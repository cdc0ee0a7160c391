#pragma once
// What the engine knows of a long it bought without borrowing (internal to the engine; the
// trade, the monitor and the guard all ask here). Such a long owes nothing, so the account's
// debt cannot say whether it is open: it is the coins it bought, on the pair and account it
// bought them on, and the orders placed to protect them witness what became of them. Coins the
// user holds, sells or buys apart never open or close it.
#include "core/log.h"
#include "engine/trader_engine.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::engine_detail {

// The long that owes nothing of `entry`, when it was bought on this pair and account.
UnborrowedLong* own_long(LastEntry& entry, const std::string& symbol, bool is_isolated);
const UnborrowedLong* own_long(const LastEntry& entry, const std::string& symbol, bool is_isolated);

// Brings it up to date with the pair's orders as the exchange lists them now: what its orders
// that left the book sold (the exchange says, order by order) comes off its coins, and an order
// sent for it without an answer is taken for its own once listed as it was sent. An answer on its
// orders that does not read, or none at all, throws for a few runs with nothing changed; past
// that, what reads is taken as it reads, and `log` says so once. An order the exchange will never
// tell of counts as having sold nothing. After a break in following it, it counts only while one
// of its orders still stands; else it is forgotten, which is no close: `log` says so, and true is
// returned.
// `held_base` is the base the account holds now (free and locked): what it lost witnesses what an
// order the exchange does not tell of sold.
bool follow_own_long(BinanceMarginClient& cli, LastEntry& entry, const std::string& symbol, bool is_isolated,
                     const Json& listing, double held_base, double now, const LogCallback& log);
// A position opened on another pair or account takes the record's place: says that the long is no
// longer followed; its orders stand as they are.
void leave_own_long(const LastEntry& entry, const std::string& symbol, bool is_isolated, const LogCallback& log);
// The engine stopped following it (disarmed, site offline, another pair or account).
void unwatch_own_long(LastEntry& entry);
// Orders just sent to protect it, at `sent_ms` (the exchange's time), and what became of them;
// one sent without an answer may still be placed until `unsure_until`.
void note_own_orders(LastEntry& entry, const ProtectiveAttempt& sent, bool is_isolated, const ProtectOutcome& outcome,
                     double unsure_until, std::int64_t sent_ms);
// Its orders standing as the exchange last told of them (listed, or asked one by one).
Json own_orders(const UnborrowedLong& own);
// A sell of `qty` of its coins went out: they are no longer its own.
void own_long_sold(LastEntry& entry, const std::string& symbol, bool is_isolated, double qty);
// A close of `qty` of its coins went out at `sent_ms` (the exchange's time) without a readable
// answer, the account holding `held_base` before it; the exchange may carry it out until `until`.
// Its coins stay the long's until the pair's order history, or the account's base once that time
// passed, tells what it sold: `settle_own_closing` asks (the account as read now, if it was), and
// so does every follow.
void own_long_closing(LastEntry& entry, const std::string& symbol, bool is_isolated, double qty, double held_base,
                      std::int64_t sent_ms, double until);
void settle_own_closing(BinanceMarginClient& cli, LastEntry& entry, const std::string& symbol, bool is_isolated,
                        const std::optional<double>& held_base, double now);
// What the pair's order history says a market sell of `qty`, sent at `sent_ms` (the exchange's
// time) without a readable answer, sold: nothing to say when a record of it does not read; not yet
// known (an empty inner value) while it may still fill; else what it sold, 0 once `over` (its
// time-out passed) with no record of it: it was never placed.
std::optional<std::optional<double>> close_in_history(const Json& history, double qty, std::int64_t sent_ms, bool over);
// Whether an order the exchange lists is one of `sent`, protection sent at `sent_ms` (the
// exchange's time) without a readable answer: its side, quantity, type and prices as sent, placed
// while the request could still be carried out.
bool sent_unanswered(const Json& order, const ProtectiveAttempt& sent, std::int64_t sent_ms);
// Whether such a close is still to be settled: its coins may yet be sold by it.
bool closing_pending(const LastEntry& entry, const std::string& symbol, bool is_isolated);

// What a sell may take as the long's on this pair and account, the one rule of every path that
// sells it (a reversal, a close past its stop, the rest of a partly filled take-profit): for a
// long that owes nothing, its coins the account still holds while it is followed, none while it
// is not, whatever quote the account owes later. Nothing to say (the base held is the debt's long)
// where no such long is recorded here.
std::optional<double> own_coins(const LastEntry& entry, const std::string& symbol, bool is_isolated,
                                const DebtPosition& dp);
// Whether it is open: followed, and its coins would still make a sell the exchange takes.
bool holds_unborrowed_long(const LastEntry& entry, const std::string& symbol, bool is_isolated,
                           const DebtPosition& dp, double price);
// The position as the engine acts on it: the debt's, or "long" for such a long.
std::string held_position(const LastEntry& entry, const std::string& symbol, bool is_isolated,
                          const DebtPosition& dp, double price);

}  // namespace velmora::engine_detail
