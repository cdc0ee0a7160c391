/*
 * Simulates one trading pair's margin endpoints on a fake exchange. The constructor registers one
 * handler per route, and each handler forwards to an Impl member that checks parameters in the
 * exchange's order, applies the result to the isolated or cross Account and renders it through
 * Wire. All state lives in Impl behind one mutex m: the market price, both accounts, queued price
 * moves, held-back requests and armed refusals. The route handlers keep Impl alive through a
 * shared pointer. Each request first runs any held-back request whose time has come; it is then
 * either held back, or gets its queued price move and is handled, and either way it may then arm a
 * one-off refusal on another route.
 */
#include "tests/fakes/exchange/margin_sim.h"

#include "core/json_util.h"
#include "tests/fakes/exchange/margin_sim_account.h"
#include "tests/fakes/exchange/margin_sim_replies.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>

namespace velmora::testing {

using namespace sim;

namespace {

// Every order type new_order accepts; any other type is refused with -1116 before quantity or
// price is read.
const char* const ORDER_TYPES[] = {"MARKET",          "LIMIT",       "LIMIT_MAKER",      "STOP_LOSS",
                                   "STOP_LOSS_LIMIT", "TAKE_PROFIT", "TAKE_PROFIT_LIMIT"};

// Types that carry a limit price, so they require and check "price"; STOP_LOSS and TAKE_PROFIT
// carry none.
bool has_limit_price(const std::string& type) {
    return type == "LIMIT" || type == "LIMIT_MAKER" || type == "STOP_LOSS_LIMIT" || type == "TAKE_PROFIT_LIMIT";
}

// Prefix match: rfind at position 0 succeeds only when the type starts with the text, so
// STOP_LOSS_LIMIT and TAKE_PROFIT_LIMIT count as stops too.
bool has_stop(const std::string& type) { return type.rfind("STOP_LOSS", 0) == 0 || type.rfind("TAKE_PROFIT", 0) == 0; }

// Whether the call names the order `l` by its id or its client id.
bool names(const RecordedRequest& r, const Leg& l) {
    // Either parameter matching is enough, so a call that sends both matches on whichever one
    // agrees.
    return r.param("orderId") == std::to_string(l.id) || r.param("origClientOrderId") == l.client_id;
}

// Whether a stop at `stop` fires at price p: a SELL stop-loss or a BUY take-profit fires at or
// below the stop, the other two at or above it. E.g. a SELL STOP_LOSS with stop 59000 at price
// 58000: loss and SELL agree, and 58000 <= 59000, so it fires.
bool would_trigger(const std::string& type, const std::string& side, Units stop, Units p) {
    const bool loss = type.rfind("STOP_LOSS", 0) == 0;
    return loss == (side == "SELL") ? p <= stop : p >= stop;
}

// Reads parameters; the first problem becomes the exchange's refusal.
struct Reader {
    // The request is held by reference, so a Reader must not outlive the call it reads.
    const RecordedRequest& r;
    // Only the first problem is kept: each setter checks !fail, so later missing or bad parameters
    // never overwrite it.
    std::optional<Reply> fail;

    // Returns the value, or "" when absent; an absent or empty required parameter records -1102,
    // while an optional one just reads as "".
    std::string text(const char* name, bool required = true) {
        const auto v = r.param(name);
        if ((!v || v->empty()) && required && !fail) fail = error_reply(-1102, mandatory_msg(name));
        return v.value_or("");
    }
    // True only when the parameter is present and non-empty; an empty value counts as absent, as
    // it does in text and amount.
    bool has(const char* name) const { return r.param(name).has_value() && !r.param(name)->empty(); }
    // Parses an exact amount in 1e-8 units; returns 0 when the parameter is absent, recording
    // -1102 only if it is required.
    Units amount(const char* name, bool required = true) {
        const auto v = r.param(name);
        if (!v || v->empty()) {
            if (required && !fail) fail = error_reply(-1102, mandatory_msg(name));
            return 0;
        }
        Units u = 0;
        // The parse result tells bad characters (-1100) apart from too many decimals (-1111); u is
        // returned with whatever parse_units left in it, so callers check fail before using it.
        const Parse p = parse_units(*v, u);
        if (p == Parse::illegal && !fail)
            fail = error_reply(-1100, std::string("Illegal characters found in parameter '") + name +
                                          "'; legal range is '^([0-9]{1,20})(\\.[0-9]{1,20})?$'.");
        if (p == Parse::too_precise && !fail)
            fail = error_reply(-1111, std::string("Parameter '") + name + "' has too much precision.");
        return u;
    }
};

}  // namespace

// Holds all sim state and the route logic; one mutex m guards all of it, and each route method
// holds it for its whole run.
struct MarginSim::Impl {
    // Market is declared before the accounts, so it is built from the options first and then
    // handed to both Account constructors.
    Impl(FakeExchange& ex, const Options& o) : exchange(ex), market(o), isolated(market), cross(market) {}

    FakeExchange& exchange;
    // Mutable so const readers such as MarginSim::asset can lock it; std::mutex is not recursive,
    // so no method may call another that locks while holding it.
    mutable std::mutex m;
    Market market;     // guarded by m
    Account isolated;  // guarded by m
    Account cross;     // guarded by m

    // Any value other than isolated maps to cross.
    Account& account(SimAccount a) { return a == SimAccount::isolated ? isolated : cross; }
    // The account a trading call names: the pair's isolated one with isIsolated=TRUE, else cross.
    Account& named_by_flag(const RecordedRequest& r) { return r.param("isIsolated") == "TRUE" ? isolated : cross; }

    // Nullopt when the symbol matches the configured pair, else the exchange's -1121.
    std::optional<Reply> wrong_symbol(const std::string& symbol) const {
        if (symbol == market.opt().symbol) return std::nullopt;
        return error_reply(-1121, "Invalid symbol.");
    }

    // LOT_SIZE requires at least min_qty, at most 9000 and a whole number of steps. With the
    // default step 0.00001 (1000 units), 0.000015 is 1500 units; 1500 % 1000 = 500, so it is
    // refused. Market orders are further capped at 100 (MARKET_LOT_SIZE).
    std::optional<Reply> lot_check(Units qty, bool market_order) const {
        const Units step = market.step();
        if (qty < market.min_qty() || qty > 9000 * ONE || (step > 0 && qty % step != 0))
            return error_reply(-1013, "Filter failure: LOT_SIZE");
        if (market_order && qty > 100 * ONE) return error_reply(-1013, "Filter failure: MARKET_LOT_SIZE");
        return std::nullopt;
    }

    // PRICE_FILTER requires at least one tick, at most 1,000,000 and whole ticks; with the default
    // tick of 0.01, 60000.005 leaves a remainder and is refused.
    std::optional<Reply> price_check(Units p) const {
        const Units tick = market.tick();
        if (p < tick || p > 1'000'000 * ONE || (tick > 0 && p % tick != 0))
            return error_reply(-1013, "Filter failure: PRICE_FILTER");
        return std::nullopt;
    }

    std::optional<Reply> notional_check(Units qty, Units price) const {
        if (market.below_min_notional(qty, price)) return error_reply(-1013, "Filter failure: NOTIONAL");
        return std::nullopt;
    }

    // The caller must hold m. The isolated account reacts to the move before the cross account, so
    // its standing orders fill first.
    void move_price(Units p, std::int64_t now_ms) {
        market.set_price(p);
        isolated.price_moved(now_ms);
        cross.price_moved(now_ms);
    }

    // A price move queued for this request's route goes first.
    void move_if_queued(const RecordedRequest& r) {
        std::lock_guard guard(m);
        const auto q = moves.find(r.method + " " + r.path);
        if (q == moves.end() || q->second.empty()) return;
        move_price(q->second.front(), exchange.server_time_ms());
        q->second.pop_front();
    }

    // A missing symbol reads as "" and so is refused as an invalid symbol.
    Reply ticker(const RecordedRequest& r) {
        std::lock_guard guard(m);
        if (auto bad = wrong_symbol(r.param("symbol").value_or(""))) return *bad;
        return ok_reply(Json{{"symbol", market.opt().symbol}, {"price", units_text(market.price())}});
    }

    // The symbol is optional here; only a given, different symbol is refused.
    Reply exchange_info(const RecordedRequest& r) {
        std::lock_guard guard(m);
        if (const auto s = r.param("symbol"); s && *s != market.opt().symbol)
            return error_reply(-1121, "Invalid symbol.");
        return ok_reply(Wire(isolated).exchange_info(exchange.server_time_ms()));
    }

    Reply isolated_account(const RecordedRequest& r) {
        std::lock_guard guard(m);
        return ok_reply(Wire(isolated).isolated_account(r.param("symbols")));
    }

    Reply cross_account(const RecordedRequest&) {
        std::lock_guard guard(m);
        return ok_reply(Wire(cross).cross_account());
    }

    // The account is picked by whether isolatedSymbol is present, not by isIsolated; a negative
    // allowance is reported as 0, and borrowLimit repeats the amount.
    Reply max_borrowable(const RecordedRequest& r) {
        std::lock_guard guard(m);
        Reader rd{r, {}};
        const std::string asset = rd.text("asset");
        if (rd.fail) return *rd.fail;
        const auto iso_symbol = r.param("isolatedSymbol");
        if (iso_symbol && *iso_symbol != market.opt().symbol) return error_reply(-1121, "Invalid symbol.");
        Account& acct = iso_symbol ? isolated : cross;
        const std::string amount = units_text(std::max<Units>(0, acct.max_borrowable(asset)));
        return ok_reply(Json{{"amount", amount}, {"borrowLimit", amount}});
    }

    // Lists one item per leg, so a standing OCO appears twice; the symbol is checked only when one
    // is given.
    Reply open_orders(const RecordedRequest& r) {
        std::lock_guard guard(m);
        if (const auto s = r.param("symbol"); s && *s != market.opt().symbol)
            return error_reply(-1121, "Invalid symbol.");
        Account& acct = named_by_flag(r);
        const Wire wire(acct);
        Json out = Json::array();
        for (const Entry& e : acct.entries())
            for (const Leg& l : e.legs) out.push_back(wire.open_order(e, l));
        return ok_reply(out);
    }

    // A missing symbol reports the mandatory-parameter error rather than -1121, since rd.fail is
    // preferred when it is set.
    Reply cancel_all(const RecordedRequest& r) {
        std::lock_guard guard(m);
        Reader rd{r, {}};
        if (auto bad = wrong_symbol(rd.text("symbol"))) return rd.fail ? *rd.fail : *bad;
        Account& acct = named_by_flag(r);
        const Wire wire(acct);
        // With nothing standing, the Options flag picks between -2011 and an empty list.
        if (acct.entries().empty()) {
            if (market.opt().cancel_all_none_fails) return error_reply(-2011, "Unknown order sent.");
            return ok_reply(Json::array());
        }
        const bool iso = r.param("isIsolated") == "TRUE";
        const long long now = exchange.server_time_ms();
        Json out = Json::array();
        std::vector<long long> ids;
        // One report per entry: an OCO (list_id >= 0) gets a list report, a single order the
        // cancel report of its only leg.
        for (const Entry& e : acct.entries()) {
            out.push_back(e.list_id >= 0 ? wire.list_report(e, "ALL_DONE", "CANCELED", iso, now)
                                         : wire.cancel_report(e, e.legs.front(), iso, true));
            // Ids are gathered first and cancelled after the loop, because cancel changes
            // entries() and must not run while the loop iterates over it.
            ids.push_back(e.legs.front().id);
        }
        for (long long id : ids) acct.cancel(id, now);
        return ok_reply(out);
    }

    // A call about one order: the symbol, and the order by orderId or origClientOrderId.
    std::optional<Reply> one_order_refusal(const RecordedRequest& r) const {
        Reader rd{r, {}};
        const std::string symbol = rd.text("symbol");
        // With neither order key present, reading orderId as required records its -1102; a missing
        // symbol was recorded first and is the one returned.
        if (!rd.has("orderId") && !rd.has("origClientOrderId")) rd.text("orderId");
        if (rd.fail) return rd.fail;
        return wrong_symbol(symbol);
    }

    // The standing order of `acct` the call names; null when none does.
    static std::pair<const Entry*, const Leg*> standing_named(Account& acct, const RecordedRequest& r) {
        // The returned pointers point into acct.entries(), so they stay usable only until the
        // account's entries change.
        for (const Entry& e : acct.entries())
            for (const Leg& l : e.legs)
                if (names(r, l)) return {&e, &l};
        return {nullptr, nullptr};
    }

    Reply cancel_one(const RecordedRequest& r) {
        std::lock_guard guard(m);
        if (auto bad = one_order_refusal(r)) return *bad;
        Account& acct = named_by_flag(r);
        const auto [found, leg] = standing_named(acct, r);
        if (!found) return error_reply(-2011, "Unknown order sent.");
        // The report is built before cancel, because cancel can remove the entry that found and
        // leg point into.
        const Json reply = Wire(acct).cancel_report(*found, *leg, r.param("isIsolated") == "TRUE", false);
        acct.cancel(leg->id, exchange.server_time_ms());  // an OCO leg takes its list with it
        return ok_reply(reply);
    }

    // What became of an order: its listing while it stands, else the state it left the book in.
    Reply query_order(const RecordedRequest& r) {
        std::lock_guard guard(m);
        if (auto bad = one_order_refusal(r)) return *bad;
        Account& acct = named_by_flag(r);
        const Wire wire(acct);
        // A standing order is found first; otherwise the closed records are scanned, and an order
        // in neither answers -2013.
        if (const auto [e, l] = standing_named(acct, r); e) return ok_reply(wire.open_order(*e, *l));
        for (const Closed& c : acct.closed())
            if (names(r, c.leg)) return ok_reply(wire.order_record(c.entry, c.leg, c.status));
        return error_reply(-2013, "Order does not exist.");
    }

    // The account's orders of the pair placed at or after "startTime", standing or gone, by id.
    Reply all_orders(const RecordedRequest& r) {
        std::lock_guard guard(m);
        Reader rd{r, {}};
        if (auto bad = wrong_symbol(rd.text("symbol"))) return rd.fail ? *rd.fail : *bad;
        Account& acct = named_by_flag(r);
        const Wire wire(acct);
        long long since = 0;
        // Without startTime, since stays 0 and every order is included.
        if (const auto t = r.param("startTime")) since = std::stoll(*t);
        std::vector<std::pair<long long, Json>> found;
        for (const Closed& c : acct.closed())
            if (c.entry.time_ms >= since) found.emplace_back(c.leg.id, wire.order_record(c.entry, c.leg, c.status));
        for (const Entry& e : acct.entries())
            for (const Leg& l : e.legs)
                if (e.time_ms >= since) found.emplace_back(l.id, wire.open_order(e, l));
        // Closed and standing orders are merged into one list ordered by leg id.
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        Json out = Json::array();
        for (auto& [id, o] : found) out.push_back(std::move(o));
        return ok_reply(out);
    }

    // Checks run in the exchange's order: mandatory symbol, side and type; then the symbol, side
    // value and type; then quantity, prices and filters; then funds. An order id is drawn only
    // after every check passes, so a refused order uses none.
    Reply new_order(const RecordedRequest& r) {
        std::lock_guard guard(m);
        Reader rd{r, {}};
        const std::string symbol = rd.text("symbol");
        const std::string side = rd.text("side");
        const std::string type = rd.text("type");
        if (rd.fail) return *rd.fail;
        if (auto bad = wrong_symbol(symbol)) return *bad;
        if (side != "BUY" && side != "SELL") return error_reply(-1102, mandatory_msg("side"));
        if (std::none_of(std::begin(ORDER_TYPES), std::end(ORDER_TYPES), [&](const char* t) { return type == t; }))
            return error_reply(-1116, "Invalid orderType.");
        const std::string side_effect = r.param("sideEffectType").value_or("NO_SIDE_EFFECT");
        const bool iso = r.param("isIsolated") == "TRUE";
        Account& acct = named_by_flag(r);
        const Wire wire(acct);
        const Units p = market.price();
        const long long now = exchange.server_time_ms();
        // Names the order this request places and dates it.
        const auto stamp = [&](Entry& e, long long id) {
            e.legs.front().id = id;
            e.legs.front().client_id = client_id(id);
            e.side_effect = side_effect;
            e.isolated = iso;
            e.time_ms = now;
            e.update_ms = now;
        };
        // MARKET and LIMIT orders answer in full by default, the others with an acknowledgement.
        const bool full =
            r.param("newOrderRespType").value_or(type == "MARKET" || type == "LIMIT" ? "FULL" : "ACK") != "ACK";

        // A market order fills at once at the current price and never stands.
        if (type == "MARKET") {
            Units qty = 0;
            // quantity wins when both it and quoteOrderQty are sent.
            if (rd.has("quantity")) {
                qty = rd.amount("quantity");
            } else if (rd.has("quoteOrderQty")) {
                // The exchange buys what the quote amount pays for, in whole lot steps.
                qty = quotient(rd.amount("quoteOrderQty"), p);
                // E.g. a quote amount of 100 at price 60000 gives about 0.0016667, which is cut to
                // 0.00166 with the default step.
                if (market.step() > 0) qty -= qty % market.step();
            } else {
                return error_reply(-1102,
                                   "Param 'quantity' or 'quoteOrderQty' must be sent, but both were empty/null!");
            }
            if (rd.fail) return *rd.fail;
            if (auto bad = lot_check(qty, true)) return *bad;
            if (auto bad = notional_check(qty, p)) return *bad;
            const bool buy = side == "BUY";
            Units borrowed = 0;
            // A BUY needs quote worth qty at the current price, a SELL the base qty itself;
            // make_free may borrow under the side effect and reports how much through borrowed.
            if (auto no = acct.make_free(buy ? market.opt().quote : market.opt().base, buy ? mul(qty, p, true) : qty,
                                         side_effect, borrowed))
                return error_reply(no->code, no->msg, no->status);
            const long long id = market.next_order_id();
            Entry e;
            // The market leg has no limit or stop price; stamp fills in its id and client id.
            e.legs.push_back(Leg{0, type, 0, 0, ""});
            e.side = side;
            e.qty = qty;
            stamp(e, id);
            const FillResult f = acct.fill_now(e, p);
            // The fill has already happened; an ACK reply only leaves out its details.
            if (!full) return ok_reply(wire.ack(id, iso, now));
            return ok_reply(wire.full_fill(id, side, type, 0, qty, f, iso, now, borrowed,
                                           buy ? market.opt().quote : market.opt().base));
        }

        // For the other types quantity is always required, price only when the type has a limit
        // price, and stopPrice only for stops.
        const Units qty = rd.amount("quantity");
        const Units limit = has_limit_price(type) ? rd.amount("price") : 0;
        const Units stop = has_stop(type) ? rd.amount("stopPrice") : 0;
        // LIMIT_MAKER needs no timeInForce; the other limit-priced types record -1102 without it.
        if (type != "LIMIT_MAKER" && has_limit_price(type)) rd.text("timeInForce");
        if (rd.fail) return *rd.fail;
        if (auto bad = lot_check(qty, false)) return *bad;
        if (has_limit_price(type))
            if (auto bad = price_check(limit)) return *bad;
        if (has_stop(type))
            if (auto bad = price_check(stop)) return *bad;
        Entry e;
        e.legs.push_back(Leg{0, type, limit, stop, ""});
        e.side = side;
        e.qty = qty;
        // The notional is checked against the leg's trade price rather than the market price.
        if (auto bad = notional_check(qty, e.legs.front().trade_price())) return *bad;
        // A stop that the current price already sets off is refused, not filled.
        if (has_stop(type) && would_trigger(type, side, stop, p))
            return error_reply(-2010, "Order would trigger immediately.");
        // A non-stop order that crosses the price fills now: e.g. a SELL LIMIT at 59000 with the
        // price at 60000 (60000 >= 59000) fills at once, at 60000, since fill_now is given p.
        const bool marketable = !has_stop(type) && (side == "SELL" ? p >= limit : p <= limit);
        // A LIMIT_MAKER may only rest on the book.
        if (type == "LIMIT_MAKER" && marketable) return error_reply(-2010, "Order would immediately match and take.");

        const bool buy = side == "BUY";
        const std::string lock_asset = buy ? market.opt().quote : market.opt().base;
        // The lock is computed and freed before the marketable branch, so even an order that fills
        // at once must find the funds.
        const Units lock = acct.lock_for(e, qty);
        Units borrowed = 0;
        if (auto no = acct.make_free(lock_asset, lock, side_effect, borrowed))
            return error_reply(no->code, no->msg, no->status);
        const long long id = market.next_order_id();
        stamp(e, id);
        if (marketable) {
            const FillResult f = acct.fill_now(e, p);
            if (!full) return ok_reply(wire.ack(id, iso, now));
            return ok_reply(wire.full_fill(id, side, type, limit, qty, f, iso, now, borrowed, lock_asset));
        }
        // Only a resting order records what it locked and borrowed; with autoRepayAtCancel=FALSE
        // it records 0 borrowed.
        e.lock_asset = lock_asset;
        e.lock = lock;
        e.borrowed_asset = lock_asset;
        e.borrowed = r.param("autoRepayAtCancel") == "FALSE" ? 0 : borrowed;
        acct.stand(e);
        // Any newOrderRespType other than "ACK" makes full true, so an unknown value gets the full
        // reply.
        if (full) return ok_reply(wire.full_new(e, e.legs.front(), now));
        return ok_reply(wire.ack(id, iso, now));
    }

    // Builds a two-leg list: the stop leg first, then a LIMIT_MAKER at price, both for the same
    // quantity.
    Reply new_oco(const RecordedRequest& r) {
        std::lock_guard guard(m);
        Reader rd{r, {}};
        const std::string symbol = rd.text("symbol");
        const std::string side = rd.text("side");
        const Units qty = rd.amount("quantity");
        const Units limit = rd.amount("price");
        const Units stop = rd.amount("stopPrice");
        // stopLimitPrice decides the stop leg's type; with it, stopLimitTimeInForce is required,
        // and without it sending one is refused with -1106.
        const bool stop_limited = rd.has("stopLimitPrice");
        const Units stop_limit = stop_limited ? rd.amount("stopLimitPrice") : 0;
        if (stop_limited) rd.text("stopLimitTimeInForce");
        if (rd.fail) return *rd.fail;
        if (auto bad = wrong_symbol(symbol)) return *bad;
        if (side != "BUY" && side != "SELL") return error_reply(-1102, mandatory_msg("side"));
        if (!stop_limited && rd.has("stopLimitTimeInForce"))
            return error_reply(-1106, "Parameter 'stopLimitTimeInForce' sent when not required.");
        if (auto bad = lot_check(qty, false)) return *bad;
        for (Units v : {limit, stop})
            if (auto bad = price_check(v)) return *bad;
        if (stop_limited)
            if (auto bad = price_check(stop_limit)) return *bad;
        Entry e;
        // Without a stop limit, the stop leg's price is 0.
        e.legs.push_back(Leg{0, stop_limited ? "STOP_LOSS_LIMIT" : "STOP_LOSS", stop_limit, stop, ""});
        e.legs.push_back(Leg{0, "LIMIT_MAKER", limit, 0, ""});
        e.side = side;
        e.qty = qty;
        for (const Leg& l : e.legs)
            if (auto bad = notional_check(qty, l.trade_price())) return *bad;
        const Units p = market.price();
        const bool buy = side == "BUY";
        // A BUY needs limit < price < stop, a SELL limit > price > stop. E.g. a SELL with limit
        // 61000, stop 59000 and price 60000 passes; at price 62000 it is refused with -2010.
        if (buy ? !(limit < p && p < stop) : !(limit > p && p > stop))
            return error_reply(-2010, "The relationship of the prices for the orders is not correct.");

        // One lock for both legs: a SELL's coins, a BUY's quote at the dearer of its prices.
        const std::string lock_asset = buy ? market.opt().quote : market.opt().base;
        Account& acct = named_by_flag(r);
        const Units lock = acct.lock_for(e, qty);
        const std::string side_effect = r.param("sideEffectType").value_or("NO_SIDE_EFFECT");
        Units borrowed = 0;
        if (auto no = acct.make_free(lock_asset, lock, side_effect, borrowed))
            return error_reply(no->code, no->msg, no->status);
        // Each leg gets its own order id before the list id is drawn.
        for (Leg& l : e.legs) {
            l.id = market.next_order_id();
            l.client_id = client_id(l.id);
        }
        e.list_id = market.next_list_id();
        e.list_client_id = "sim-list-" + std::to_string(e.list_id);
        e.side_effect = side_effect;
        e.isolated = r.param("isIsolated") == "TRUE";
        e.time_ms = exchange.server_time_ms();
        e.update_ms = e.time_ms;
        e.lock_asset = lock_asset;
        e.lock = lock;
        e.borrowed_asset = lock_asset;
        e.borrowed = r.param("autoRepayAtCancel") == "FALSE" ? 0 : borrowed;
        acct.stand(e);
        Json reply = Wire(acct).list_report(e, "EXEC_STARTED", "NEW", e.isolated, e.time_ms);
        // The borrow fields appear only when make_free actually borrowed.
        if (borrowed > 0) {
            reply["marginBuyBorrowAmount"] = units_text(borrowed);
            reply["marginBuyBorrowAsset"] = lock_asset;
        }
        return ok_reply(reply);
    }

    // Moves debt in either account; the isolated one also needs symbol to be the pair, so a
    // missing symbol is refused there.
    Reply borrow_repay(const RecordedRequest& r) {
        std::lock_guard guard(m);
        Reader rd{r, {}};
        const std::string asset = rd.text("asset");
        const Units amount = rd.amount("amount");
        const std::string type = rd.text("type");
        if (rd.fail) return *rd.fail;
        if (const auto s = r.param("symbol"); r.param("isIsolated") == "TRUE" && s != market.opt().symbol)
            return error_reply(-1121, "Invalid symbol.");
        Account& acct = named_by_flag(r);
        if (type == "BORROW") {
            // The account's max_borrowable caps each borrow.
            if (amount > acct.max_borrowable(asset))
                return error_reply(-3006, "Your borrow amount has exceed maximum borrow amount.");
            acct.borrow(asset, amount);
        } else if (type == "REPAY") {
            const Balance& b = acct.balance(asset);
            // A repay may cover principal plus interest but no more, and must come from the free
            // balance; -3015 is checked before -3041.
            if (amount > b.borrowed + b.interest) return error_reply(-3015, "Repay amount exceeds borrow amount.");
            if (amount > b.free) return error_reply(-3041, "Balance is not enough");
            acct.repay(asset, amount);
        } else {
            return error_reply(-1102, mandatory_msg("type"));
        }
        // Pre-increment, so the first transaction id is 100000001.
        return ok_reply(Json{{"tranId", ++tran_id}});
    }

    using Handler = Reply (Impl::*)(const RecordedRequest&);

    // The next request of a route answered now, carried out later.
    struct Hold {
        Reply reply;
        // Seconds on the exchange's clock, turned into whole milliseconds cut toward zero.
        double delay_s = 0.0;
    };
    // A held-back request waiting to be carried out; the request is stored by value, so it
    // outlives the call that brought it.
    struct Pending {
        std::int64_t due_ms = 0;
        RecordedRequest request;
        // The member handler later invoked on the same Impl.
        Handler handler = nullptr;
    };
    // A refusal armed by another route's request.
    struct Trigger {
        std::string method;
        std::string path;
        Reply reply;
    };

    // The request is held back when the route asks for it: answered now, acted on later.
    std::optional<Reply> hold_back(const RecordedRequest& r, Handler handler) {
        std::lock_guard guard(m);
        // One hold per request, keyed like moves. A held request skips its queued price move and
        // its handler for now, and the client sees the canned reply.
        const auto q = holds.find(r.method + " " + r.path);
        if (q == holds.end() || q->second.empty()) return std::nullopt;
        const Hold h = q->second.front();
        q->second.pop_front();
        // E.g. delay_s 1.5 becomes due 1500 ms after the current server time.
        const auto delay_ms = static_cast<std::int64_t>(h.delay_s * 1000.0);
        pending.push_back(Pending{exchange.server_time_ms() + delay_ms, r, handler});
        return h.reply;
    }

    // Carries out the held-back requests whose time has come, the oldest first.
    void act_due() {
        // Due requests are copied out under m and run after m is released, since every handler
        // locks m itself. Copy and erase use the same predicate, so each due request runs once, in
        // the order it was held; their replies are dropped.
        std::vector<Pending> due;
        {
            std::lock_guard guard(m);
            const std::int64_t now = exchange.server_time_ms();
            const auto ready = [now](const Pending& p) { return p.due_ms <= now; };
            std::copy_if(pending.begin(), pending.end(), std::back_inserter(due), ready);
            pending.erase(std::remove_if(pending.begin(), pending.end(), ready), pending.end());
        }
        for (const Pending& p : due) (this->*p.handler)(p.request);
    }

    // Pops at most one trigger per request of the trigger route and passes its reply to the
    // exchange's one-off reply for the target route, after releasing m.
    void arm_triggers(const RecordedRequest& r) {
        std::optional<Trigger> t;
        {
            std::lock_guard guard(m);
            const auto q = triggers.find(r.method + " " + r.path);
            if (q == triggers.end() || q->second.empty()) return;
            t = q->second.front();
            q->second.pop_front();
        }
        exchange.reply_once(t->method, t->path, t->reply.status, t->reply.body);
    }

    // The starting point of borrow-repay tranIds.
    long long tran_id = 100000000;                       // guarded by m
    std::map<std::string, std::deque<Units>> moves;  // by route; guarded by m
    std::map<std::string, std::deque<Hold>> holds;     // by route; guarded by m
    std::vector<Pending> pending;                      // guarded by m
    std::map<std::string, std::deque<Trigger>> triggers;  // by trigger route; guarded by m
};

// Delegates with default Options.
MarginSim::MarginSim(FakeExchange& exchange) : MarginSim(exchange, Options{}) {}

// _opt is declared before _impl, so it is already set when Impl is built from it.
MarginSim::MarginSim(FakeExchange& exchange, Options options)
    : _exchange(exchange), _opt(std::move(options)), _impl(std::make_shared<Impl>(exchange, _opt)) {
    // The handlers share the state, so they stay valid whichever of sim and exchange goes first.
    auto route = [&](const char* method, const char* path, Reply (Impl::*fn)(const RecordedRequest&)) {
        _exchange.on(method, path, [impl = _impl, fn](const RecordedRequest& r) {
            // Held-back requests due by now run before this one, so their effects show in its
            // answer.
            impl->act_due();
            // A held request is answered with the canned reply; triggers still arm, but no queued
            // price move is consumed.
            if (auto held = impl->hold_back(r, fn)) {
                impl->arm_triggers(r);
                return *held;
            }
            impl->move_if_queued(r);
            const Reply reply = ((*impl).*fn)(r);
            // Triggers arm after the reply is computed, so they affect only later requests.
            impl->arm_triggers(r);
            return reply;
        });
    };
    route("GET", "/api/v3/ticker/price", &Impl::ticker);
    route("GET", "/api/v3/exchangeInfo", &Impl::exchange_info);
    route("GET", "/sapi/v1/margin/isolated/account", &Impl::isolated_account);
    route("GET", "/sapi/v1/margin/account", &Impl::cross_account);
    route("GET", "/sapi/v1/margin/maxBorrowable", &Impl::max_borrowable);
    route("GET", "/sapi/v1/margin/openOrders", &Impl::open_orders);
    route("DELETE", "/sapi/v1/margin/openOrders", &Impl::cancel_all);
    route("DELETE", "/sapi/v1/margin/order", &Impl::cancel_one);
    route("GET", "/sapi/v1/margin/order", &Impl::query_order);
    route("GET", "/sapi/v1/margin/allOrders", &Impl::all_orders);
    route("POST", "/sapi/v1/margin/order", &Impl::new_order);
    route("POST", "/sapi/v1/margin/order/oco", &Impl::new_oco);
    route("POST", "/sapi/v1/margin/borrow-repay", &Impl::borrow_repay);
}

MarginSim::~MarginSim() = default;

// Replaces the asset's whole balance; the amounts are turned into 1e-8 units.
void MarginSim::set_asset(const std::string& name, const SimAsset& a, SimAccount account) {
    std::lock_guard lock(_impl->m);
    _impl->account(account).balance(name) =
        Balance{units_of(a.free), units_of(a.locked), units_of(a.borrowed), units_of(a.interest)};
}

SimAsset MarginSim::asset(const std::string& name, SimAccount account) const {
    std::lock_guard lock(_impl->m);
    const auto& all = _impl->account(account).balances();
    // The asset is looked up with find, so an unknown asset returns all zeros.
    const auto it = all.find(name);
    if (it == all.end()) return SimAsset{};
    const Balance& b = it->second;
    return SimAsset{value_of(b.free), value_of(b.locked), value_of(b.borrowed), value_of(b.interest)};
}

void MarginSim::set_max_borrowable(const std::string& asset, double amount, SimAccount account) {
    std::lock_guard lock(_impl->m);
    _impl->account(account).max_borrowable(asset) = units_of(amount);
}

double MarginSim::max_borrowable(const std::string& asset, SimAccount account) const {
    std::lock_guard lock(_impl->m);
    return value_of(_impl->account(account).max_borrowable(asset));
}

// Adds to interest alone, leaving borrowed and max_borrowable as they are.
void MarginSim::add_interest(const std::string& asset, double amount, SimAccount account) {
    std::lock_guard lock(_impl->m);
    _impl->account(account).balance(asset).interest += units_of(amount);
}

void MarginSim::accrue_interest(double rate) {
    std::lock_guard lock(_impl->m);
    _impl->isolated.accrue_interest(rate);
    _impl->cross.accrue_interest(rate);
}

// Server time is read before m is taken; move_price needs m held.
void MarginSim::set_price(double price) {
    const long long now = _exchange.server_time_ms();
    std::lock_guard lock(_impl->m);
    _impl->move_price(units_of(price), now);
}

double MarginSim::price() const {
    std::lock_guard lock(_impl->m);
    return value_of(_impl->market.price());
}

void MarginSim::move_price_on_next(const std::string& method, const std::string& path, double price) {
    std::lock_guard lock(_impl->m);
    _impl->moves[method + " " + path].push_back(units_of(price));
}

void MarginSim::fill_partly(long long order_id, double qty) {
    const long long now = _exchange.server_time_ms();
    std::lock_guard lock(_impl->m);
    // Picks the isolated account when it holds the order, otherwise the cross one.
    Account& acct = _impl->isolated.entry_of(order_id) ? _impl->isolated : _impl->cross;
    acct.fill_partly(order_id, units_of(qty), now);  // throws when neither account has it
}

// One SimOrder per leg; working is true for a leg without a stop or one whose stop has triggered.
std::vector<SimOrder> MarginSim::open_orders(SimAccount account) const {
    std::lock_guard lock(_impl->m);
    std::vector<SimOrder> out;
    for (const Entry& e : _impl->account(account).entries())
        for (const Leg& l : e.legs)
            out.push_back(SimOrder{l.id, e.list_id, e.side, l.type, value_of(e.qty), value_of(l.price),
                                   value_of(l.stop), e.side_effect, value_of(e.executed), l.stop == 0 || l.triggered});
    return out;
}

// Returns a copy of the fills, taken under the lock.
std::vector<SimFill> MarginSim::fills(SimAccount account) const {
    std::lock_guard lock(_impl->m);
    return _impl->account(account).fills;
}

// Passes straight to the exchange; the sim's own state is untouched.
void MarginSim::refuse_next(const std::string& method, const std::string& path, int status, std::string body,
                            ReplyHeaders headers) {
    _exchange.reply_once(method, path, status, std::move(body), std::move(headers));
}

void MarginSim::answer_late(const std::string& method, const std::string& path, int delay_ms) {
    _exchange.answer_late(method, path, delay_ms);
}

void MarginSim::cut_after_acting(const std::string& method, const std::string& path) {
    _exchange.cut_after_acting(method, path);
}

void MarginSim::answer_after_acting(const std::string& method, const std::string& path, int status,
                                    std::string body) {
    _exchange.answer_after_acting(method, path, status, std::move(body));
}

// Queued under m per route; the next request of that route takes the oldest hold.
void MarginSim::act_later(const std::string& method, const std::string& path, int status, std::string body,
                          double delay_s) {
    std::lock_guard lock(_impl->m);
    _impl->holds[method + " " + path].push_back(Impl::Hold{Reply{status, std::move(body)}, delay_s});
}

// Keyed by the trigger route; each request of that route arms at most one queued refusal.
void MarginSim::refuse_after(const std::string& trigger_method, const std::string& trigger_path,
                             const std::string& method, const std::string& path, int status, std::string body) {
    std::lock_guard lock(_impl->m);
    _impl->triggers[trigger_method + " " + trigger_path].push_back(
        Impl::Trigger{method, path, Reply{status, std::move(body)}});
}

}  // namespace velmora::testing
