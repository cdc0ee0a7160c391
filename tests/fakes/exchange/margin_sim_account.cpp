/*
 * Simulates one margin account's balances, debts and orders on the shared Market. An order either
 * settles at once from free balances through fill_now, or goes through stand, which moves its lock
 * from free to locked and keeps it in the book. Standing orders are later settled out of their
 * locks by price_moved and fill_partly. settle is where a trade changes balances: it records a
 * SimFill and, under an auto-repay side effect, pays debt from what was received. Every order that
 * leaves the book passes through retire, which appends a Closed record; make_free and borrow raise
 * debt, while repay and cancel lower it.
 */
#include "tests/fakes/exchange/margin_sim_account.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace velmora::testing::sim {

namespace {

// True for the side effects that pay debt out of what a fill brings in; settle calls repay when it
// holds.
bool repays(const std::string& side_effect) {
    return side_effect == "AUTO_REPAY" || side_effect == "AUTO_BORROW_REPAY";
}

// True for the side effects allowed to borrow a shortfall; without one, make_free refuses whenever
// free is short.
bool borrows(const std::string& side_effect) {
    return side_effect == "MARGIN_BUY" || side_effect == "AUTO_BORROW_REPAY";
}

// Whether the last price `p` sets off a stop of this type and side.
bool stop_hit(const std::string& type, const std::string& side, Units stop, Units p) {
    // A prefix match, so STOP_LOSS and STOP_LOSS_LIMIT both count as loss stops; every other type
    // counts as a profit stop.
    const bool loss = type.rfind("STOP_LOSS", 0) == 0;
    const bool sell = side == "SELL";
    // A SELL loss stop or a BUY profit stop fires when the price falls to the stop, and the other
    // two fire when it rises to it. E.g. SELL STOP_LOSS at 100 with price 99: loss == sell, so 99
    // <= 100 hits.
    return loss == sell ? p <= stop : p >= stop;
}

// Whether the last price `p` fills the leg: a market stop once it triggers, a limit (a triggered
// stop-limit is one) while the price is at its limit or better.
bool fills_at(const Leg& l, const std::string& side, Units p) {
    // A market stop has no limit, so it fills as soon as its stop is hit, at trade_price(), which
    // is then its stop.
    if (l.stop > 0 && l.price == 0) return stop_hit(l.type, side, l.stop, p);
    // An untriggered stop-limit never fills, even past its limit; price_moved's first pass must
    // trigger it first.
    if (l.stop > 0 && !l.triggered) return false;
    return side == "SELL" ? p >= l.price : p <= l.price;
}

}  // namespace

Account::Account(Market& market) : _m(market) {
    _balances[market.opt().base];
    _balances[market.opt().quote];
}

// Sets `borrowed` to 0 first, so it reads 0 both on refusal and when free already covers `need`.
// E.g. free 3, need 5, headroom 4 under MARGIN_BUY: borrows 2 and sets borrowed to 2. With
// headroom 1, or a side effect that does not borrow, it refuses.
std::optional<Refusal> Account::make_free(const std::string& asset, Units need, const std::string& side_effect,
                                          Units& borrowed) {
    borrowed = 0;
    const Balance& b = balance(asset);
    if (b.free >= need) return std::nullopt;
    const Units shortfall = need - b.free;
    if (!borrows(side_effect) || shortfall > max_borrowable(asset))
        return Refusal{400, -2010, "Account has insufficient balance for requested action."};
    borrow(asset, shortfall);
    borrowed = shortfall;
    return std::nullopt;
}

// The loan lands in both free and borrowed, interest is charged on it at once, and headroom
// shrinks by the amount; headroom is not checked here, which make_free does before calling.
void Account::borrow(const std::string& asset, Units amount) {
    Balance& b = balance(asset);
    b.borrowed += amount;
    b.free += amount;
    b.interest += _m.borrow_interest(amount);
    max_borrowable(asset) -= amount;
}

Units Account::repay(const std::string& asset, Units most) {
    Balance& b = balance(asset);
    // E.g. most 10, free 8, interest 1, borrowed 5: pays 6, with 1 going to interest and 5 to
    // principal, leaving free at 2. Only principal restores headroom, so headroom rises by 5.
    const Units pay = std::min({most, b.free, b.interest + b.borrowed});
    // No debt or no free balance pays nothing and changes nothing.
    if (pay <= 0) return 0;
    const Units to_interest = std::min(pay, b.interest);
    const Units to_principal = pay - to_interest;
    b.interest -= to_interest;
    b.borrowed -= to_principal;
    b.free -= pay;
    max_borrowable(asset) += to_principal;
    return pay;
}

void Account::accrue_interest(double rate) {
    // A balance with nothing borrowed gets share_up(0, rate), which is 0.
    for (auto& [name, b] : _balances) b.interest += share_up(b.borrowed, rate);
}

// The entry never joins the book; settling with -1 draws on free balances, and the order is
// retired under its first leg at its own time_ms.
FillResult Account::fill_now(Entry e, Units price) {
    const Leg& l = e.legs.front();
    const FillResult f = settle(l.id, e.side, l.type, e.qty, price, e.side_effect, -1);
    e.executed = f.qty;
    e.executed_quote = f.quote;
    retire(e, l, "FILLED", e.time_ms);
    return f;
}

// `quote_lock` >= 0: a standing order's fill, whose coins come out of the lock (a BUY's unused
// quote goes back to free); -1: a fill from free balances.
FillResult Account::settle(long long order_id, const std::string& side, const std::string& type, Units qty, Units price,
                           const std::string& side_effect, Units quote_lock) {
    Balance& base = balance(_m.opt().base);
    Balance& quote = balance(_m.opt().quote);
    const bool standing = quote_lock >= 0;
    FillResult f;
    f.qty = qty;
    f.price = price;
    f.trade_id = _m.next_trade_id();
    std::string received_asset;
    Units received = 0;
    if (side == "BUY") {
        f.quote = mul(qty, price, true);
        if (standing) {
            quote.locked -= quote_lock;
            // A BUY's lock covers its quantity at the dearest leg price, rounded up, so the cost
            // at the trade price fits inside it. E.g. lock 105, cost 100: locked drops 105 and
            // free gains 5.
            quote.free += quote_lock - f.quote;
        } else {
            quote.free -= f.quote;
        }
        // A BUY pays commission in base out of the coins it receives; a SELL pays it in quote out
        // of the proceeds.
        f.commission = _m.fee(qty);
        f.commission_asset = _m.opt().base;
        received_asset = _m.opt().base;
        received = qty - f.commission;
        base.free += received;
    } else {
        (standing ? base.locked : base.free) -= qty;
        // Quote is rounded up when the account pays it and down when it receives it.
        f.quote = mul(qty, price, false);
        f.commission = _m.fee(f.quote);
        f.commission_asset = _m.opt().quote;
        received_asset = _m.opt().quote;
        received = f.quote - f.commission;
        quote.free += received;
    }
    // Repayment is capped by what this fill brought in and, inside repay, by the free balance.
    if (repays(side_effect)) repay(received_asset, received);
    fills.push_back(
        SimFill{order_id, side, type, value_of(qty), value_of(price), value_of(f.commission), f.commission_asset});
    return f;
}

Units Account::lock_for(const Entry& e, Units qty) const {
    if (e.side != "BUY") return qty;
    Units dearest = 0;
    // E.g. a BUY OCO for 2 with legs at 110 and 100 locks 2 x 110 = 220, enough for whichever leg
    // fills.
    for (const Leg& l : e.legs) dearest = std::max(dearest, l.trade_price());
    return mul(qty, dearest, true);
}

// Moves whatever e.lock the caller set from free to locked before the entry joins the book.
void Account::stand(Entry e) {
    Balance& b = balance(e.lock_asset);
    b.free -= e.lock;
    b.locked += e.lock;
    _entries.push_back(std::move(e));
}

void Account::release(Entry& e, Units amount) {
    Balance& b = balance(e.lock_asset);
    b.locked -= amount;
    b.free += amount;
    e.lock -= amount;
}

// Sibling legs go to _closed as EXPIRED before they are erased. The lock then shrinks to what the
// kept leg needs for the remainder: in the OCO above, keeping the 100 leg releases 220 - 200 = 20.
void Account::keep_only(Entry& e, long long leg_id, std::int64_t now_ms) {
    for (const Leg& l : e.legs)
        if (l.id != leg_id) retire(e, l, "EXPIRED", now_ms);
    std::erase_if(e.legs, [&](const Leg& l) { return l.id != leg_id; });
    release(e, e.lock - lock_for(e, e.qty - e.executed));
    e.update_ms = now_ms;
}

// Takes the entry by value, so zeroing the executed amounts of an expired leg leaves the caller's
// entry untouched.
void Account::retire(Entry e, const Leg& l, const char* status, std::int64_t now_ms) {
    if (std::string_view(status) == "EXPIRED") {
        e.executed = 0;
        e.executed_quote = 0;
    }
    e.update_ms = now_ms;
    _closed.push_back(Closed{std::move(e), l, status});
}

// Matches any leg's id. The pointer aims into _entries, so any later erase or push_back there can
// invalidate it.
Entry* Account::entry_of(long long order_id) {
    for (auto& e : _entries)
        for (const auto& l : e.legs)
            if (l.id == order_id) return &e;
    return nullptr;
}

void Account::cancel(long long order_id, std::int64_t now_ms) {
    const auto it = std::find_if(_entries.begin(), _entries.end(), [&](const Entry& e) {
        return std::any_of(e.legs.begin(), e.legs.end(), [&](const Leg& l) { return l.id == order_id; });
    });
    // An unknown id is ignored.
    if (it == _entries.end()) return;
    // Copied before erase, because erase invalidates `it`.
    Entry e = *it;
    _entries.erase(it);
    release(e, e.lock);
    // Repays what was borrowed when the order was placed, limited by repay's caps.
    if (e.borrowed > 0) repay(e.borrowed_asset, e.borrowed);
    for (const Leg& l : e.legs) retire(e, l, "CANCELED", now_ms);
}

// The trigger pass runs before the fill pass, so a stop-limit set off by this price can fill at
// the same price if its limit allows.
void Account::price_moved(std::int64_t now_ms) {
    const Units price = _m.price();
    // A stop-limit the move sets off stands on as a limit order; the rest of its list expires.
    for (Entry& e : _entries) {
        const auto hit = std::find_if(e.legs.begin(), e.legs.end(), [&](const Leg& l) {
            return l.price > 0 && l.stop > 0 && !l.triggered && stop_hit(l.type, e.side, l.stop, price);
        });
        if (hit == e.legs.end()) continue;
        hit->triggered = true;
        keep_only(e, hit->id, now_ms);
    }
    // erase returns the next element, so the loop advances only when nothing fills.
    for (auto it = _entries.begin(); it != _entries.end();) {
        const auto leg = std::find_if(it->legs.begin(), it->legs.end(),
                                      [&](const Leg& l) { return fills_at(l, it->side, price); });
        if (leg == it->legs.end()) {
            ++it;
            continue;
        }
        const Leg filled = *leg;
        Entry e = *it;
        it = _entries.erase(it);
        // Fills all that is left at the leg's price. A BUY passes its whole lock, so quote it did
        // not use returns to free; a SELL passes 0, which still marks the order as standing, so
        // its coins come from locked.
        const FillResult f = settle(filled.id, e.side, filled.type, e.qty - e.executed, filled.trade_price(),
                                    e.side_effect, e.side == "BUY" ? e.lock : 0);
        e.executed += f.qty;
        e.executed_quote += f.quote;
        // Every leg leaves the book: the one that filled as FILLED, the others as EXPIRED with
        // zero executed.
        for (const Leg& l : e.legs) retire(e, l, l.id == filled.id ? "FILLED" : "EXPIRED", now_ms);
    }
}

void Account::fill_partly(long long order_id, Units qty, std::int64_t now_ms) {
    Entry* e = entry_of(order_id);
    if (!e) throw std::logic_error("no standing order " + std::to_string(order_id));
    const Units left = e->qty - e->executed;
    // E.g. 5 left with step 1: quantities 1 through 4 are accepted, while 0 or 5 throw.
    if (qty <= 0 || qty >= left || (_m.step() > 0 && qty % _m.step() != 0))
        throw std::logic_error("a part fill takes whole lot steps below the " + units_text(left) + " left");
    keep_only(*e, order_id, now_ms);
    Leg& leg = e->legs.front();
    if (leg.stop > 0) leg.triggered = true;  // it trades, so it works
    const Units before = e->lock;
    // A BUY with 3 left at 100 holds a lock of 300; a part fill of 1 resets it to 200 and hands
    // the drop of 100 to settle, which returns any of it above the cost to free. A SELL's lock
    // becomes its remaining coins.
    e->lock = lock_for(*e, left - qty);
    const FillResult f = settle(order_id, e->side, leg.type, qty, leg.trade_price(), e->side_effect,
                                e->side == "BUY" ? before - e->lock : 0);
    e->executed += qty;
    e->executed_quote += f.quote;
    e->update_ms = now_ms;
}

}  // namespace velmora::testing::sim
