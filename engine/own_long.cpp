#include "engine/own_long.h"

#include "engine/protection.h"
#include "engine/reply_fields.h"

#include "core/text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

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

// What an order of its own sold so far; a fill that is no amount, below zero, or beyond the
// order's own quantity (or of an order that names none) is not taken at its word, so no reply can
// make the long more coins, nor end it while its coins stand.
double executed(const Json& order) {
    try {
        const double qty = decimal_member(order, "executedQty");
        const double ordered = decimal_member(order, "origQty");
        if (!(qty > 0) || !std::isfinite(qty) || !(ordered > 0)) return 0.0;
        return std::min(qty, ordered);
    } catch (const std::exception&) {
        return 0.0;
    }
}

std::string text_of(const Json& order, const char* key) {
    const Json& v = member_of(order, key);
    return v.is_string() ? upper_ascii(v.get<std::string>()) : std::string();
}

// Still on the book, as the exchange answers for it.
bool still_standing(const Json& order) {
    try {
        const std::string status = text_of(order, "status");
        return status == "NEW" || status == "PARTIALLY_FILLED" || status == "PENDING_NEW";
    } catch (const std::exception&) {
        return false;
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

// When an order sent without an answer may have been placed, in the exchange's milliseconds:
// from a little before it went out until its time-out.
struct Window {
    double from_ms = 0.0;
    double until_ms = 0.0;
};
Window unsure_window(const UnborrowedLong& own, std::int64_t offset_ms) {
    constexpr double SLACK_MS = 1000.0;
    const double until = own.unsure_until * 1000.0 + static_cast<double>(offset_ms);
    return Window{until - SIGNED_TIMEOUT_S * 1000.0 - SLACK_MS, until + SLACK_MS};
}

// An order of the exchange's that is one the engine sent without an answer: its side, its
// quantity, its type and prices as they were sent (an OCO's leg, or one order alone), placed
// while the request could still be carried out. A hand order from before or after is not it.
bool sent_as(const Json& o, const ProtectiveAttempt& sent, const Window& w) {
    try {
        if (!o.is_object() || !json_truthy(member_of(o, "orderId")) || text_of(o, "side") != sent.side) return false;
        if (!same_price(decimal_member(o, "origQty"), sent.qty)) return false;
        const Json& time = member_of(o, "time");
        if (!time.is_number() || time.get<double>() < w.from_ms || time.get<double>() > w.until_ms) return false;
        const std::string type = text_of(o, "type");
        const double price = decimal_member(o, "price");
        const double stop = decimal_member(o, "stopPrice");
        const Json& list = member_of(o, "orderListId");
        const bool stop_leg = type.rfind("STOP_LOSS", 0) == 0 && same_price(stop, sent.sl);
        if (list.is_number_integer() && list.get<std::int64_t>() >= 0)
            return sent.sl > 0 && sent.tp > 0 && (stop_leg || (type == "LIMIT_MAKER" && same_price(price, sent.tp)));
        return (stop_leg && same_price(price, sent.sl)) ||
               (type.rfind("TAKE_PROFIT", 0) == 0 && same_price(stop, sent.tp) && same_price(price, sent.tp));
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
    double sold = 0.0;
    const auto stands = [&](const Json& id) {
        return std::any_of(standing.begin(), standing.end(), [&](const Json& s) { return same_id(s, id); });
    };
    // Takes what the exchange says of an order of its own: standing, or gone with what it sold.
    const auto take = [&](const Json& o, const Json& id) {
        if (!still_standing(o)) {
            sold += executed(o);
        } else if (!stands(id)) {
            standing.push_back(id);
            selling += executed(o);
        }
    };
    for (const Json& id : own->orders) {
        if (const Json* o = listed_order(listing, id)) {
            standing.push_back(id);
            selling += executed(*o);
        } else {
            gone.push_back(id);
        }
    }
    const Window window = own->unsure ? unsure_window(*own, cli.time_offset_ms()) : Window{};
    bool adopted = false;
    if (own->unsure && listing.is_array()) {
        for (const Json& o : listing) {
            if (!sent_as(o, *own->unsure, window) || stands(o.at("orderId"))) continue;
            standing.push_back(o.at("orderId"));
            selling += executed(o);
            adopted = true;
        }
    }
    // Unfollowed, its coins may have been sold and others bought: only its orders vouch for it.
    if (!own->watched && standing.empty()) {
        entry = LastEntry{};
        return;
    }
    for (const Json& id : gone) {
        try {
            take(cli.query_order(symbol, id, is_isolated), id);
        } catch (const std::exception& e) {
            if (!never_told(e)) throw;
        }
    }
    // Never listed by its time-out: the pair's orders since it went out tell whether it was
    // placed after all, and what it sold before any listing could show it.
    const bool unsure_settled = adopted || (own->unsure && now >= own->unsure_until);
    if (own->unsure && !adopted && unsure_settled) {
        const Json since = cli.all_orders(symbol, is_isolated, static_cast<std::int64_t>(window.from_ms));
        if (since.is_array())
            for (const Json& o : since)
                if (sent_as(o, *own->unsure, window)) take(o, o.at("orderId"));
    }
    own->coins = std::max(0.0, own->coins - sold);
    own->orders = std::move(standing);
    own->selling = selling;
    own->watched = true;
    if (unsure_settled) own->unsure.reset();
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
