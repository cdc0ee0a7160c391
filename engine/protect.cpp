#include "core/local_time.h"
#include "core/text.h"
#include "core/utc_time_iso.h"
#include "engine/own_long.h"
#include "engine/protection.h"
#include "engine/reply_fields.h"
#include "engine/trader_engine.h"
#include "net/http_client.h"
#include "notify/emailer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace velmora {

namespace engine_detail {

namespace {

bool starts_with(const std::string& s, const char* head) { return s.rfind(head, 0) == 0; }

// Why a refusal that would come back unchanged came: -2010 shares its code between a balance the
// account lacks, prices the market stands against and prices that can never stand; some report
// the prices' relationship with -1013, the code of the filters.
RefusedFor refused_for(const std::exception& e) {
    const auto* x = dynamic_cast<const ExchangeError*>(&e);
    if (!x || (x->code() != -2010 && x->code() != -1013)) return RefusedFor::good;
    const std::string what = e.what();
    const auto says = [&](const char* text) { return what.find(text) != std::string::npos; };
    if (x->code() == -2010 && says("insufficient balance")) return RefusedFor::balance;
    if (says("would trigger immediately") || says("relationship of the prices") ||
        says("would immediately match and take") || says("Filter failure: PRICE_FILTER") ||
        says("Filter failure: PERCENT_PRICE"))
        return RefusedFor::price;
    return RefusedFor::good;
}

// Whether a refusal still holds: see still_refused. `stands`: the order can stand at `price`.
bool holds(const OrderRefusal& r, double now, double price, bool stands) {
    switch (r.why) {
    case RefusedFor::nothing:
        return false;
    case RefusedFor::balance:
        return now < r.at + BALANCE_REFUSAL_S;
    case RefusedFor::price:
        return !(price > 0.0 && price != r.price && stands);
    case RefusedFor::good:
        break;
    }
    return true;
}

// An order id as the exchange gives them: a whole number above 0 that a signed 64-bit integer
// holds, as a number or as digits.
bool order_id_reads(const Json& id) {
    if (id.is_number_unsigned()) return id.get<std::uint64_t>() - 1 < std::uint64_t{INT64_MAX};
    if (id.is_number_integer()) return id.get<std::int64_t>() > 0;
    if (!id.is_string()) return false;
    const std::string& t = id.get_ref<const std::string&>();
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && end == t.data() + t.size() && !t.empty() && t[0] != '-' && v > 0;
}

// The "orderId" of each order a placement made that reads as one: an OCO's legs, or the one order.
std::vector<Json> order_ids(const Json& reply) {
    std::vector<Json> ids;
    if (!reply.is_object()) return ids;
    const auto add = [&](const Json& o) {
        if (const auto id = o.find("orderId"); id != o.end() && order_id_reads(*id)) ids.push_back(*id);
    };
    if (const auto legs = reply.find("orders"); legs != reply.end() && legs->is_array()) {
        for (const Json& o : *legs)
            if (o.is_object()) add(o);
    } else {
        add(reply);
    }
    return ids;
}

// A member as upper-case text; missing reads as "".
std::string text_member(const Json& order, const char* key) {
    const auto it = order.find(key);
    return it == order.end() ? std::string() : upper_ascii(json_text(*it));
}

}  // namespace

std::string price_text(double price) { return fixed_text(price, 8); }

StandingProtection standing_protection(const Json& orders, const std::string& closing_side) {
    StandingProtection p;
    if (!orders.is_array()) return p;
    const bool sells = closing_side == "SELL";
    for (const Json& o : orders) {
        if (!o.is_object()) continue;
        if (text_member(o, "side") != closing_side) continue;
        const std::string type = text_member(o, "type");
        if (starts_with(type, "STOP_LOSS")) {
            p.have_sl = true;
            // The stop that triggers first: a sell's highest, a buy's lowest.
            double stop = 0.0;
            try {
                stop = decimal_member(o, "stopPrice");
            } catch (const std::exception&) {
                stop = 0.0;
            }
            if (stop > 0 && (p.sl_stop == 0.0 || (sells ? stop > p.sl_stop : stop < p.sl_stop))) p.sl_stop = stop;
        }
        // LIMIT_MAKER is how the exchange lists the limit leg of an OCO order.
        if (type == "LIMIT" || type == "LIMIT_MAKER" || starts_with(type, "TAKE_PROFIT")) {
            p.have_tp = true;
            if (const auto id = o.find("orderId"); id != o.end() && json_truthy(*id)) p.tp_ids.push_back(*id);
        }
    }
    return p;
}

ProtectivePrices protective_prices(bool is_long, double entry, double sl_pct, double tp_pct, double tick) {
    const Rounding rounding = is_long ? ROUND_DOWN : ROUND_UP;
    ProtectivePrices p;
    if (_stop_loss_priced(sl_pct, is_long)) p.sl = scale_to_step(entry, is_long ? -sl_pct : sl_pct, tick, rounding);
    if (tp_pct > 0) p.tp = scale_to_step(entry, is_long ? tp_pct : -tp_pct, tick, rounding);
    return p;
}

double cover_debt(double debt) { return debt / (1.0 - FEE_RATE); }

double protective_qty(bool is_long, double wanted, const DebtPosition& held) {
    if (is_long) return wanted > 0 ? std::min(wanted, held.free_base) : held.free_base;
    return std::max(0.0, cover_debt(held.borrowed_base) - held.free_base);
}

double to_lot(double qty, double step, bool is_sell) {
    return step > 0 ? round_to_step(qty, step, is_sell ? ROUND_DOWN : ROUND_UP) : qty;
}

bool refused_for_good(const std::exception& e) {
    if (outcome_unknown(e)) return false;
    if (const auto* x = dynamic_cast<const ExchangeError*>(&e)) {
        const long status = x->status();
        if (status < 400 || status >= 500 || status == 429 || status == 418) return false;
        const int code = x->code();
        return code == -1013 || code == -2010 || (code <= -1100 && code >= -1199);
    }
    return dynamic_cast<const net::HttpError*>(&e) == nullptr;
}

bool within_price_filters(const ExchangeFilters& filters, const std::string& side, double order_price, double market) {
    try {
        const Json range = price_filter(filters);
        const double lowest = decimal_member(range, "minPrice");
        const double highest = decimal_member(range, "maxPrice");
        if ((lowest > 0 && order_price < lowest) || (highest > 0 && order_price > highest)) return false;
        const auto band = [&](const Json& f, const char* down, const char* up) {
            if (!json_truthy(f) || !(market > 0)) return true;
            const double d = decimal_member(f, down);
            const double u = decimal_member(f, up);
            return !(d > 0 && order_price < d * market) && !(u > 0 && order_price > u * market);
        };
        const bool sell = side == "SELL";
        return band(member_of(filters, "PERCENT_PRICE"), "multiplierDown", "multiplierUp") &&
               band(member_of(filters, "PERCENT_PRICE_BY_SIDE"), sell ? "askMultiplierDown" : "bidMultiplierDown",
                    sell ? "askMultiplierUp" : "bidMultiplierUp");
    } catch (const std::exception&) {
        return true;  // filters that do not read rule nothing out
    }
}

RefusedOrders still_refused(const GuardRefusal& last, const ProtectiveAttempt& attempt, double now, double price,
                            const ExchangeFilters& filters) {
    if (!(last.attempt == attempt)) return {};
    const bool is_long = attempt.side == "SELL";
    // A price band no move of the market brings the order into is no reason to send it again.
    const bool sl_stands =
        (is_long ? attempt.sl < price : attempt.sl > price) && within_price_filters(filters, attempt.side, attempt.sl, price);
    const bool tp_stands =
        (is_long ? attempt.tp > price : attempt.tp < price) && within_price_filters(filters, attempt.side, attempt.tp, price);
    const auto kept = [&](const OrderRefusal& r, bool stands) {
        return holds(r, now, price, stands) ? r : OrderRefusal{};
    };
    return RefusedOrders{kept(last.orders.oco, sl_stands && tp_stands), kept(last.orders.sl, sl_stands),
                         kept(last.orders.tp, tp_stands)};
}

bool all_refused(const RefusedOrders& refused, double sl_price, double tp_price) {
    return (!(sl_price > 0 && tp_price > 0) || refused.oco) && (!(sl_price > 0) || refused.sl) &&
           (!(tp_price > 0) || refused.tp);
}

double next_guard_run(double guard_next, double now, const NamedWait& wait) {
    return wait.s > 0 ? std::max(guard_next, now + std::min(wait.s, MAX_NAMED_WAIT_S)) : guard_next;
}

std::string guard_wait_line(double until, const NamedWait& wait) {
    std::string why = "HTTP " + std::to_string(wait.status);
    if (wait.code != 0) why += " (" + std::to_string(wait.code) + ")";
    const std::string named = fixed_text(std::ceil(wait.s), 0) + " s";
    if (wait.source == WaitSource::retry_after) why += ", Retry-After " + named;
    if (wait.source == WaitSource::ip_ban) why += ", ban IP per " + named;
    if (wait.s > MAX_NAMED_WAIT_S) why += ", ridotto a " + fixed_text(MAX_NAMED_WAIT_S / 60, 0) + " min";
    return "⏳ Guard SL/TP in pausa fino alle " + local_time_text(until) + " (ora locale): " + why;
}

}  // namespace engine_detail

using namespace engine_detail;


// One OCO order when both prices exist. When it is refused for good, or only one price exists,
// one order alone: two separate orders lock the same coins (a long's second one is refused) or
// can both fill (a short would buy twice), so the stop-loss stands, else the take-profit.
// A request that got no reply may have been placed: nothing more goes out beside it, and the
// guard looks at what stands on its next run. A refusal that need not come again (a rate limit,
// the clock) ends the attempt too: what went out next would meet the same refusal, or a
// stop-loss alone would stand where the OCO belongs, and the take-profit could never join it.
ProtectOutcome TraderEngine::_protect(BinanceMarginClient& cli, const std::string& symbol,
                                      const std::string& close_side, double qty, double sl_price, double tp_price,
                                      bool is_isolated, bool auto_repay, const RefusedOrders& refused,
                                      double sent_at, double price) {
    ProtectOutcome out;
    out.refused = refused;
    // True when nothing more may go out. `refusal` holds the order back: a held order is not
    // sent again, and a lasting refusal holds it.
    // `legs`: the orders a placement makes; `sl`, `tp`: what they protect with.
    const auto settled = [&](OrderRefusal& refusal, const std::function<Json()>& place,
                             const std::string& placed_line, size_t legs, bool sl, bool tp) {
        if (refusal) return false;
        try {
            const std::vector<Json> ids = order_ids(place());
            out.placed.insert(out.placed.end(), ids.begin(), ids.end());
            // Taken, but not named as placed orders are: known only once listed as sent.
            if (ids.size() < legs) out.unsure = true;
            out.took_sl = out.took_sl || sl;
            out.took_tp = out.took_tp || tp;
            _log(placed_line);
            return true;
        } catch (const std::exception& e) {
            if (outcome_unknown(e)) {
                out.unsure = true;
                _log("⚠️ SL/TP esito sconosciuto: " + std::string(e.what()) + " — ricontrollo al prossimo giro.");
            } else {
                _log("⚠️ SL/TP non piazzati: " + std::string(e.what()));
                if (refused_for_good(e)) {
                    refusal = OrderRefusal{refused_for(e), sent_at, price};
                    return false;
                }
            }
            if (const auto* x = dynamic_cast<const ExchangeError*>(&e))
                out.wait = NamedWait{x->wait_s(), x->status(), x->code(), x->wait_source()};
            return true;
        }
    };
    if (sl_price > 0 && tp_price > 0 &&
        settled(out.refused.oco,
                [&] {
                    return cli.place_oco_sl_tp(symbol, close_side, qty, tp_price, sl_price, sl_price, is_isolated,
                                               auto_repay);
                },
                "🛡️🎯 OCO SL/TP: SL=" + price_text(sl_price) + " TP=" + price_text(tp_price), 2, true, true))
        return out;
    if (sl_price > 0 &&
        settled(out.refused.sl,
                [&] { return cli.place_sl_stop_limit(symbol, close_side, qty, sl_price, is_isolated, auto_repay); },
                "🛡️ SL: " + price_text(sl_price), 1, true, false))
        return out;
    if (tp_price > 0)
        settled(out.refused.tp,
                [&] { return cli.place_tp_take_profit_limit(symbol, close_side, qty, tp_price, is_isolated, auto_repay); },
                "🎯 TP: " + price_text(tp_price), 1, false, true);
    return out;
}

// Prices come from the price read at the start of the trade, not the fill: the same reference
// the guard falls back to when it has no entry. The quantity comes from the account as the
// fill left it (`held`), since the fee was taken from the coins the opening order received.
void TraderEngine::_place_protective_orders(BinanceMarginClient& cli, const std::string& symbol,
                                            const std::string& signal, bool is_isolated, bool auto_repay, double sl_pct,
                                            double tp_pct, double price, double wanted, const DebtPosition& held) {
    if (!(wanted > 0) || !(sl_pct > 0 || tp_pct > 0)) return;
    try {
        const ExchangeFilters& filters = cli.exchange_filters(symbol);  // cached by the trade's client
        const double step = decimal_member(lot_filter(filters), "stepSize");
        const double tick = decimal_member(price_filter(filters), "tickSize");
        const bool is_long = signal == "buy";
        const double qty = to_lot(protective_qty(is_long, wanted, held), step, is_long);
        if (!(qty > 0)) throw std::runtime_error("no base to protect");
        const ProtectivePrices p = protective_prices(is_long, price, sl_pct, tp_pct, tick);
        const ProtectiveAttempt sent{symbol, is_long ? "SELL" : "BUY", qty, p.sl, p.tp};
        _placed = {symbol, is_isolated, {}, {}, 0};  // a new position: what protected the last one is not its own
        const double sent_at = _clock.now();
        const std::int64_t sent_ms = cli._ts();
        const ProtectOutcome outcome =
            _protect(cli, symbol, sent.side, qty, p.sl, p.tp, is_isolated, auto_repay, RefusedOrders{}, sent_at, price);
        // The guard sends these same orders again only once their refusals lapsed. Its prices come
        // from the entry record, the fill's average, so where that differs it tries once more.
        _guard_refused = GuardRefusal{sent, outcome.refused};
        _protected(sent, is_isolated, outcome, sent_at, sent_ms, false, false);
    } catch (const std::exception& e) {
        _log("⚠️ SL/TP non piazzati: " + std::string(e.what()));
    }
}

void TraderEngine::_protected(const ProtectiveAttempt& sent, bool is_isolated, const ProtectOutcome& outcome,
                              double sent_at, std::int64_t sent_ms, bool stood_sl, bool stood_tp) {
    // The exchange may still place an order sent without an answer until its time-out: nothing
    // goes out beside it before then, and a long that owes nothing knows it once it is listed.
    const double unsure_until = sent_at + SIGNED_TIMEOUT_S;
    note_own_orders(_last_entry, sent, is_isolated, outcome, unsure_until, sent_ms);
    if (_placed.symbol != sent.symbol || _placed.is_isolated != is_isolated) _placed = {sent.symbol, is_isolated, {}, {}, 0};
    _placed.ids.insert(_placed.ids.end(), outcome.placed.begin(), outcome.placed.end());
    if (outcome.unsure) {
        _placed.unsure = sent;
        _placed.unsure_sent_ms = sent_ms;
    }
    _hold_guard(outcome.wait);
    if (outcome.unsure) _guard_next = std::max(_guard_next, unsure_until);
    // The window shows what stands now, not what stood before these orders went out.
    try {
        LockGuard lock(_state_lock);
        _ui_state.have_sl = stood_sl || outcome.took_sl;
        _ui_state.have_tp = stood_tp || outcome.took_tp;
    } catch (...) {
    }
}

void TraderEngine::_hold_guard(const NamedWait& wait) {
    const double next = next_guard_run(_guard_next, _clock.now(), wait);
    // Said once per wait: the runs it skips stay quiet, and a wait within this one moves nothing.
    if (next > _guard_next) {
        _log(guard_wait_line(next, wait));
        _wait_said_until = std::max(_wait_said_until, next);
    }
    _guard_next = next;
}

bool TraderEngine::_exchange_waits(double now) {
    if (!_wait.holds(now)) return false;
    const double until = _wait.until();
    if (until > _wait_said_until) {
        _wait_said_until = until;
        _log("⏳ Exchange in pausa fino alle " + local_time_text(until) +
             " (ora locale): nessuna richiesta fino ad allora.");
    }
    return true;
}

// The mail goes out on the engine thread, so the engine waits for the whole SMTP exchange.
void TraderEngine::_send_trade_notice(const Settings& s, const std::string& symbol, const std::string& signal,
                                      const std::string& order_id) {
    if (!s.email_enabled) return;
    try {
        const EmailSender sender = EmailSender::from_settings(s);
        const std::string action = upper_ascii(signal) + " " + symbol;
        const std::string subject = "Velmora Drivix — " + action;
        const std::string body = "Azione eseguita: " + action + "\n" + "orderId: " + order_id + "\n" +
                                 "UTC: " + iso8601_text(_utc_now()) + "\n";
        sender.send(subject, body, _ca_file);
        _log("📧 Email inviata.");
    } catch (const std::exception& e) {
        _log("❌ Email FAIL: " + std::string(e.what()));
    }
}

}  // namespace velmora
