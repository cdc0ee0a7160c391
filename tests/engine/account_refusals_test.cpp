// Refusals of the protective orders against the simulated account. A refusal that would come
// back unchanged (a filter, the balance, the prices) is not sent again; any other (a rate limit,
// a ban, the clock, a 5xx) is tried again on a later guard run, not before the wait the exchange
// named, and ends the attempt at once so no lone order takes the OCO's place.
#include "tests/engine/account_rig.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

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
         "⚠️ SL/TP esito sconosciuto: HTTP 503 ", 12.0, false},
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

}  // namespace
}  // namespace velmora::testing
