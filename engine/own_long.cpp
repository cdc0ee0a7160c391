#include "engine/own_long.h"

#include "engine/protection.h"
#include "engine/reply_fields.h"

#include "core/text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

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

// Whether an order the exchange answers for is still on the book; nothing for a status it does
// not name.
std::optional<bool> still_standing(const Json& order) {
    const std::string status = text_of(order, "status");
    for (const char* on_book : {"NEW", "PENDING_NEW", "PARTIALLY_FILLED", "PENDING_CANCEL"})
        if (status == on_book) return true;
    for (const char* done : {"FILLED", "CANCELED", "EXPIRED", "EXPIRED_IN_MATCH", "REJECTED"})
        if (status == done) return false;
    return std::nullopt;
}

// Runs in a row an answer of the exchange on the long's orders may go unread before it is taken as
// it reads: asked again meanwhile, but never so long that the guard stays away from the long.
constexpr int PATIENCE_RUNS = 3;

// The exchange will not say more of this order, however often it is asked: it knows no such
// order, or refuses the question as it stands. It sold nothing we could learn of.
bool never_told(const std::exception& e) {
    if (outcome_unknown(e)) return false;
    const auto* x = dynamic_cast<const ExchangeError*>(&e);
    return (x && x->code() == NO_SUCH_ORDER) || refused_for_good(e);
}

bool has_id(const std::vector<Json>& ids, const Json& id) {
    return std::any_of(ids.begin(), ids.end(), [&](const Json& s) { return same_id(s, id); });
}

bool same_price(double a, double b) { return b > 0 && std::fabs(a - b) <= b * 1e-12; }

// When an order sent without an answer may have been placed, in the exchange's milliseconds:
// from a little before it went out until its time-out.
struct Window {
    double from_ms = 0.0;
    double until_ms = 0.0;
};
Window unsure_window(const UnborrowedLong& own) {
    constexpr double SLACK_MS = 1000.0;
    const auto sent = static_cast<double>(own.unsure_sent_ms);
    return Window{sent - SLACK_MS, sent + SIGNED_TIMEOUT_S * 1000.0 + SLACK_MS};
}

// An order of the exchange's that is one the engine sent without an answer: its side, its
// quantity, its type and prices as they were sent, placed while the request could still be carried
// out. The exchange's order records name no list, so an OCO's legs read as orders of their own
// types: its stop leg a stop-loss limit at the stop price (stop and limit are sent equal), its
// limit leg a LIMIT_MAKER at the take-profit, which only an OCO places. A hand order from before
// or after, or a plain LIMIT sell at the take-profit, is not it.
bool sent_as(const Json& o, const ProtectiveAttempt& sent, const Window& w) {
    try {
        if (!o.is_object() || !json_truthy(member_of(o, "orderId")) || text_of(o, "side") != sent.side) return false;
        if (!same_price(decimal_member(o, "origQty"), sent.qty)) return false;
        const double time = decimal_member(o, "time");
        if (time < w.from_ms || time > w.until_ms) return false;
        const std::string type = text_of(o, "type");
        const double price = decimal_member(o, "price");
        const double stop = decimal_member(o, "stopPrice");
        if (type.rfind("STOP_LOSS", 0) == 0) return same_price(stop, sent.sl) && same_price(price, sent.sl);
        if (type == "LIMIT_MAKER") return sent.sl > 0 && same_price(price, sent.tp);
        if (type.rfind("TAKE_PROFIT", 0) == 0) return same_price(stop, sent.tp) && same_price(price, sent.tp);
        return false;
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

bool follow_own_long(BinanceMarginClient& cli, LastEntry& entry, const std::string& symbol, bool is_isolated,
                     const Json& listing, double now, const LogCallback& log) {
    UnborrowedLong* own = own_long(entry, symbol, is_isolated);
    if (!own) return false;
    std::vector<Json> standing;
    std::vector<Json> gone;
    double selling = 0.0;
    double sold = 0.0;
    // An answer that does not read, or none at all, is asked again on the next run, a few times;
    // then what can be read is taken as it reads: an order whose fate is not told sold nothing we
    // know of, and the long's coins count only as far as the account still holds them.
    const bool patient = own->puzzled < PATIENCE_RUNS;
    std::string unread;  // why an answer on its orders did not read this run
    const auto unanswered = [&](const std::string& why) {
        if (unread.empty()) unread = why;
    };
    // Takes what the exchange says of an order of its own: standing, or gone with what it sold.
    const auto take = [&](const Json& o, const Json& id) {
        const std::optional<bool> stands = still_standing(o);
        if (!stands) {
            unanswered("the status of order " + json_text(id) + " does not read");
            if (!patient) sold += executed(o);
        } else if (!*stands) {
            sold += executed(o);
        } else if (!has_id(standing, id)) {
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
    const Window window = own->unsure ? unsure_window(*own) : Window{};
    bool adopted = false;
    if (own->unsure && listing.is_array()) {
        for (const Json& o : listing) {
            if (!sent_as(o, *own->unsure, window) || has_id(standing, o.at("orderId"))) continue;
            standing.push_back(o.at("orderId"));
            own->known.push_back(o.at("orderId"));
            selling += executed(o);
            adopted = true;
        }
    }
    for (const Json& id : gone) {
        Json o;
        try {
            o = cli.query_order(symbol, id, is_isolated);
        } catch (const std::exception& e) {
            if (!never_told(e)) unanswered(e.what());
            continue;
        }
        take(o, id);
    }
    // Never listed by its time-out: the pair's orders since it went out tell whether it was
    // placed after all, and what it sold before any listing could show it. Orders known by
    // their ids are counted by their ids, once. A look-up refused for good teaches nothing.
    const bool unsure_settled = adopted || (own->unsure && now >= own->unsure_until);
    if (own->unsure && !adopted && unsure_settled) {
        try {
            const Json since = cli.all_orders(symbol, is_isolated, static_cast<std::int64_t>(window.from_ms));
            if (!since.is_array()) unanswered("the look-up of the pair's orders is no list");
            if (since.is_array())
                for (const Json& o : since)
                    if (sent_as(o, *own->unsure, window) && !has_id(own->known, o.at("orderId")))
                        take(o, o.at("orderId"));
        } catch (const std::exception& e) {
            if (!never_told(e)) unanswered(e.what());
        }
    }
    if (!unread.empty() && patient) {
        ++own->puzzled;
        throw std::runtime_error("no readable answer on an order of the long: " + unread);
    }
    if (unread.empty()) {
        own->puzzled = 0;
    } else if (own->puzzled == PATIENCE_RUNS) {
        ++own->puzzled;  // said once, until the answers read again
        log("⚠️ LONG senza debito su " + symbol + ": nessuna risposta leggibile sui suoi ordini da " +
            std::to_string(PATIENCE_RUNS) + " giri (" + unread +
            ") — proseguo con ciò che so: protette solo le sue monete ancora sul conto.");
    }
    // Unfollowed, its coins may have been sold and others bought: only its orders vouch for it,
    // or one sent without an answer that the exchange may still place; the latter only keeps it
    // until it is settled, unfollowed still. Dropped, it is no close: it was not seen to close.
    if (!own->watched && standing.empty()) {
        if (own->unsure && !unsure_settled)
            throw std::runtime_error("whether the long still stands is known once its unanswered order's time-out passed");
        entry = LastEntry{};
        log("⚠️ LONG senza debito su " + symbol +
            " non più seguito: dopo la pausa nessun suo ordine è sul conto — nulla venduto, nessun ordine cancellato.");
        return true;
    }
    own->coins = std::max(0.0, own->coins - sold);
    own->watched = true;
    own->orders = std::move(standing);
    own->selling = selling;
    if (unsure_settled) own->unsure.reset();
    return false;
}

void unwatch_own_long(LastEntry& entry) {
    if (entry.unborrowed) entry.unborrowed->watched = false;
}

void note_own_orders(LastEntry& entry, const ProtectiveAttempt& sent, bool is_isolated, const ProtectOutcome& outcome,
                     double unsure_until, std::int64_t sent_ms) {
    UnborrowedLong* own = own_long(entry, sent.symbol, is_isolated);
    if (!own) return;
    own->orders.insert(own->orders.end(), outcome.placed.begin(), outcome.placed.end());
    own->known.insert(own->known.end(), outcome.placed.begin(), outcome.placed.end());
    if (!outcome.unsure) return;
    own->unsure = sent;
    own->unsure_until = unsure_until;
    own->unsure_sent_ms = sent_ms;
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
    // Owed on, the long is the debt's, and the base held is what closes it.
    if (!own || dp.borrowed_quote > 0) return std::nullopt;
    // Unfollowed, its coins may have changed hands unseen: none are known to be its own.
    if (!own->watched) return 0.0;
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
