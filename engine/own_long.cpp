#include "engine/own_long.h"

#include "engine/protection.h"
#include "engine/reply_fields.h"

#include <algorithm>
#include <cmath>

namespace velmora::engine_detail {

namespace {

// The exchange's word that it knows no such order: long gone, it sold nothing we could learn of.
constexpr int NO_SUCH_ORDER = -2013;

bool same_id(const Json& a, const Json& b) { return json_text(a) == json_text(b); }

const Json* listed_order(const Json& listing, const Json& id) {
    if (!listing.is_array()) return nullptr;
    for (const Json& o : listing)
        if (o.is_object())
            if (const auto it = o.find("orderId"); it != o.end() && same_id(*it, id)) return &o;
    return nullptr;
}

// What an order of its own sold so far; a fill that is no amount, below zero or beyond the
// order's own quantity is not taken at its word, so no reply can make the long more coins.
double executed(const Json& order) {
    try {
        const double qty = decimal_member(order, "executedQty");
        if (!(qty > 0) || !std::isfinite(qty)) return 0.0;
        const double ordered = decimal_member(order, "origQty");
        return ordered > 0 ? std::min(qty, ordered) : qty;
    } catch (const std::exception&) {
        return 0.0;
    }
}

// The exchange will not say more of this order, however often it is asked: it knows no such
// order, or refuses the question as it stands. It sold nothing we could learn of.
bool never_told(const std::exception& e) {
    if (outcome_unknown(e)) return false;
    const auto* x = dynamic_cast<const ExchangeError*>(&e);
    return (x && x->code() == NO_SUCH_ORDER) || refused_for_good(e);
}

bool same_price(double a, double b) { return b > 0 && std::fabs(a - b) <= b * 1e-12; }

// A listed order that is one the engine sent without an answer: its side, quantity and one of
// its prices as they were sent.
bool sent_as(const Json& o, const ProtectiveAttempt& sent) {
    try {
        if (!o.is_object() || !json_truthy(member_of(o, "orderId")) || json_text(member_of(o, "side")) != sent.side)
            return false;
        if (!same_price(decimal_member(o, "origQty"), sent.qty)) return false;
        const double price = decimal_member(o, "price");
        const double stop = decimal_member(o, "stopPrice");
        return same_price(stop, sent.sl) || same_price(price, sent.tp) || same_price(price, sent.sl);
    } catch (const std::exception&) {
        return false;
    }
}

bool bought_here(const LastEntry& entry, const std::string& symbol, bool is_isolated) {
    return entry.unborrowed && entry.symbol == symbol && entry.side == "buy" && entry.is_isolated == is_isolated;
}

}  // namespace

UnborrowedLong* own_long(LastEntry& entry, const std::string& symbol, bool is_isolated) {
    return bought_here(entry, symbol, is_isolated) ? &*entry.unborrowed : nullptr;
}

const UnborrowedLong* own_long(const LastEntry& entry, const std::string& symbol, bool is_isolated) {
    return bought_here(entry, symbol, is_isolated) ? &*entry.unborrowed : nullptr;
}

void follow_own_long(BinanceMarginClient& cli, LastEntry& entry, const std::string& symbol, bool is_isolated,
                     const Json& listing, double now) {
    UnborrowedLong* own = own_long(entry, symbol, is_isolated);
    if (!own) return;
    std::vector<Json> standing;
    std::vector<Json> gone;
    double selling = 0.0;
    for (const Json& id : own->orders) {
        if (const Json* o = listed_order(listing, id)) {
            standing.push_back(id);
            selling += executed(*o);
        } else {
            gone.push_back(id);
        }
    }
    bool adopted = false;
    if (own->unsure && listing.is_array()) {
        for (const Json& o : listing) {
            if (!sent_as(o, *own->unsure)) continue;
            const Json& id = o.at("orderId");
            if (std::any_of(standing.begin(), standing.end(), [&](const Json& s) { return same_id(s, id); })) continue;
            standing.push_back(id);
            selling += executed(o);
            adopted = true;
        }
    }
    // Unfollowed, its coins may have been sold and others bought: only its orders vouch for it.
    if (!own->watched && standing.empty()) {
        entry = LastEntry{};
        return;
    }
    double sold = 0.0;
    for (const Json& id : gone) {
        try {
            sold += executed(cli.query_order(symbol, id, is_isolated));
        } catch (const std::exception& e) {
            if (!never_told(e)) throw;
        }
    }
    own->coins = std::max(0.0, own->coins - sold);
    own->orders = std::move(standing);
    own->selling = selling;
    own->watched = true;
    // Once its time-out has passed, an order sent without an answer is listed or never was.
    if (adopted || now >= own->unsure_until) own->unsure.reset();
}

void unwatch_own_long(LastEntry& entry) {
    if (entry.unborrowed) entry.unborrowed->watched = false;
}

void note_own_orders(LastEntry& entry, const ProtectiveAttempt& sent, bool is_isolated, const ProtectOutcome& outcome,
                     double unsure_until) {
    UnborrowedLong* own = own_long(entry, sent.symbol, is_isolated);
    if (!own) return;
    own->orders.insert(own->orders.end(), outcome.placed.begin(), outcome.placed.end());
    if (!outcome.unsure) return;
    own->unsure = sent;
    own->unsure_until = unsure_until;
}

Json own_orders(const UnborrowedLong& own, const Json& listing) {
    Json out = Json::array();
    for (const Json& id : own.orders)
        if (const Json* o = listed_order(listing, id)) out.push_back(*o);
    return out;
}

std::optional<double> own_coins(const LastEntry& entry, const std::string& symbol, bool is_isolated,
                                const DebtPosition& dp) {
    const UnborrowedLong* own = own_long(entry, symbol, is_isolated);
    if (!own || !own->watched) return std::nullopt;
    return std::clamp(own->coins - own->selling, 0.0, std::max(0.0, dp.free_base));
}

bool holds_unborrowed_long(const LastEntry& entry, const std::string& symbol, bool is_isolated,
                           const DebtPosition& dp, double price) {
    if (dp.pos != "flat") return false;
    const auto coins = own_coins(entry, symbol, is_isolated, dp);
    if (!coins) return false;
    const LotRules& rules = entry.unborrowed->rules;
    return tradable(close_long_qty(dp, rules, coins), price, rules);
}

std::string held_position(const LastEntry& entry, const std::string& symbol, bool is_isolated,
                          const DebtPosition& dp, double price) {
    return holds_unborrowed_long(entry, symbol, is_isolated, dp, price) ? "long" : dp.pos;
}

}  // namespace velmora::engine_detail
