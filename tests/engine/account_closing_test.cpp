// A long that owes nothing whose close went out without a readable answer, beside a user who
// holds coins apart and trades the same pair by hand: until the exchange's word on that close
// reads, neither the user's coins nor the long's may be taken for the other's.
#include "tests/engine/own_long_rig.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace velmora::testing {
namespace {

const std::string UNKNOWN_CLOSE = "⚠️ CLOSE: esito dell'ordine sconosciuto (HTTP 503 ";

// The price past the stop: the guard's runs until its close answers 503.
void guard_close_unanswered(AccountRig& rig) {
    rig.sim.set_price(59300.0);
    while (rig.lines_with(UNKNOWN_CLOSE) == 0 && rig.clock.now() < 1e12) rig.runs(1);
}

// The guard's close past the stop answers 503 and the exchange carries it out 5 s later. A SELL
// signal in between finds the long's coins still on the books and sends a close of its own: both
// fill, and the second sells the user's coins (then the SELL opens a short with what is left).
// The user loses at least the 0.01656 BTC the long had.
TEST(AccountClosing, ASellWhileTheGuardsCloseMayStillFillSendsNoSecondClose) {
    AccountRig rig;
    protected_beside(rig);
    rig.sim.act_later("POST", ORDER, 503, INTERNAL_ERROR, 5.0);
    guard_close_unanswered(rig);
    ASSERT_EQ(rig.market_fills("SELL"), 0u);

    rig.clock.set(rig.clock.now() + 1.0);
    rig.trade("sell");
    rig.runs(10);
    ASSERT_GE(rig.market_fills("SELL"), 1u) << "the late close never filled";
    EXPECT_EQ(rig.lines_with("🔁 Closing LONG..."), 0u) << "a second close of coins the first may still sell";
    EXPECT_NEAR(rig.held("BTC"), APART + OWN_COINS - OWN_LOT, 1e-12) << "the user's coins were sold";
}

// The guard's close past the stop is carried out and answered 503; the pair's order history
// names it as done, but its fill or its time does not read. Taken as having sold nothing, it
// leaves the long's 0.01656 BTC on the books: the guard sells them again, of the user's coins.
TEST(AccountClosing, AHistoryRecordOfTheCloseThatDoesNotReadSellsNoneOfTheUsersCoins) {
    struct Case {
        const char* name;
        const char* executed;
        bool time_reads;
    };
    const Case cases[] = {
        {"a fill below zero", "-0.01656000", true},
        {"a fill that is no amount", "all", true},
        {"a time that is no number", "0.01656000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        protected_beside(rig);
        // Once the close filled, the history holds its record, edited.
        rig.exchange.on("GET", ALL_ORDERS, [&rig, &c](const RecordedRequest& r) {
            Json out = Json::array();
            if (rig.market_fills("SELL") == 0) return Reply{200, out.dump()};
            const long long start = std::stoll(r.param("startTime").value_or("0"));
            Json time = start + 1000;
            if (!c.time_reads) time = "soon";
            out.push_back(Json{{"symbol", "BTCUSDC"},
                               {"orderId", 900001},
                               {"clientOrderId", "close"},
                               {"price", "0"},
                               {"origQty", "0.01656000"},
                               {"executedQty", c.executed},
                               {"cummulativeQuoteQty", "982.00800000"},
                               {"status", "FILLED"},
                               {"timeInForce", "GTC"},
                               {"type", "MARKET"},
                               {"side", "SELL"},
                               {"time", time},
                               {"updateTime", time},
                               {"isWorking", true},
                               {"isIsolated", true}});
            return Reply{200, out.dump()};
        });
        rig.sim.answer_after_acting("POST", ORDER, 503, INTERNAL_ERROR);
        guard_close_unanswered(rig);
        ASSERT_EQ(rig.market_fills("SELL"), 1u);
        const double user_holds = APART + OWN_COINS - OWN_LOT;

        rig.runs(12);
        EXPECT_NEAR(rig.standing_sells(), 0.0, 1e-12) << "protection placed over the user's coins";
        rig.sim.set_price(59000.0);
        rig.runs(6);
        EXPECT_NEAR(rig.held("BTC"), user_holds, 1e-12) << "the user's coins were sold";
    }
}

// The long stood a day and more beside its OCO; then the guard's close past the stop answers 503,
// the exchange carries it out 5 s later, and the account does not read for half a minute. The
// exchange's order history lists a day at most from the moment it is asked from: asked from the
// OCO's time, it cannot list the close, which then reads as never placed. The long keeps its
// 0.01656 BTC on the books, and the guard sells them again, of the user's coins.
TEST(AccountClosing, ACloseADayAfterTheLongsOrdersIsToldByAHistoryThatReachesIt) {
    AccountRig rig;
    protected_beside(rig);
    const Json placed = rig.client().all_orders("BTCUSDC", true, 0);
    const auto day_from = [](const Json& o, long long start) {
        const long long t = o.at("time").get<long long>();
        return t >= start && t <= start + 24LL * 3600 * 1000;
    };
    rig.exchange.on("GET", ALL_ORDERS, [&rig, placed, day_from](const RecordedRequest& r) {
        const long long start = std::stoll(r.param("startTime").value_or("0"));
        Json out = Json::array();
        for (const Json& o : placed)
            if (day_from(o, start)) out.push_back(o);
        const auto posts = rig.exchange.requests("POST", ORDER);
        for (const auto& f : rig.sim.fills())
            if (f.type == "MARKET" && f.side == "SELL") {
                const Json sent = std::stoll(posts.back().param("timestamp").value_or("0"));
                const Json close{{"symbol", "BTCUSDC"},
                                 {"orderId", f.order_id},
                                 {"clientOrderId", "close"},
                                 {"price", "0"},
                                 {"origQty", "0.01656000"},
                                 {"executedQty", "0.01656000"},
                                 {"status", "FILLED"},
                                 {"timeInForce", "GTC"},
                                 {"type", "MARKET"},
                                 {"side", "SELL"},
                                 {"time", sent},
                                 {"updateTime", sent},
                                 {"isWorking", true},
                                 {"isIsolated", true}};
                if (day_from(close, start)) out.push_back(close);
            }
        return Reply{200, out.dump()};
    });
    rig.clock.set(rig.clock.now() + 25 * 3600.0);
    rig.runs(2);
    rig.sim.act_later("POST", ORDER, 503, INTERNAL_ERROR, 5.0);
    guard_close_unanswered(rig);
    for (int i = 0; i < 10; ++i) rig.exchange.reply_once("GET", ISO_ACCOUNT, 503, INTERNAL_ERROR);
    rig.runs(20);
    ASSERT_EQ(rig.market_fills("SELL"), 1u) << "the close never filled, or a second one went out";
    const double user_holds = APART + OWN_COINS - OWN_LOT;
    EXPECT_NEAR(rig.standing_sells(), 0.0, 1e-12) << "protection placed over the user's coins";
    rig.sim.set_price(59000.0);
    rig.runs(6);
    EXPECT_NEAR(rig.held("BTC"), user_holds, 1e-12) << "the user's coins were sold";
}

} // namespace
} // namespace velmora::testing
