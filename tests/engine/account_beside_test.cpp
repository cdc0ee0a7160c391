// A user who trades by hand beside the program, on an exchange that refuses for a moment or asks
// to wait. Each case ends on what the user holds: his orders and coins left alone, the program's
// position never left without its stop-loss.
#include "tests/engine/own_long_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace velmora::testing {
namespace {


// The exchange's answer when the balance the order needs is not (yet) free.
const std::string NO_BALANCE = R"({"code":-2010,"msg":"Account has insufficient balance for requested action."})";

// Right after a fill or a cancel the exchange may not yet have booked the coins, and answers
// "insufficient balance" for a second. Nothing about the order is wrong: a minute later the same
// order is taken. Counted as refused for good, that one answer would keep the same stop-loss
// from going out again: the long stands without a stop for as long as the settings stay as they are,
// and the user loses whatever the price falls.
TEST(AccountBeside, AMomentaryInsufficientBalanceDoesNotLeaveTheLongWithoutItsStopForGood) {
    struct Case {
        const char* name;
        double tp_pct;
        std::function<void(AccountRig&)> before_trade;
        std::function<void(AccountRig&)> after_trade;
    };
    const Case cases[] = {
        {"the trade's stop-loss alone (no take-profit asked)", 0.0,
         [](AccountRig& rig) { rig.sim.refuse_after("POST", ORDER, "POST", ORDER, 400, NO_BALANCE); }, {}},
        {"the trade's OCO and stop-loss; its take-profit alone stands", 2.0,
         [](AccountRig& rig) {
             rig.sim.refuse_next("POST", OCO, 400, NO_BALANCE);
             rig.sim.refuse_after("POST", ORDER, "POST", ORDER, 400, NO_BALANCE);
         },
         {}},
        {"the guard's put-back of an OCO cancelled by hand", 2.0, {},
         [](AccountRig& rig) {
             ASSERT_TRUE(rig.client().cancel_open_orders("BTCUSDC", true));
             rig.sim.refuse_next("POST", OCO, 400, NO_BALANCE);
             rig.sim.refuse_next("POST", ORDER, 400, NO_BALANCE);
             rig.sim.refuse_next("POST", ORDER, 400, NO_BALANCE);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        Settings s = rig.settings.get();
        s.tp_pct = c.tp_pct;
        rig.settings.set(s);
        if (c.before_trade) c.before_trade(rig);
        rig.trade("buy");
        ASSERT_EQ(rig.lines_with("✅ OPEN OK"), 1u);
        if (c.after_trade) c.after_trade(rig);
        rig.runs(2);
        ASSERT_FALSE(stop_stands(rig));

        rig.runs(40);  // two minutes: the balance is long booked
        EXPECT_TRUE(stop_stands(rig)) << "the long stands without a stop-loss";
    }
}

// Past the stop, the guard closes the long that owes nothing at market. The exchange answers the
// close with a 503 and Retry-After: 20, without carrying it out. The account cannot be read
// again until the wait ends, and the long's coins must not be taken for sold: after the wait the
// program would report a close that never happened, sell nothing and protect nothing. The user's
// 0.01656 BTC stand past the stop with no order and nobody watching them.
TEST(AccountBeside, AClosePastTheStopThatNamesAWaitIsNotTakenForDone) {
    AccountRig rig;
    buy_beside(rig, APART);
    rig.runs(2);
    rig.sim.set_price(59300.0);  // the stop-limit triggered below its limit
    ASSERT_EQ(rig.standing("SELL").size(), 1u);
    rig.sim.refuse_next("POST", ORDER, 503, INTERNAL_ERROR, {{"Retry-After", "20"}});
    rig.runs(4);
    ASSERT_EQ(rig.market_fills("SELL"), 0u);
    ASSERT_NEAR(rig.held("BTC"), APART + OWN_COINS, 1e-12);

    rig.runs(20);  // a minute: the wait long over
    // Once the wait is over the close goes out again and sells the long's coins; only then is it
    // reported.
    EXPECT_EQ(rig.market_fills("SELL"), 1u);
    EXPECT_NEAR(rig.held("BTC"), APART + OWN_COINS - OWN_LOT, 1e-12) << "the long's coins were never sold";
    EXPECT_EQ(rig.lines_with(CLOSED_LINE), 1u);
}

// The trade's OCO answered 503 and was never placed. Within its time-out the user puts his own
// coins up for sale by hand, "post only" (a LIMIT_MAKER), of the same quantity at the take-profit
// price. Only its type and price look like a leg of the program's OCO: there is no stop leg
// beside it. Taken for the program's own, the guard would cancel it to put its OCO in its place:
// the user's order would be gone.
TEST(AccountBeside, AHandPostOnlySellThatLooksLikeTheUnsureOcosLimitLegIsNotCancelled) {
    AccountRig rig;
    buy_beside(rig, APART, [](AccountRig& r) { r.sim.refuse_next("POST", OCO, 503, INTERNAL_ERROR); });
    ASSERT_TRUE(rig.sim.open_orders().empty());
    rig.clock.set(rig.clock.now() + 2);
    const Json hand = rig.client()._signed("POST", ORDER,
                                           ParamMap{{"symbol", "BTCUSDC"},
                                                    {"side", "SELL"},
                                                    {"type", "LIMIT_MAKER"},
                                                    {"quantity", "0.01656000"},
                                                    {"price", "61200.00000000"},
                                                    {"isIsolated", "TRUE"}});
    const long long hand_id = hand.at("orderId").get<long long>();

    rig.runs(12);
    const auto sells = rig.standing("SELL");
    EXPECT_TRUE(std::any_of(sells.begin(), sells.end(), [&](const SimOrder& o) { return o.order_id == hand_id; }))
        << "the user's order was cancelled";
}

}  // namespace
}  // namespace velmora::testing
