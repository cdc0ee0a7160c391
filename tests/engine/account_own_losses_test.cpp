// A long that owes nothing, bought beside coins the user holds apart, met by an exchange that
// answers late, partly or not at all, and by a user who borrows by hand. Each case ends on what
// the user holds: coins apart never sold, the long never left without its stop.
#include "tests/engine/own_long_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace velmora::testing {
namespace {


// The long's stop-loss fills: its coins are sold. From then on the exchange does not tell what
// became of its legs. Not knowing is not knowing that they sold nothing: the long's coins are
// gone, and what the account still holds is the user's. Taking the gone stop for one that sold
// nothing, the program would put a new OCO on the user's coins and sell them at the next stop:
// the user would lose his 0.01656 BTC.
TEST(AccountOwnLosses, AStopThatFilledUntoldDoesNotSellTheUsersCoins) {
    struct Case {
        const char* name;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"a 503 every time", 503, INTERNAL_ERROR},
        {"a 200 that is no JSON", 200, "<html>maintenance</html>"},
        {"a refusal that keeps coming", 401,
         R"({"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."})"},
        {"a refusal that would repeat", 400,
         R"({"code":-1100,"msg":"Illegal characters found in parameter 'orderId'."})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        buy_beside(rig, APART);
        rig.runs(2);
        ASSERT_TRUE(stop_stands(rig));
        rig.sim.set_price(SL_PRICE);  // its stop-loss sells the long's coins
        ASSERT_TRUE(rig.sim.open_orders().empty());
        const double left = APART + OWN_COINS - OWN_LOT;
        ASSERT_NEAR(rig.held("BTC"), left, 1e-12);
        for (int i = 0; i < 200; ++i) rig.exchange.reply_once("GET", ORDER, c.status, c.body);

        rig.runs(12);
        EXPECT_TRUE(rig.standing("SELL").empty()) << "protection placed over the user's coins";
        rig.sim.set_price(59000.0);
        rig.runs(6);
        EXPECT_EQ(rig.market_fills("SELL"), 0u);
        EXPECT_NEAR(rig.held("BTC"), left, 1e-12) << "the user's coins were sold";
    }
}

// The user borrows a little USDC by hand on the same account, for a purpose of his own. The
// long the program bought without borrowing is still only its coins. Were the debt to make it
// "the debt's long", past the stop the program would sell every coin the account holds: the
// user's 0.05 BTC at market with the long's.
TEST(AccountOwnLosses, AHandBorrowOfQuoteDoesNotMakeTheUsersCoinsTheLongs) {
    AccountRig rig;
    buy_beside(rig, APART);
    rig.runs(2);
    rig.sim.set_max_borrowable("USDC", 10.0);
    rig.client().borrow_repay("USDC", 1.0, "BORROW", true, "BTCUSDC");
    ASSERT_GT(rig.debt("USDC"), 0.0);
    rig.runs(2);

    rig.sim.set_price(59300.0);  // the stop-limit triggers; its limit 59400 is left behind
    ASSERT_EQ(rig.standing("SELL").size(), 1u);
    rig.runs(6);
    ASSERT_EQ(rig.market_fills("SELL"), 1u);
    EXPECT_NEAR(rig.sim.fills().back().qty, OWN_LOT, 1e-12) << "the close sold coins that are not the long's";
    EXPECT_NEAR(rig.held("BTC"), APART + OWN_COINS - OWN_LOT, 1e-12);
}

// The pair's listing leaves the long's OCO out for a while (the exchange's listing lags), while
// each of its orders, asked one by one, still stands. It is still the long's protection; a guard
// judging by the listing alone would put a second OCO on the user's coins, and at the stop both
// would sell: the user would lose 0.01656 BTC.
TEST(AccountOwnLosses, AListingThatLeavesItsOcoOutOnAGuardRunDoesNotDoubleItsProtection) {
    AccountRig rig;
    buy_beside(rig, APART);
    rig.runs(2);
    ASSERT_NEAR(rig.standing_sells(), OWN_LOT, 1e-12);
    for (int i = 0; i < 6; ++i) {  // past one guard run
        rig.next_listing_edited([](Json& l) { l = Json::array(); });
        rig.monitor_at(rig.clock.now() + 3);
    }
    EXPECT_NEAR(rig.standing_sells(), OWN_LOT, 1e-12) << "protection placed over the user's coins";

    rig.sim.set_price(59399.0);  // the market dips through both stops and comes back: both sell
    rig.sim.set_price(SL_PRICE);
    rig.runs(4);
    EXPECT_NEAR(rig.held("BTC"), APART + OWN_COINS - OWN_LOT, 1e-12) << "the user's coins were sold";
}

// A SELL turns the long; the exchange's order endpoint fails for a moment: the close answers 503
// without being carried out (and so would the short's order). The long's coins are all still there,
// yet its OCO was cancelled for the close and the program forgets it: no stop-loss stands for
// it, nothing puts one back, and nothing says so. The user holds 0.01656 BTC unprotected.
TEST(AccountOwnLosses, AReversalWhoseCloseDidNotHappenKeepsTheLongProtected) {
    AccountRig rig;
    buy_beside(rig, APART);
    rig.runs(2);
    ASSERT_TRUE(stop_stands(rig));
    rig.sim.refuse_next("POST", ORDER, 503, INTERNAL_ERROR);  // the close
    rig.sim.refuse_next("POST", ORDER, 503, INTERNAL_ERROR);  // the short
    rig.log.clear();
    rig.trade("sell");
    ASSERT_EQ(rig.market_fills("SELL"), 0u);
    // The long still holds its coins: no short is sized beside it.
    ASSERT_EQ(rig.lines_with("⚠️ Non flat dopo close (pos=long) — stop."), 1u);
    ASSERT_NEAR(rig.held("BTC"), APART + OWN_COINS, 1e-12);

    rig.runs(10);
    EXPECT_TRUE(stop_stands(rig)) << "the long's coins stand without a stop-loss";
    EXPECT_NEAR(rig.standing_sells(), OWN_LOT, 1e-12);
    EXPECT_EQ(rig.engine->get_ui_state().position, "long");
}

}  // namespace
}  // namespace velmora::testing
