#pragma once
// One pair's margin account on the fake exchange, as strict as the real exchange where money is
// at stake: order quantities must be whole lot steps and at least the minimum, prices whole
// ticks, an order worth at least the minimum notional; an order needs the coins it may sell or
// the quote it may spend free (standing orders lock them, an OCO once for both legs); automatic
// borrowing and repaying move the debts; the fee is taken from the asset received on every fill.
// The pair's isolated account and the cross account stand apart, each with its own balances,
// debts, standing orders and fills; a call reaches the one it names, as on the exchange. Both
// trade at one price, and order, list and trade ids are unique across them. An order that left
// the book is remembered as it left (filled, cancelled, expired), so the query of one order
// answers for it as the exchange does. Amounts are kept exactly, in units of 1e-8, as the
// exchange does.
//
// The constructor installs the account's route handlers on the exchange; the account's state is
// shared with them, so the sim may go before the exchange. Any thread may call it.
#include "tests/fakes/exchange/fake_exchange.h"

#include <memory>
#include <string>
#include <vector>

namespace velmora::testing {

enum class SimAccount { isolated, cross };

// One asset of the account. Amounts set are taken to 8 decimals.
struct SimAsset {
    double free = 0.0;
    double locked = 0.0;
    double borrowed = 0.0;
    double interest = 0.0;
};

// An order standing on the account.
struct SimOrder {
    long long order_id = 0;
    long long order_list_id = -1;  // an OCO's two legs share it
    std::string side;              // "BUY" / "SELL"
    std::string type;              // "LIMIT", "LIMIT_MAKER", "STOP_LOSS_LIMIT", ...
    double qty = 0.0;
    double price = 0.0;       // the limit price; 0 for a market-triggered stop
    double stop_price = 0.0;  // 0 for limit orders
    std::string side_effect;
    double executed_qty = 0.0;  // filled so far
    bool working = false;       // a limit, or a stop the price set off
};

// One fill, market or standing, in the order they happened.
struct SimFill {
    long long order_id = 0;
    std::string side;
    std::string type;
    double qty = 0.0;
    double price = 0.0;
    double commission = 0.0;
    std::string commission_asset;
};

class MarginSim {
public:
    struct Options {
        std::string symbol = "BTCUSDC";
        std::string base = "BTC";
        std::string quote = "USDC";
        std::string step_size = "0.00001000";
        std::string min_qty = "0.00001000";
        std::string tick_size = "0.01000000";
        double fee_rate = 0.001;  // of the asset received, rounded up to 8 decimals
        double price = 60000.0;
        // Share of a borrowed amount charged as interest at once (the exchange charges the
        // first hour when it lends); 0 leaves interest to add_interest.
        double borrow_interest_rate = 0.0;
        // Cancelling all open orders when none stands: the exchange's -2011 "Unknown order sent.",
        // else an empty list.
        bool cancel_all_none_fails = true;
        // The NOTIONAL filter's minNotional (applyMinToMarket true); "0" or "" leaves the filter out.
        std::string min_notional = "5.00000000";
    };

    explicit MarginSim(FakeExchange& exchange);
    MarginSim(FakeExchange& exchange, Options options);
    ~MarginSim();
    MarginSim(const MarginSim&) = delete;
    MarginSim& operator=(const MarginSim&) = delete;

    const Options& options() const { return _opt; }

    void set_asset(const std::string& name, const SimAsset& a, SimAccount account = SimAccount::isolated);
    // All zero when never set.
    SimAsset asset(const std::string& name, SimAccount account = SimAccount::isolated) const;
    // What maxBorrowable answers; borrowing uses it up, repaying principal gives it back.
    void set_max_borrowable(const std::string& asset, double amount, SimAccount account = SimAccount::isolated);
    double max_borrowable(const std::string& asset, SimAccount account = SimAccount::isolated) const;
    void add_interest(const std::string& asset, double amount, SimAccount account = SimAccount::isolated);
    // Interest accrues on every debt of both accounts: each asset's interest grows by `rate` x its
    // borrowed amount, rounded up to 1e-8 (one hour at an hourly rate of `rate`).
    void accrue_interest(double rate);

    // The last price; standing orders of both accounts the move reaches fill, each account's
    // oldest first (the isolated account's before the cross account's): a limit at its limit
    // price, a market-triggered stop at its stop price. A stop-limit whose stop the move crosses
    // triggers and stands on as a limit order (the rest of its OCO expires): it fills at its
    // limit price, now or at a later move, while the price is at its limit or better.
    void set_price(double price);
    double price() const;
    // The next request of the route first moves the price (filling what the move triggers, as
    // set_price does), then is acted on: a market order fills at the new price, a stop is checked
    // against it. Several calls queue, one per request.
    void move_price_on_next(const std::string& method, const std::string& path, double price);
    // The exchange fills `qty` (whole lot steps, less than the order's remaining quantity) of the
    // standing order `order_id`, of either account, at its limit price. As on the exchange, when
    // that order is one leg of an OCO, the other leg expires at once; the partly filled order
    // stands on for the rest, listed with status "PARTIALLY_FILLED", its "executedQty" and
    // "cummulativeQuoteQty"; the lock shrinks by what filled; the fill's side effect applies
    // (AUTO_REPAY repays from what the fill received, interest first); the fee is taken as for
    // any fill. Throws std::logic_error for an unknown order or a qty that is not below the
    // remaining one.
    void fill_partly(long long order_id, double qty);

    std::vector<SimOrder> open_orders(SimAccount account = SimAccount::isolated) const;
    std::vector<SimFill> fills(SimAccount account = SimAccount::isolated) const;

    // Faults for the next request of a route.
    // Answered with this reply (and these headers), without acting on the request.
    void refuse_next(const std::string& method, const std::string& path, int status, std::string body,
                     ReplyHeaders headers = {});
    // Acted on, then answered after `delay_ms` (e.g. after the client's time-out).
    void answer_late(const std::string& method, const std::string& path, int delay_ms);
    // Acted on, then the client's connection is reset before any byte of the reply reaches it
    // (the exchange needs FakeExchange::Options::via_proxy).
    void cut_after_acting(const std::string& method, const std::string& path);
    // Acted on as usual, then answered with `status` and `body` instead of its real reply (the
    // exchange's 500/503 "unknown execution status", or a 200 whose body is no JSON). Several
    // calls queue.
    void answer_after_acting(const std::string& method, const std::string& path, int status, std::string body);
    // Answered at once with `status` and `body` without acting; the request is carried out as
    // it stands `delay_s` later by the exchange's clock, when the sim handles its next request
    // at or after that moment (an order the exchange fills after its gateway gave up on it).
    void act_later(const std::string& method, const std::string& path, int status, std::string body, double delay_s);
    // Once the next request of the trigger route has been handled (acted on, or held back by
    // act_later), the next request of
    // (method, path) is answered with `status` and `body` without acting.
    void refuse_after(const std::string& trigger_method, const std::string& trigger_path, const std::string& method,
                      const std::string& path, int status, std::string body);

    struct Impl;

private:
    FakeExchange& _exchange;
    const Options _opt;
    std::shared_ptr<Impl> _impl;
};

}  // namespace velmora::testing
