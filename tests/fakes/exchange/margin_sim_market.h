#pragma once
// The pair the simulated accounts trade (internal to the fake): exact amounts, the pair's rules,
// the last price, and the exchange's counters, which number orders, lists and trades across
// every account. Not thread-safe by itself: MarginSim::Impl holds the lock around every call.
#include "tests/fakes/exchange/margin_sim.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::testing::sim {

// Amounts in units of 1e-8, the exchange's own precision.
using Units = std::int64_t;
inline constexpr Units ONE = 100'000'000;

enum class Parse { ok, illegal, too_precise };
// Plain decimal text ("0.00001000", "60000", "1."); no sign, no exponent, at most 8 decimals
// that are not zero.
Parse parse_units(std::string_view text, Units& out);
std::string units_text(Units u);  // eight decimals
Units units_of(double v);
double value_of(Units u);
// a x b, both in units, rounded up or down to a unit.
Units mul(Units a, Units b, bool round_up);
// a / b in units, rounded down; b above zero.
Units quotient(Units a, Units b);
// `rate` x `amount`, rounded up to a unit.
Units share_up(Units amount, double rate);

class Market {
public:
    explicit Market(const MarginSim::Options& opt);

    const MarginSim::Options& opt() const { return _opt; }
    Units step() const { return _step; }
    Units min_qty() const { return _min_qty; }
    Units tick() const { return _tick; }
    Units min_notional() const { return _min_notional; }
    // Whether `qty` at `price` is worth less than the NOTIONAL filter's minimum.
    bool below_min_notional(Units qty, Units price) const;
    Units price() const { return _price; }
    void set_price(Units price) { _price = price; }

    // The fee on an amount received, rounded up to a unit.
    Units fee(Units received) const;
    // The interest charged at once on an amount lent.
    Units borrow_interest(Units amount) const;

    long long next_order_id() { return ++_last_order_id; }
    long long next_list_id() { return ++_last_list_id; }
    long long next_trade_id() { return ++_last_trade_id; }

private:
    const MarginSim::Options _opt;
    Units _step = 0;
    Units _min_qty = 0;
    Units _tick = 0;
    Units _price = 0;
    Units _min_notional = 0;  // 0: no NOTIONAL filter
    std::int64_t _fee_rate = 0;  // rates in parts per 1e18
    std::int64_t _borrow_interest_rate = 0;
    long long _last_order_id = 1000;
    long long _last_list_id = 0;
    long long _last_trade_id = 5000;
};

}  // namespace velmora::testing::sim
