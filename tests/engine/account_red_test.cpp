// Hostile cases around the closes sized after a cancel, the finish of a partly filled take-profit
// and the refusals of protective orders: the user trading by hand beside the program, fills that
// land between a listing and the cancel that follows it.
#include "tests/engine/own_long_rig.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace velmora::testing {
namespace {

// A hand limit sell of the user's own coins, placed beside the program's position.
long long hand_sell(AccountRig& rig, const std::string& qty, const std::string& price) {
    const Json hand = rig.client()._signed("POST", ORDER,
                                           ParamMap{{"symbol", "BTCUSDC"},
                                                    {"side", "SELL"},
                                                    {"type", "LIMIT"},
                                                    {"timeInForce", "GTC"},
                                                    {"quantity", qty},
                                                    {"price", price},
                                                    {"isIsolated", "TRUE"}});
    return hand.at("orderId").get<long long>();
}

// A borrowed long beside the user's coins closes whole: its stop-loss or its take-profit sells all
// it bought and repays the debt. The user's own limit sell of 0.02 BTC at 65000 has sold 0.005 of
// them. That sell is no take-profit of the program's: finishing "the rest" of it at market sells
// 0.015 BTC of the user's coins at the market price, where he asked 65000.
TEST(AccountRed, AHandSellFilledInPartIsNoTakeProfitToFinish) {
    struct Case {
        const char* name;
        double close_price;  // where the long's OCO sells all it bought
    };
    const Case cases[] = {{"its stop-loss fills", SL_PRICE}, {"its take-profit fills", 61200.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        rig.sim.set_asset("BTC", SimAsset{.free = APART});
        rig.trade("buy");
        rig.runs(1);
        ASSERT_GT(rig.debt("USDC"), 0.0);
        const long long hand = hand_sell(rig, "0.02000000", "65000.00000000");
        rig.sim.fill_partly(hand, 0.005);
        rig.runs(5);
        ASSERT_EQ(rig.market_fills(), 1u);  // the opening only

        rig.sim.set_price(c.close_price);
        ASSERT_EQ(rig.debt("USDC"), 0.0);
        const double user_holds = rig.held("BTC");
        rig.log.clear();
        rig.runs(8);
        EXPECT_EQ(rig.market_fills("SELL"), 0u) << "the user's coins sold at market";
        EXPECT_NEAR(rig.held("BTC"), user_holds, 1e-12) << "the user's coins sold at market";
        EXPECT_EQ(rig.lines_with(CLOSED_LINE), 1u);
    }
}

}  // namespace
}  // namespace velmora::testing
