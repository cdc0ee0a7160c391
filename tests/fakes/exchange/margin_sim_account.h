#pragma once
// The simulated account behind MarginSim (internal to the fake): exact amounts, balances, debts,
// standing orders with their locks, fills. Not thread-safe by itself: MarginSim::Impl holds the
// lock around every call.
#include "tests/fakes/exchange/margin_sim.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

struct Balance {
    Units free = 0;
    Units locked = 0;
    Units borrowed = 0;
    Units interest = 0;
};

struct Leg {
    long long id = 0;
    std::string type;
    Units price = 0;  // limit price, 0 for a market-triggered stop
    Units stop = 0;   // 0 for a limit
    std::string client_id;
    bool triggered = false;  // a stop-limit the price set off stands on as a limit order

    // The price it trades at: its limit, else its stop.
    Units trade_price() const { return price > 0 ? price : stop; }
};

// A lone order or an OCO list: one lock for all of its legs; when one leg fills or is
// cancelled, every leg goes. When a leg fills in part or its stop triggers, the other legs
// expire and the list stands on as that one order.
struct Entry {
    long long list_id = -1;
    std::string list_client_id;
    std::vector<Leg> legs;
    std::string side;
    std::string side_effect;
    Units qty = 0;       // as ordered
    Units executed = 0;  // filled so far
    Units executed_quote = 0;
    bool isolated = false;
    std::int64_t time_ms = 0;
    std::int64_t update_ms = 0;
    std::string lock_asset;
    Units lock = 0;  // of what is left to fill
    std::string borrowed_asset;  // borrowed when placed (MARGIN_BUY), repaid when cancelled
    Units borrowed = 0;
};

struct FillResult {
    Units qty = 0;
    Units price = 0;
    Units quote = 0;  // qty x price
    Units commission = 0;
    std::string commission_asset;
    long long trade_id = 0;
};

// Refusal of an order: the exchange's status, code and message.
struct Refusal {
    int status = 400;
    int code = 0;
    std::string msg;
};

class Account {
public:
    explicit Account(const MarginSim::Options& opt);

    const MarginSim::Options& opt() const { return _opt; }
    Units step() const { return _step; }
    Units min_qty() const { return _min_qty; }
    Units tick() const { return _tick; }
    Units price() const { return _price; }
    Units min_notional() const { return _min_notional; }
    // Whether `qty` at `price` is worth less than the NOTIONAL filter's minimum.
    bool below_min_notional(Units qty, Units price) const;

    Balance& balance(const std::string& asset) { return _balances[asset]; }
    const std::map<std::string, Balance>& balances() const { return _balances; }
    Units& max_borrowable(const std::string& asset) { return _max_borrow[asset]; }

    // Makes `need` of `asset` free, borrowing the shortfall when the side effect borrows.
    // Returns the amount borrowed, or a refusal.
    std::optional<Refusal> make_free(const std::string& asset, Units need, const std::string& side_effect,
                                     Units& borrowed);
    void borrow(const std::string& asset, Units amount);
    Units repay(const std::string& asset, Units most);  // interest first; returns what was paid
    // Every debt's interest grows by `rate` x its principal, rounded up to a unit.
    void accrue_interest(double rate);

    // Fills `qty` at `price` from free balances (a market order, a marketable limit).
    FillResult fill_now(long long order_id, const std::string& side, const std::string& type, Units qty, Units price,
                        const std::string& side_effect);

    long long next_order_id() { return ++_last_order_id; }
    long long next_list_id() { return ++_last_list_id; }
    // What an order locks for `qty`: a SELL its coins, a BUY the quote at the dearest of its
    // legs' prices.
    Units lock_for(const Entry& e, Units qty) const;
    void stand(Entry e);
    std::vector<Entry>& entries() { return _entries; }
    Entry* entry_of(long long order_id);
    void cancel(long long order_id);  // releases the lock; the entry must stand
    // Moves the price and fills what it triggers.
    void move_price(Units price);
    // Fills `qty` of the standing order `order_id` at its price; throws std::logic_error unless
    // the order stands and `qty` is whole lot steps below what is left of it.
    void fill_partly(long long order_id, Units qty, std::int64_t now_ms);

    std::vector<SimFill> fills;

private:
    FillResult settle(long long order_id, const std::string& side, const std::string& type, Units qty, Units price,
                      const std::string& side_effect, Units spent_from_quote_lock);
    Units fee(Units received) const;
    // The other legs of the list expire; the lock becomes that of the leg kept.
    void keep_only(Entry& e, long long leg_id);
    // Moves locked coins of the entry's lock asset back to free.
    void release(Entry& e, Units amount);

    const MarginSim::Options _opt;
    Units _step = 0;
    Units _min_qty = 0;
    Units _tick = 0;
    Units _price = 0;
    Units _min_notional = 0;  // 0: no NOTIONAL filter
    std::int64_t _fee_rate = 0;  // rates in parts per 1e18
    std::int64_t _borrow_interest_rate = 0;
    std::map<std::string, Balance> _balances;
    std::map<std::string, Units> _max_borrow;
    std::vector<Entry> _entries;  // oldest first
    long long _last_order_id = 1000;
    long long _last_list_id = 0;
    long long _last_trade_id = 5000;
};

}  // namespace velmora::testing::sim
