// Refusals of the protective orders against the simulated account. A refusal that would come
// back unchanged is not sent again while it holds: a filter's until the orders change, the
// balance's 60 s, the price's until the price moves where the order can stand. Any other (a rate
// limit, a ban, the clock, a 5xx) is tried again on a later guard run, not before the wait the
// exchange named nor more than 5 minutes later, and ends the attempt at once so no lone order
// takes the OCO's place.
#include "tests/engine/account_rig.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora::testing {
namespace {

const char* const TIME = "/api/v3/time";

// The IP ban's refusal, ending `seconds` after the exchange's now.
std::string banned_for(const AccountRig& rig, int seconds) {
    const std::int64_t until = rig.exchange.server_time_ms() + std::int64_t{seconds} * 1000;
    return R"({"code":-1003,"msg":"Way too much request weight used; IP banned until )" + std::to_string(until) +
           R"(. Please use the websocket for live updates to avoid bans."})";
}

// A long whose protection went missing: the next guard run puts it back.
void long_without_protection(AccountRig& rig) {
    rig.trade("buy");
    ASSERT_EQ(rig.sim.open_orders().size(), 2u);
    ASSERT_TRUE(rig.client().cancel_open_orders("BTCUSDC", true));
    ASSERT_TRUE(rig.sim.open_orders().empty());
}

TEST(AccountRefusals, APassingRefusalOfTheGuardIsTriedAgainAfterTheWaitItNamed) {
    struct Case {
        const char* name;
        std::function<void(AccountRig&)> refuse;  // the guard's OCO, answered without acting
        const char* line;
        double wait_s;      // no guard placement before it has passed
        bool clock_synced;  // the next signed call asks the exchange's time first
    };
    const Case cases[] = {
        {"429 -1003 with Retry-After: 30",
         [](AccountRig& rig) { rig.sim.refuse_next("POST", OCO, 429, TOO_MANY, {{"Retry-After", "30"}}); },
         "⚠️ SL/TP non piazzati: HTTP 429 ", 30.0, false},
        {"418 -1003 banned for 45 s",
         [](AccountRig& rig) { rig.sim.refuse_next("POST", OCO, 418, banned_for(rig, 45)); },
         "⚠️ SL/TP non piazzati: HTTP 418 ", 45.0, false},
        {"400 -1021 the timestamp outside recvWindow",
         [](AccountRig& rig) {
             rig.sim.refuse_next("POST", OCO, 400,
                                 R"({"code":-1021,"msg":"Timestamp for this request is outside of the recvWindow."})");
         },
         "⚠️ SL/TP non piazzati: HTTP 400 ", 12.0, true},
        {"503 answered without acting",
         [](AccountRig& rig) { rig.sim.refuse_next("POST", OCO, 503, "Service Unavailable"); },
         "⚠️ SL/TP esito sconosciuto: HTTP 503 ", SIGNED_TIMEOUT_S, false},  // it may still be placed until then
        {"503 with Retry-After: 20, answered without acting",
         [](AccountRig& rig) { rig.sim.refuse_next("POST", OCO, 503, "Service Unavailable", {{"Retry-After", "20"}}); },
         "⚠️ SL/TP esito sconosciuto: HTTP 503 ", 20.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        long_without_protection(rig);
        const double t1 = rig.clock.now() + 3;
        rig.clock.set(t1);
        c.refuse(rig);
        rig.log.clear();
        rig.exchange.clear_requests();
        rig.monitor_at(t1);
        EXPECT_EQ(rig.lines_with(c.line), 1u);
        // Nothing goes out beside the refused OCO: a stop-loss alone would keep the take-profit out.
        EXPECT_EQ(rig.exchange.count("POST", OCO), 1u);
        EXPECT_EQ(rig.exchange.count("POST", ORDER), 0u);
        EXPECT_TRUE(rig.sim.open_orders().empty());

        rig.log.clear();
        double t = t1 + 3;  // the monitor runs every 3 s
        for (; t < t1 + c.wait_s; t += 3) rig.monitor_at(t);
        EXPECT_EQ(rig.order_posts(), 1u);
        if (c.clock_synced) {
            EXPECT_GE(rig.exchange.count("GET", TIME), 1u);
        }
        rig.monitor_at(t);  // the first run once the wait is over
        EXPECT_EQ(rig.exchange.count("POST", OCO), 2u);
        expect_protected(rig, "long");
    }
}

// What the guard's wait line says: the local time it waits until, then why.
std::string wait_line(const std::string& until, const std::string& why) {
    return "⏳ Guard SL/TP in pausa fino alle " + until + " (ora locale): " + why;
}

// Whether `line` is `head`, a number of whole seconds (of any length, or none), then `tail`.
bool names_seconds(const std::string& line, const std::string& head, const std::string& tail) {
    if (line.size() < head.size() + tail.size() || line.rfind(head, 0) != 0) return false;
    if (line.compare(line.size() - tail.size(), tail.size(), tail) != 0) return false;
    const std::string middle = line.substr(head.size(), line.size() - head.size() - tail.size());
    return middle.find_first_not_of("0123456789") == std::string::npos;
}

std::vector<std::string> wait_lines(const AccountRig& rig) {
    std::vector<std::string> out;
    for (const auto& l : rig.log.lines())
        if (l.rfind("⏳ ", 0) == 0) out.push_back(l);
    return out;
}

// However long the exchange says to stay away (centuries, a ban until the year 3000, a number
// beyond any integer), the guard puts the stop-loss back after 5 minutes at most, and says once
// until when it waits. A ban in the past is no wait at all.
TEST(AccountRefusals, AHostileWaitHoldsTheGuardFiveMinutesAtMost) {
    const LocalZone zone("CET-1");
    const std::string until = "2024-01-01 13:05:03";  // 12:00:03 UTC, the refusal, and 5 minutes
    const std::string banned = R"({"code":-1003,"msg":"Way too much request weight used; IP banned until )";
    const std::string banned_tail = R"(. Please use the websocket for live updates to avoid bans."})";
    struct Case {
        const char* name;
        int status;
        std::string body;
        ReplyHeaders headers;
        double held_s;           // the refused OCO goes out again this long after
        std::string head, tail;  // the wait line: the seconds the exchange named come between
    };
    const Case cases[] = {
        {"Retry-After: 99999999999", 429, TOO_MANY, {{"Retry-After", "99999999999"}}, 300,
         wait_line(until, "HTTP 429 (-1003), Retry-After 99999999999 s, ridotto a 5 min"), ""},
        {"Retry-After: a date in the year 3000", 429, TOO_MANY, {{"Retry-After", "Wed, 01 Jan 3000 00:00:00 GMT"}},
         300, wait_line(until, "HTTP 429 (-1003), Retry-After "), " s, ridotto a 5 min"},
        {"Retry-After: 30 digits", 429, TOO_MANY, {{"Retry-After", "123456789012345678901234567890"}}, 300,
         wait_line(until, "HTTP 429 (-1003), Retry-After "), " s, ridotto a 5 min"},
        {"banned until the year 3000", 418, banned + "32503680000000" + banned_tail, {}, 300,
         wait_line(until, "HTTP 418 (-1003), ban IP per 30799569597 s, ridotto a 5 min"), ""},
        {"banned until INT64_MAX", 418, banned + "9223372036854775807" + banned_tail, {}, 300,
         wait_line(until, "HTTP 418 (-1003), ban IP per "), " s, ridotto a 5 min"},
        {"banned until a number of 30 digits", 418, banned + "123456789012345678901234567890" + banned_tail, {}, 300,
         wait_line(until, "HTTP 418 (-1003), ban IP per "), " s, ridotto a 5 min"},
        {"banned until INT64_MIN: over long ago", 418, banned + "-9223372036854775808" + banned_tail, {}, 12, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        long_without_protection(rig);
        const double t1 = utc_epoch(2024, 1, 1, 12, 0, 3.0);
        ASSERT_LT(rig.clock.now(), t1);
        rig.clock.set(t1);
        rig.sim.refuse_next("POST", OCO, c.status, c.body, c.headers);
        rig.log.clear();
        rig.exchange.clear_requests();
        rig.monitor_at(t1);
        ASSERT_EQ(rig.exchange.count("POST", OCO), 1u);
        const auto lines = wait_lines(rig);
        if (c.head.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(names_seconds(lines[0], c.head, c.tail)) << lines[0];
        }

        rig.log.clear();
        double t = t1 + 3;  // the monitor runs every 3 s
        for (; t < t1 + c.held_s; t += 3) rig.monitor_at(t);
        EXPECT_EQ(rig.order_posts(), 1u);
        rig.monitor_at(t);  // the first run once the wait is over
        EXPECT_EQ(rig.exchange.count("POST", OCO), 2u);
        expect_protected(rig, "long");
        EXPECT_TRUE(wait_lines(rig).empty());  // said once, not on every run it held back
    }
}

// A long whose price falls through its stop while the exchange holds the guard back is closed at
// market once the 5 minutes are over, not when the exchange's wait would end.
TEST(AccountRefusals, ALongPastItsStopDuringAHostileWaitIsClosedWithinFiveMinutes) {
    AccountRig rig;
    long_without_protection(rig);
    const double t1 = rig.clock.now() + 3;
    rig.clock.set(t1);
    rig.sim.refuse_next("POST", OCO, 429, TOO_MANY, {{"Retry-After", "99999999999"}});
    rig.exchange.clear_requests();
    rig.monitor_at(t1);
    ASSERT_TRUE(rig.sim.open_orders().empty());
    rig.sim.set_price(59000.0);  // below the stop at 59400

    double t = t1 + 3;
    for (; t <= t1 + 400 && rig.market_fills("SELL") == 0; t += 3) rig.monitor_at(t);
    EXPECT_EQ(rig.market_fills("SELL"), 1u);
    EXPECT_LE(t - 3, t1 + 300 + 12);
    EXPECT_EQ(rig.lines_with("⛔ Prezzo "), 1u);
    EXPECT_EQ(rig.order_posts(), 1u + 1u);  // the refused OCO and the close
}

// The trade's own protection is held back by a ban; when the guard tries again 5 minutes later
// the ban is still in force and holds it once more, and that new wait is said too.
TEST(AccountRefusals, ABanStillInForceHoldsTheGuardAgainAndSaysSo) {
    const LocalZone zone("CET-1");
    AccountRig rig;
    const std::string ban =
        R"({"code":-1003,"msg":"Way too much request weight used; IP banned until 32503680000000."})";
    rig.sim.refuse_next("POST", OCO, 418, ban);
    const double t0 = rig.clock.now();
    rig.trade("buy");
    ASSERT_EQ(rig.lines_with("✅ OPEN OK"), 1u);
    ASSERT_EQ(rig.clock.now(), t0);
    ASSERT_TRUE(rig.sim.open_orders().empty());
    auto lines = wait_lines(rig);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(names_seconds(lines[0], wait_line("2024-01-01 13:05:00", "HTTP 418 (-1003), ban IP per "),
                              " s, ridotto a 5 min"))
        << lines[0];

    rig.log.clear();
    rig.exchange.clear_requests();
    for (double t = t0 + 3; t < t0 + 300; t += 3) rig.monitor_at(t);
    EXPECT_EQ(rig.order_posts(), 0u);
    rig.sim.refuse_next("POST", OCO, 418, ban);
    rig.monitor_at(t0 + 300);
    EXPECT_EQ(rig.exchange.count("POST", OCO), 1u);
    lines = wait_lines(rig);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(names_seconds(lines[0], wait_line("2024-01-01 13:10:00", "HTTP 418 (-1003), ban IP per "),
                              " s, ridotto a 5 min"))
        << lines[0];

    rig.log.clear();
    for (double t = t0 + 303; t < t0 + 600; t += 3) rig.monitor_at(t);
    EXPECT_EQ(rig.exchange.count("POST", OCO), 1u);
    rig.monitor_at(t0 + 600);
    EXPECT_EQ(rig.exchange.count("POST", OCO), 2u);
    expect_protected(rig, "long");
    EXPECT_TRUE(wait_lines(rig).empty());
}

// A wait within the one that holds the guard moves nothing and says nothing; a longer one
// replaces it and is said.
TEST(AccountRefusals, OnlyAWaitThatHoldsTheGuardLongerIsSaid) {
    const LocalZone zone("UTC0");
    AccountRig rig;
    const double t0 = utc_epoch(2024, 1, 1, 12, 0, 0.0);
    rig.clock.set(t0);
    rig.engine->_guard_next = t0;
    const NamedWait retry{.s = 60, .status = 429, .code = -1003, .source = WaitSource::retry_after};
    const NamedWait ban{.s = 900.5, .status = 418, .code = -1003, .source = WaitSource::ip_ban};
    const NamedWait plain{.s = 20, .status = 503, .source = WaitSource::retry_after};
    struct Step {
        double at;
        NamedWait wait;
        double guard_next;
        const char* line;  // nullptr: none
    };
    const Step steps[] = {
        {t0, retry, t0 + 60, "2024-01-01 12:01:00 (ora locale): HTTP 429 (-1003), Retry-After 60 s"},
        {t0 + 10, retry, t0 + 70, "2024-01-01 12:01:10 (ora locale): HTTP 429 (-1003), Retry-After 60 s"},
        {t0 + 20, plain, t0 + 70, nullptr},
        {t0 + 30, NamedWait{}, t0 + 70, nullptr},
        {t0 + 40, ban, t0 + 340,
         "2024-01-01 12:05:40 (ora locale): HTTP 418 (-1003), ban IP per 901 s, ridotto a 5 min"},
        {t0 + 340, plain, t0 + 360, "2024-01-01 12:06:00 (ora locale): HTTP 503, Retry-After 20 s"},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.at - t0);
        rig.log.clear();
        rig.clock.set(st.at);
        rig.engine->_hold_guard(st.wait);
        EXPECT_DOUBLE_EQ(rig.engine->_guard_next, st.guard_next);
        const auto lines = wait_lines(rig);
        if (st.line) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], std::string("⏳ Guard SL/TP in pausa fino alle ") + st.line);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

// The trade's own protection meets a rate limit: its stop-loss alone would stand where the OCO
// belongs, so nothing more goes out, and the guard puts the OCO back once the wait is over.
TEST(AccountRefusals, ARateLimitOnTheTradesProtectionEndsItAndTheGuardWaits) {
    AccountRig rig;
    rig.sim.refuse_next("POST", OCO, 429, TOO_MANY, {{"Retry-After", "30"}});
    rig.trade("buy");
    ASSERT_EQ(rig.lines_with("✅ OPEN OK"), 1u);
    const auto reqs = rig.exchange.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().path, OCO);
    EXPECT_EQ(rig.exchange.count("POST", ORDER), 1u);  // the opening order
    EXPECT_TRUE(rig.sim.open_orders().empty());

    const double refused_at = rig.clock.now();
    rig.log.clear();
    rig.exchange.clear_requests();
    for (double t = refused_at + 3; t < refused_at + 30; t += 3) rig.monitor_at(t);
    EXPECT_EQ(rig.order_posts(), 0u);
    rig.monitor_at(refused_at + 30);
    EXPECT_EQ(rig.exchange.count("POST", OCO), 1u);
    expect_protected(rig, "long");
}

// The OCO is refused for good, the stop-loss alone only for now: the next run sends the
// stop-loss alone again, never the OCO, and the take-profit alone never went out beside it.
TEST(AccountRefusals, AfterALastingAndAPassingRefusalOnlyWhatMayStandIsSentAgain) {
    AccountRig rig;
    long_without_protection(rig);
    rig.sim.refuse_next("POST", OCO, 400,
                        R"({"code":-2010,"msg":"The relationship of the prices for the orders is not correct."})");
    rig.sim.refuse_next("POST", ORDER, 429, TOO_MANY);
    rig.exchange.clear_requests();
    const double t1 = rig.clock.now() + 3;
    rig.monitor_at(t1);
    EXPECT_EQ(rig.exchange.count("POST", OCO), 1u);
    ASSERT_EQ(rig.exchange.count("POST", ORDER), 1u);
    EXPECT_TRUE(rig.sim.open_orders().empty());

    rig.monitor_at(t1 + 12);
    EXPECT_EQ(rig.exchange.count("POST", OCO), 1u);
    const auto orders = rig.exchange.requests("POST", ORDER);
    ASSERT_EQ(orders.size(), 2u);
    for (const auto& o : orders) EXPECT_EQ(o.param("type"), "STOP_LOSS_LIMIT");
    const auto standing = rig.standing("SELL");
    ASSERT_EQ(standing.size(), 1u);
    EXPECT_EQ(standing[0].type, "STOP_LOSS_LIMIT");
}

// A Stop Loss % of 99.999 puts a long's stop at 0.60 USDC: worth less than the smallest order the
// exchange takes, the OCO and the stop-loss alone are refused for good, and the take-profit alone
// stands. The guard does not cancel it to try the same stop-loss again, at every run: it waits for
// a change. Another Stop Loss % is tried again, once; one that prices a stop that can stand
// protects the position.
TEST(AccountRefusals, AStopLossRefusedForGoodLeavesTheTakeProfitStandingUntilTheStopLossChanges) {
    const std::string refusal = "⚠️ SL/TP non piazzati: ";
    struct Case {
        const char* name;
        double later_sl;        // the Stop Loss % after the first 75 s
        size_t tries;           // guard placements then: a cycle of cancel, OCO, stop-loss, take-profit
        bool protected_after;   // by one OCO
    } cases[] = {
        {"nothing changes", 99.999, 0, false},
        {"another stop-loss, refused too", 99.998, 1, false},
        {"a stop-loss that can stand", 1.0, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        Settings s = rig.settings.get();
        s.sl_pct = 99.999;
        rig.settings.set(s);
        rig.trade("buy");
        ASSERT_EQ(rig.lines_with("✅ OPEN OK"), 1u);
        EXPECT_EQ(rig.lines_with(refusal), 2u);  // the OCO, then the stop-loss alone: one line each
        ASSERT_EQ(rig.standing("SELL").size(), 1u);
        EXPECT_EQ(rig.standing("SELL")[0].type, "TAKE_PROFIT_LIMIT");

        rig.log.clear();
        rig.exchange.clear_requests();
        rig.runs(25);  // 75 s
        EXPECT_EQ(rig.exchange.count("DELETE", ORDER), 0u);
        EXPECT_EQ(rig.order_posts(), 0u);
        EXPECT_EQ(rig.lines_with(refusal), 0u);
        ASSERT_EQ(rig.standing("SELL").size(), 1u);
        EXPECT_EQ(rig.standing("SELL")[0].type, "TAKE_PROFIT_LIMIT");

        rig.log.clear();
        rig.exchange.clear_requests();
        s.sl_pct = c.later_sl;
        rig.settings.set(s);
        rig.runs(25);
        EXPECT_EQ(rig.exchange.count("DELETE", ORDER), c.tries);
        EXPECT_EQ(rig.exchange.count("POST", OCO), c.tries);
        if (c.protected_after) {
            expect_protected(rig, "long");
        } else {
            EXPECT_EQ(rig.lines_with(refusal), 2 * c.tries);
            ASSERT_EQ(rig.standing("SELL").size(), 1u);
            EXPECT_EQ(rig.standing("SELL")[0].type, "TAKE_PROFIT_LIMIT");
        }
    }
}

// The exchange's refusals of prices that cannot stand where its market is.
const std::string WRONG_RELATIONSHIP =
    R"({"code":-2010,"msg":"The relationship of the prices for the orders is not correct."})";
const std::string TRIGGERS_AT_ONCE = R"({"code":-2010,"msg":"Order would trigger immediately."})";

// The position's lone take-profit, where the stop-loss should stand beside it.
void expect_take_profit_alone(const AccountRig& rig, const std::string& closing_side) {
    const auto standing = rig.standing(closing_side);
    ASSERT_EQ(standing.size(), 1u);
    EXPECT_EQ(standing[0].type, "TAKE_PROFIT_LIMIT");
}

// The OCO and the stop-loss alone are refused because the price stood past the stop for a moment
// (as the exchange saw it); the take-profit alone stands. Once the price reads elsewhere, where the
// stop can stand, the guard puts the stop-loss back with the take-profit as one OCO. Until then,
// with the price read where it was when the refusal came (60000, the trade's or the guard run's
// reading), nothing goes out again and the take-profit is not cancelled for nothing. Held until
// the orders change, the refusal would leave the position with its take-profit alone for as long
// as the settings stay.
TEST(AccountRefusals, AStopLossRefusedForThePriceComesBackOnceThePriceMovesWhereItCanStand) {
    struct Case {
        const char* name;
        std::function<void(AccountRig&)> refused;  // leaves the take-profit alone standing
        const char* pos;
        const char* closing_side;
        double back;  // the price later: the stop can stand there
    };
    const Case cases[] = {
        {"a long's OCO arrives as the price dips past its stop at 59400",
         [](AccountRig& rig) {
             rig.sim.move_price_on_next("POST", OCO, 59300.0);
             rig.trade("buy");
             ASSERT_GT(rig.debt("USDC"), 0.0);
         },
         "long", "SELL", 59900.0},
        {"a short's OCO arrives as the price jumps past its stop at 60600",
         [](AccountRig& rig) {
             rig.sim.move_price_on_next("POST", OCO, 60700.0);
             rig.trade("sell");
         },
         "short", "BUY", 60100.0},
        {"the guard's OCO and stop-loss refused for a price it did not read", [](AccountRig& rig) {
             long_without_protection(rig);
             rig.sim.refuse_next("POST", OCO, 400, WRONG_RELATIONSHIP);
             rig.sim.refuse_next("POST", ORDER, 400, TRIGGERS_AT_ONCE);
             rig.runs(4);
         },
         "long", "SELL", 60100.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        c.refused(rig);
        ASSERT_EQ(rig.lines_with("⚠️ SL/TP non piazzati: HTTP 400 "), 2u);  // the OCO, then the stop-loss alone
        expect_take_profit_alone(rig, c.closing_side);

        rig.sim.set_price(60000.0);
        rig.log.clear();
        rig.exchange.clear_requests();
        rig.runs(25);  // 75 s at the price read when it was refused
        EXPECT_EQ(rig.order_posts(), 0u);
        EXPECT_EQ(rig.exchange.count("DELETE", ORDER), 0u);
        expect_take_profit_alone(rig, c.closing_side);

        rig.sim.set_price(c.back);
        rig.runs(8);  // 24 s: two guard runs
        expect_protected(rig, c.pos);
        EXPECT_EQ(rig.exchange.count("DELETE", ORDER), 1u);  // the lone take-profit, for the OCO
        EXPECT_EQ(rig.exchange.count("POST", OCO), 1u);
        EXPECT_EQ(rig.exchange.count("POST", ORDER), 0u);
    }
}

// A Stop Loss % of 99.999 prices a stop the NOTIONAL filter refuses, at any price: the OCO and the
// stop-loss alone are refused for good. The take-profit alone meets "insufficient balance" for a
// moment. Once that refusal lapses, only the take-profit goes out again: the OCO and the stop-loss
// are refused for good still. Lapsing with it, they would go out again unchanged only to be
// refused again.
TEST(AccountRefusals, ABalanceRefusalThatLapsesSendsAgainOnlyWhatItRefused) {
    AccountRig rig;
    long_without_protection(rig);
    Settings s = rig.settings.get();
    s.sl_pct = 99.999;
    rig.settings.set(s);
    // The stop-loss alone is the first lone order, the take-profit the next.
    rig.sim.refuse_after("POST", ORDER, "POST", ORDER, 400,
                         R"({"code":-2010,"msg":"Account has insufficient balance for requested action."})");
    rig.log.clear();
    rig.exchange.clear_requests();
    const double t1 = rig.clock.now() + 3;
    rig.monitor_at(t1);
    ASSERT_EQ(rig.exchange.count("POST", OCO), 1u);
    ASSERT_EQ(rig.exchange.count("POST", ORDER), 2u);
    ASSERT_EQ(rig.lines_with("⚠️ SL/TP non piazzati: HTTP 400 "), 3u);
    ASSERT_TRUE(rig.sim.open_orders().empty());

    rig.log.clear();
    rig.exchange.clear_requests();
    for (double t = t1 + 3; t < t1 + 60; t += 3) rig.monitor_at(t);  // the balance refusal holds 60 s
    EXPECT_EQ(rig.order_posts(), 0u);
    rig.runs(25);  // the lapse, and 72 s after it
    EXPECT_EQ(rig.exchange.count("POST", OCO), 0u);
    const auto sent = rig.exchange.requests("POST", ORDER);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].param("type"), "TAKE_PROFIT_LIMIT");
    EXPECT_EQ(rig.lines_with("⚠️ SL/TP non piazzati: "), 0u);
    expect_take_profit_alone(rig, "SELL");
}

}  // namespace
}  // namespace velmora::testing
