#include "engine/own_long.h"

#include "engine/protection.h"
#include "engine/reply_fields.h"

#include "core/text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>

namespace velmora::engine_detail {

namespace {

// The exchange's word that it knows no such order: long gone, it sold nothing we could learn of.
constexpr int NO_SUCH_ORDER = -2013;

bool same_price(double a, double b) { return b > 0 && std::fabs(a - b) <= b * 1e-12; }

// What an order of its own sold so far; a fill that is no amount, below zero, or beyond its
// order's quantity is not taken at its word, nor a record of a quantity other than the one it was
// placed with: no reply can make the long more coins, nor end it while its coins stand.
double executed(const Json& order, double placed) {
    try {
        const double qty = decimal_member(order, "executedQty");
        const double ordered = decimal_member(order, "origQty");
        if (!(qty > 0) || !std::isfinite(qty) || !same_price(ordered, placed)) return 0.0;
        return std::min(qty, placed);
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
    if (!order.is_object()) return std::nullopt;  // no record of an order at all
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

// The exchange's word that it knows no such order: long gone, it sold nothing we could learn of.
// Any other failure (a refusal, even one that would repeat, a reply that does not read, none at
// all) says nothing of the order.
bool never_told(const std::exception& e) {
    const auto* x = dynamic_cast<const ExchangeError*>(&e);
    return x && !outcome_unknown(e) && x->code() == NO_SUCH_ORDER;
}

bool has_order(const std::vector<UnborrowedLong::Order>& orders, const Json& id) {
    return std::any_of(orders.begin(), orders.end(), [&](const auto& o) { return same_id(o.id, id); });
}

// How a record of the pair's order history stands to a close of `qty` placed between `from_ms`
// and `until_ms`: a market sell of that quantity, whose time must read to be told apart.
enum class CloseRecord { other, it, unreadable };
CloseRecord close_record(const Json& o, double qty, double from_ms, double until_ms) {
    try {
        if (!o.is_object() || text_of(o, "side") != "SELL" || text_of(o, "type") != "MARKET") return CloseRecord::other;
        if (!same_price(decimal_member(o, "origQty"), qty)) return CloseRecord::other;
    } catch (const std::exception&) {
        return CloseRecord::other;
    }
    try {
        const double time = decimal_member(o, "time");
        if (!std::isfinite(time)) return CloseRecord::unreadable;
        return time >= from_ms && time <= until_ms ? CloseRecord::it : CloseRecord::other;
    } catch (const std::exception&) {
        return CloseRecord::unreadable;
    }
}

// The fill of a close's record when it reads as one: from 0 to the close's own quantity.
std::optional<double> close_fill(const Json& o, double qty) {
    try {
        const double fill = decimal_member(o, "executedQty");
        if (std::isfinite(fill) && fill >= 0 && fill <= qty * (1 + 1e-12)) return std::min(fill, qty);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// When an order sent without an answer may have been placed, in the exchange's milliseconds:
// from a little before it went out until its time-out.
struct Window {
    double from_ms = 0.0;
    double until_ms = 0.0;
};
// How far the exchange's time of an order may lie from the time it was signed with.
constexpr double UNSURE_SLACK_MS = 1000.0;
Window unsure_window(const UnborrowedLong& own) {
    const auto sent = static_cast<double>(own.unsure_sent_ms);
    return Window{sent - UNSURE_SLACK_MS, sent + SIGNED_TIMEOUT_S * 1000.0 + UNSURE_SLACK_MS};
}

// The moments a close of unknown outcome sent at `sent_ms` may have been placed in, in the
// exchange's milliseconds.
Window closing_window(std::int64_t sent_ms) {
    const auto sent = static_cast<double>(sent_ms);
    return Window{sent - UNSURE_SLACK_MS, sent + SIGNED_TIMEOUT_S * 1000.0 + UNSURE_SLACK_MS};
}
Window closing_window(const UnborrowedLong& own) { return closing_window(own.closing_sent_ms); }

// What a close of unknown outcome sold, once that is known; nothing while it may still fill (0
// when none is pending). The pair's order history (`history`, null when it could not be read)
// names it once it is done, or, its time-out past, says it was never placed. Without that history
// the account's base (`held_base`) tells, once it fell by all the close could sell or the
// time-out passed: what it fell by, as far as the close could sell; after a break, when coins may
// have changed hands unseen, all it could.
std::optional<double> closing_outcome(const UnborrowedLong& own, const Json* history,
                                      const std::optional<double>& held_base, double now) {
    if (!(own.closing > 0)) return 0.0;
    const bool over = now >= own.closing_until;
    // A record of it that does not read tells nothing: the account's base does, as without history.
    if (const auto told = history ? close_in_history(*history, own.closing, own.closing_sent_ms, over) : std::nullopt)
        return *told;
    if (own.watched && held_base) {
        const double fell = std::clamp(own.closing_from - *held_base, 0.0, own.closing);
        if (fell >= own.closing || over) return fell;
        return std::nullopt;
    }
    return over ? std::optional(own.closing) : std::nullopt;
}

// The pair's orders since `from_ms` as the exchange's history lists them; `why` says why not when
// it cannot be read as a list.
std::optional<Json> order_history(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated, double from_ms,
                                  std::string& why) {
    try {
        Json since = cli.all_orders(symbol, is_isolated, static_cast<std::int64_t>(from_ms));
        if (since.is_array()) return since;
        why = "the look-up of the pair's orders is no list";
    } catch (const std::exception& e) {
        why = e.what();
    }
    return std::nullopt;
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

// An order of `orders` that is one the engine sent without an answer. A LIMIT_MAKER counts only
// beside the stop leg placed with it in the same moment: the user may place one alone.
bool own_sent(const Json& orders, const Json& o, const ProtectiveAttempt& sent, const Window& w) {
    if (!sent_as(o, sent, w)) return false;
    if (text_of(o, "type") != "LIMIT_MAKER") return true;
    const Json& time = member_of(o, "time");
    return std::any_of(orders.begin(), orders.end(), [&](const Json& leg) {
        return sent_as(leg, sent, w) && text_of(leg, "type").rfind("STOP_LOSS", 0) == 0 && member_of(leg, "time") == time;
    });
}

bool bought_here(const LastEntry& entry, const std::string& symbol, bool is_isolated) {
    return entry.unborrowed && entry.symbol == symbol && entry.side == "buy" && entry.is_isolated == is_isolated;
}

}  // namespace

std::optional<std::optional<double>> close_in_history(const Json& history, double qty, std::int64_t sent_ms,
                                                      bool over) {
    const Window w = closing_window(sent_ms);
    if (!history.is_array()) return std::nullopt;
    for (const Json& o : history) {
        const CloseRecord r = close_record(o, qty, w.from_ms, w.until_ms);
        if (r == CloseRecord::other) continue;
        if (r == CloseRecord::unreadable) return std::nullopt;
        if (!over && still_standing(o).value_or(true)) return std::optional<double>();
        if (const auto fill = close_fill(o, qty)) return std::optional(*fill);
        return std::nullopt;
    }
    return over ? std::optional(0.0) : std::optional<double>();  // past its time-out: never placed
}

bool sent_unanswered(const Json& order, const ProtectiveAttempt& sent, std::int64_t sent_ms) {
    return sent_as(order, sent, closing_window(sent_ms));
}

UnborrowedLong* own_long(LastEntry& entry, const std::string& symbol, bool is_isolated) {
    return bought_here(entry, symbol, is_isolated) ? &*entry.unborrowed : nullptr;
}

const UnborrowedLong* own_long(const LastEntry& entry, const std::string& symbol, bool is_isolated) {
    return bought_here(entry, symbol, is_isolated) ? &*entry.unborrowed : nullptr;
}

bool follow_own_long(BinanceMarginClient& cli, LastEntry& entry, const std::string& symbol, bool is_isolated,
                     const Json& listing, double held_base, double now, const LogCallback& log) {
    UnborrowedLong* own = own_long(entry, symbol, is_isolated);
    if (!own) return false;
    using Order = UnborrowedLong::Order;
    std::vector<Order> standing;
    std::vector<Order> gone;
    // Its standing orders sell the same coins once: never two stand that can both fill (an OCO's
    // legs are one), so what they sold so far is the most any of them did.
    double selling = 0.0;
    double sold = 0.0;
    // An answer that does not read, or none at all, is asked again on the next run, a few times;
    // then the long goes on with what is known. What an order the exchange did not tell of sold
    // is what the account lost meanwhile, as far as that order could sell: so neither a stop that
    // filled untold makes the user's coins the long's, nor a hand cancel ends the long.
    const bool patient = own->puzzled < PATIENCE_RUNS;
    std::string unread;   // why an answer on its orders did not read this run
    double untold = 0.0;  // what the orders not told of could have sold
    const auto unanswered = [&](const std::string& why, double qty) {
        if (unread.empty()) unread = why;
        untold += qty;
    };
    // Takes what the exchange says of an order of its own: standing, or gone with what it sold.
    const auto take = [&](const Json& o, const Order& order) {
        const std::optional<bool> stands = still_standing(o);
        if (!stands) {
            unanswered("the status of order " + json_text(order.id) + " does not read", order.qty);
        } else if (!*stands) {
            sold += executed(o, order.qty);
        } else if (!has_order(standing, order.id)) {
            standing.push_back({order.id, order.qty, o, order.sent_ms});
            selling = std::max(selling, executed(o, order.qty));
        }
    };
    for (const Order& order : own->orders) {
        if (const Json* o = listed_order(listing, order.id)) {
            standing.push_back({order.id, order.qty, *o, order.sent_ms});
            selling = std::max(selling, executed(*o, order.qty));
        } else {
            gone.push_back(order);
        }
    }
    const Window window = own->unsure ? unsure_window(*own) : Window{};
    bool adopted = false;
    if (own->unsure && listing.is_array()) {
        for (const Json& o : listing) {
            if (!own_sent(listing, o, *own->unsure, window) || has_order(standing, o.at("orderId"))) continue;
            standing.push_back({o.at("orderId"), own->unsure->qty, o, own->unsure_sent_ms});
            own->known.push_back(o.at("orderId"));
            selling = std::max(selling, executed(o, own->unsure->qty));
            adopted = true;
        }
    }
    // The pair's order history, read only when a question needs it, from the moment that question's
    // order may have been placed (the exchange answers for a day from it at most), and once per
    // such moment a run: an OCO's legs, sent together, share one reading.
    std::map<std::int64_t, std::optional<Json>> histories;
    std::string history_why;
    const auto history = [&](double from_ms) -> const Json* {
        const auto key = static_cast<std::int64_t>(from_ms);
        auto it = histories.find(key);
        if (it == histories.end())
            it = histories.emplace(key, order_history(cli, symbol, is_isolated, from_ms, history_why)).first;
        return it->second ? &*it->second : nullptr;
    };
    // Asked one by one; where the question finds no answer, the history tells of each it names.
    for (const Order& order : gone) {
        Json o;
        try {
            o = cli.query_order(symbol, order.id, is_isolated);
        } catch (const std::exception& e) {
            if (never_told(e)) continue;
            const Json* h = history(static_cast<double>(order.sent_ms) - UNSURE_SLACK_MS);
            if (const Json* told = h ? listed_order(*h, order.id) : nullptr)
                take(*told, order);
            else
                unanswered(e.what(), order.qty);
            continue;
        }
        take(o, order);
    }
    // Never listed by its time-out: the history tells whether it was placed after all, and what it
    // sold before any listing could show it. Orders known by their ids are counted by their ids, once.
    const bool unsure_settled = adopted || (own->unsure && now >= own->unsure_until);
    if (own->unsure && !adopted && unsure_settled) {
        const double qty = own->unsure->qty;
        if (const Json* h = history(window.from_ms)) {
            for (const Json& o : *h)
                if (own_sent(*h, o, *own->unsure, window) && !has_id(own->known, o.at("orderId")))
                    take(o, Order{o.at("orderId"), qty, nullptr, own->unsure_sent_ms});
        } else {
            unanswered(history_why, qty);
        }
    }
    // A close of unknown outcome, once its fate is known; meanwhile its coins stay the long's.
    const std::optional<double> closed =
        closing_outcome(*own, own->closing > 0 ? history(closing_window(*own).from_ms) : nullptr, held_base, now);
    if (!unread.empty() && patient) {
        ++own->puzzled;
        throw std::runtime_error("no readable answer on an order of the long: " + unread);
    }
    if (unread.empty()) {
        own->puzzled = 0;
    } else {
        // Followed without a break, the account's base since all its orders were accounted for
        // tells; after a break it may have changed hands unseen, and the orders sold all they could.
        const double lost = own->watched && own->base_seen >= 0
                                ? own->base_seen - held_base - sold - closed.value_or(0.0) - (selling - own->selling)
                                : untold;
        sold += std::clamp(lost, 0.0, untold);
        if (own->puzzled == PATIENCE_RUNS) {
            ++own->puzzled;  // said once, until the answers read again
            log("⚠️ LONG senza debito su " + symbol + ": nessuna risposta leggibile sui suoi ordini da " +
                std::to_string(PATIENCE_RUNS) + " giri (" + unread +
                ") — proseguo con ciò che so: protette solo le sue monete ancora sul conto.");
        }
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
    own->coins = std::max(0.0, own->coins - sold - closed.value_or(0.0));
    if (closed) own->closing = 0.0;
    own->watched = true;
    own->orders = std::move(standing);
    own->selling = selling;
    own->base_seen = held_base;
    if (unsure_settled) own->unsure.reset();
    return false;
}

void leave_own_long(const LastEntry& entry, const std::string& symbol, bool is_isolated, const LogCallback& log) {
    if (!entry.unborrowed || own_long(entry, symbol, is_isolated) || !entry.symbol) return;
    log("⚠️ LONG senza debito su " + *entry.symbol + (entry.is_isolated ? " (Isolated)" : " (Cross)") +
        " non più seguito: nuova posizione su " + symbol + (is_isolated ? " (Isolated)" : " (Cross)") +
        " — i suoi ordini restano come sono.");
}

void unwatch_own_long(LastEntry& entry) {
    if (entry.unborrowed) entry.unborrowed->watched = false;
}

void note_own_orders(LastEntry& entry, const ProtectiveAttempt& sent, bool is_isolated, const ProtectOutcome& outcome,
                     double unsure_until, std::int64_t sent_ms) {
    UnborrowedLong* own = own_long(entry, sent.symbol, is_isolated);
    if (!own) return;
    for (const Json& id : outcome.placed) own->orders.push_back({id, sent.qty, nullptr, sent_ms});
    own->known.insert(own->known.end(), outcome.placed.begin(), outcome.placed.end());
    if (!outcome.unsure) return;
    own->unsure = sent;
    own->unsure_until = unsure_until;
    own->unsure_sent_ms = sent_ms;
}

Json own_orders(const UnborrowedLong& own) {
    Json out = Json::array();
    for (const auto& order : own.orders)
        if (order.record.is_object()) out.push_back(order.record);
    return out;
}

void own_long_sold(LastEntry& entry, const std::string& symbol, bool is_isolated, double qty) {
    if (UnborrowedLong* own = own_long(entry, symbol, is_isolated)) own->coins = std::max(0.0, own->coins - qty);
}

bool closing_pending(const LastEntry& entry, const std::string& symbol, bool is_isolated) {
    const UnborrowedLong* own = own_long(entry, symbol, is_isolated);
    return own && own->closing > 0;
}

void own_long_closing(LastEntry& entry, const std::string& symbol, bool is_isolated, double qty, double held_base,
                      std::int64_t sent_ms, double until) {
    if (!(qty > 0)) return;
    if (UnborrowedLong* own = own_long(entry, symbol, is_isolated)) {
        own->closing = qty;
        own->closing_from = held_base;
        own->closing_sent_ms = sent_ms;
        own->closing_until = until;
    }
}

void settle_own_closing(BinanceMarginClient& cli, LastEntry& entry, const std::string& symbol, bool is_isolated,
                        const std::optional<double>& held_base, double now) {
    UnborrowedLong* own = own_long(entry, symbol, is_isolated);
    if (!own || !(own->closing > 0)) return;
    std::string why;
    const std::optional<Json> history = order_history(cli, symbol, is_isolated, closing_window(*own).from_ms, why);
    if (const auto closed = closing_outcome(*own, history ? &*history : nullptr, held_base, now)) {
        own->coins = std::max(0.0, own->coins - *closed);
        own->closing = 0.0;
    }
}

std::optional<double> own_coins(const LastEntry& entry, const std::string& symbol, bool is_isolated,
                                const DebtPosition& dp) {
    const UnborrowedLong* own = own_long(entry, symbol, is_isolated);
    // Quote the account owes later (a hand borrow, another pair's debt on Cross) makes no coins
    // the long's that it did not buy.
    if (!own) return std::nullopt;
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
