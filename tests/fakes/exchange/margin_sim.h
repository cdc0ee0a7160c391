#pragma once
// One pair's margin account on the fake exchange, as strict as the real exchange where money is
// at stake: order quantities must be whole lot steps and at least the minimum, prices whole
// ticks; an order needs the coins it may sell or the quote it may spend free (standing orders
// lock them, an OCO once for both legs); automatic borrowing and repaying move the debts; the fee
// is taken from the asset received on every fill. The same balances answer the isolated and the
// cross account calls. Amounts are kept exactly, in units of 1e-8, as the exchange does.
//
// The constructor installs the account's route handlers on the exchange; the account's state is
// shared with them, so the sim may go before the exchange. Any thread may call it.
#include "tests/fakes/exchange/fake_exchange.h"

#include <memory>
#include <string>
#include <vector>

namespace velmora::testing {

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
    };

    explicit MarginSim(FakeExchange& exchange);
    MarginSim(FakeExchange& exchange, Options options);
    ~MarginSim();
    MarginSim(const MarginSim&) = delete;
    MarginSim& operator=(const MarginSim&) = delete;

    const Options& options() const { return _opt; }

    void set_asset(const std::string& name, const SimAsset& a);
    SimAsset asset(const std::string& name) const;  // all zero when never set
    // What maxBorrowable answers; borrowing uses it up, repaying principal gives it back.
    void set_max_borrowable(const std::string& asset, double amount);
    double max_borrowable(const std::string& asset) const;
    void add_interest(const std::string& asset, double amount);

    // The last price; standing orders whose trigger the move crosses fill, the oldest first: a
    // limit or stop-limit at its limit price, a market-triggered stop at its stop price.
    void set_price(double price);
    double price() const;

    std::vector<SimOrder> open_orders() const;
    std::vector<SimFill> fills() const;

    // Faults for the next request of a route.
    // Answered with this reply, without acting on the request.
    void refuse_next(const std::string& method, const std::string& path, int status, std::string body);
    // Acted on, then answered after `delay_ms` (e.g. after the client's time-out).
    void answer_late(const std::string& method, const std::string& path, int delay_ms);
    // Acted on, then the client's connection is reset before any byte of the reply reaches it
    // (the exchange needs FakeExchange::Options::via_proxy).
    void cut_after_acting(const std::string& method, const std::string& path);

    struct Impl;

private:
    FakeExchange& _exchange;
    const Options _opt;
    std::shared_ptr<Impl> _impl;
};

}  // namespace velmora::testing
