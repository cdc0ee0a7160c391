#pragma once
// One simulated account behind MarginSim (internal to the fake): balances, debts, standing
// orders with their locks, fills; it trades on the market it is given. Not thread-safe by
// itself: MarginSim::Impl holds the lock around every call.
#include "tests/fakes/exchange/margin_sim_market.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing::sim {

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

// An order that left the book, as the exchange remembers it.
struct Closed {
    Entry entry;  // as it left: what it executed, when
    Leg leg;
    std::string status;  // "FILLED", "CANCELED" or "EXPIRED"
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
    explicit Account(Market& market);

    const Market& market() const { return _m; }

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

    // Fills the whole of the lone order `e` at `price` from free balances (a market order, a
    // marketable limit): it leaves the book as it comes, at its time_ms.
    FillResult fill_now(Entry e, Units price);

    // What an order locks for `qty`: a SELL its coins, a BUY the quote at the dearest of its
    // legs' prices.
    Units lock_for(const Entry& e, Units qty) const;
    void stand(Entry e);
    std::vector<Entry>& entries() { return _entries; }
    Entry* entry_of(long long order_id);
    void cancel(long long order_id, std::int64_t now_ms);  // releases the lock; the entry must stand
    // Fills what the market's last price triggers.
    void price_moved(std::int64_t now_ms);
    // Fills `qty` of the standing order `order_id` at its price; throws std::logic_error unless
    // the order stands and `qty` is whole lot steps below what is left of it.
    void fill_partly(long long order_id, Units qty, std::int64_t now_ms);

    // Orders that left the book, oldest first.
    const std::vector<Closed>& closed() const { return _closed; }

    std::vector<SimFill> fills;

private:
    FillResult settle(long long order_id, const std::string& side, const std::string& type, Units qty, Units price,
                      const std::string& side_effect, Units spent_from_quote_lock);
    // The other legs of the list expire; the lock becomes that of the leg kept.
    void keep_only(Entry& e, long long leg_id, std::int64_t now_ms);
    // The leg leaves the book with `status`; an expired leg executed nothing (its list's other
    // leg did, if any).
    void retire(Entry e, const Leg& l, const char* status, std::int64_t now_ms);
    // Moves locked coins of the entry's lock asset back to free.
    void release(Entry& e, Units amount);

    Market& _m;
    std::map<std::string, Balance> _balances;
    std::map<std::string, Units> _max_borrow;
    std::vector<Entry> _entries;  // oldest first
    std::vector<Closed> _closed;
};

}  // namespace velmora::testing::sim
