// Hostile cases around the guard's replacement of a lone take-profit, the closes sized after a
// cancel and the finish of a long by debt: the user trading by hand beside the program, and
// fills that land between a cancel and what follows it.
#include "tests/engine/own_long_rig.h"

#include "net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

namespace velmora::testing {
namespace {

// What a long by debt bought (1500 USDC x 0.995 at 60000, floored to the lot): what its
// protection covers.
constexpr double DEBT_LONG = 0.02487;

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

// A long by debt beside the user's 0.05 BTC stands with its take-profit alone: the trade's OCO
// and stop-loss met the price gone past the stop for a moment. The user sells 0.02 of his own
// coins by hand with a limit at 65000, and 0.005 of them trade. Back where the stop can stand, the
// guard cancels the take-profit to send the OCO, and the user's sell with it, taken for a
// take-profit; what the user's sell traded is then counted as sold of the long. The OCO covers
// 0.005 BTC less than the long holds: when the price falls, its stop sells 0.01987 BTC, which
// repays the whole debt, and the other 0.005 BTC of the long stay on the account with no stop at
// all, through any fall, while the program reports the long closed.
TEST(AccountRed4, AHandSellsFillIsNotTakenForTheTakeProfitsWhenTheGuardReplacesIt) {
    AccountRig rig;
    rig.sim.set_asset("BTC", SimAsset{.free = APART});
    rig.sim.move_price_on_next("POST", OCO, 59300.0);
    rig.trade("buy");
    ASSERT_GT(rig.debt("USDC"), 0.0);
    const auto lone = rig.standing("SELL");
    ASSERT_EQ(lone.size(), 1u);
    ASSERT_EQ(lone[0].type, "TAKE_PROFIT_LIMIT");
    rig.sim.set_price(60000.0);
    rig.runs(2);

    const long long hand = hand_sell(rig, "0.02000000", "65000.00000000");
    rig.sim.fill_partly(hand, 0.005);
    const double longs = rig.held("BTC") - (APART - 0.005); // what the long holds

    rig.sim.set_price(59900.0); // where the stop can stand
    rig.runs(8);
    ASSERT_GT(rig.debt("USDC"), 0.0);
    ASSERT_TRUE(stop_stands(rig));
    EXPECT_GE(rig.standing_sells(), DEBT_LONG - 1e-12) << "part of the long left without a stop-loss";

    // The price falls through the stop, which sells at its limit.
    for (const auto& o : rig.standing("SELL"))
        if (o.type == "STOP_LOSS_LIMIT") rig.sim.set_price(o.price);
    rig.runs(8);
    EXPECT_EQ(rig.debt("USDC"), 0.0);
    // A long by debt is protected for what its order filled, the fee the exchange took of it
    // included: that share of the user's coins was covered from the start.
    EXPECT_NEAR(rig.held("BTC"), APART - 0.005, FEE_SHARE) << "coins of the long left on the account unsold";
    EXPECT_GT(longs, 0.0);
}

// A long by debt beside the user's 0.05 BTC stands with its take-profit alone (the trade's OCO and
// stop-loss met the price gone past the stop for a moment). Back where the stop can stand, the
// guard cancels the take-profit to send the OCO; the take-profit trades 0.005 BTC just before, and
// the cancel's answer says so. The account's reading right after the cancel does not answer (a
// 503), so the guard gives up this run, and what the cancel told of the take-profit's sale is
// forgotten: the next run protects all the long bought, 0.005 BTC more than it holds. Its stop-loss
// then sells 0.005 BTC of the user's own coins at the stop.
TEST(AccountRed4, WhatTheCancelToldOfTheTakeProfitsSaleOutlivesAnUnreadAccount) {
    AccountRig rig;
    rig.sim.set_asset("BTC", SimAsset{.free = APART});
    rig.sim.move_price_on_next("POST", OCO, 59300.0);
    rig.trade("buy");
    ASSERT_GT(rig.debt("USDC"), 0.0);
    const auto lone = rig.standing("SELL");
    ASSERT_EQ(lone.size(), 1u);
    ASSERT_EQ(lone[0].type, "TAKE_PROFIT_LIMIT");
    std::atomic<bool> armed{true};
    on_filters(rig, armed, [&rig, id = lone[0].order_id] { rig.sim.fill_partly(id, 0.005); });
    rig.sim.refuse_after("DELETE", ORDER, "GET", ISO_ACCOUNT, 503, INTERNAL_ERROR);

    rig.sim.set_price(59900.0); // where the stop can stand
    rig.runs(12);
    ASSERT_FALSE(armed.load());
    ASSERT_GT(rig.debt("USDC"), 0.0);
    ASSERT_TRUE(stop_stands(rig)) << "the long left without a stop-loss";

    const double longs = rig.held("BTC") - APART; // what is left of what the long bought
    // A long by debt is protected for what its order filled, the fee the exchange took of it
    // included: that share of the user's coins was covered from the start.
    EXPECT_LE(rig.standing_sells(), longs + FEE_SHARE) << "protection placed over the user's coins";
    for (const auto& o : rig.standing("SELL"))
        if (o.type == "STOP_LOSS_LIMIT") rig.sim.set_price(o.price);
    ASSERT_TRUE(rig.sim.open_orders().empty());
    EXPECT_GE(rig.held("BTC"), APART - FEE_SHARE) << "the user's coins sold at the stop";
}

// A long by debt beside the user's 0.05 BTC whose take-profit sold 0.01 BTC and so repaid the
// whole debt. The monitor cancels the take-profit's rest to sell it at market, and the close is
// refused for a moment (-2010); it is to be sent again 12 s later. A BUY signal comes in those
// seconds: the account reads flat and no order stands, so a new long by debt is bought, protected
// for what that buy filled. The close the program began is then dropped: the old long's rest,
// 0.0148 BTC, is neither sold nor covered by any stop-loss, and stays at the market's mercy
// while the window shows a protected LONG.
TEST(AccountRed4, ABuyWhileAFinishIsToBeSentAgainLeavesNoRestUnprotected) {
    AccountRig rig;
    const double rest = take_profit_cleared_the_debt(rig);
    rig.sim.refuse_next("POST", ORDER, 400,
                        R"({"code":-2010,"msg":"Account has insufficient balance for requested action."})");
    rig.runs(1);
    ASSERT_EQ(rig.lines_with("❌ Close FAIL: "), 1u);
    ASSERT_TRUE(rig.sim.open_orders().empty());
    ASSERT_NEAR(rig.held("BTC"), APART + rest, 1e-4);

    rig.clock.set(rig.clock.now() + 1.0);
    rig.trade("buy");
    rig.runs(8);
    // Whatever the program's coins are now (the old long's rest, and any new long), a stop-loss
    // covers them, or they were sold; the user's own 0.05 BTC are not its to protect or sell.
    const double program_coins = rig.held("BTC") - APART;
    EXPECT_TRUE(program_coins < 0.00001 || (stop_stands(rig) && rig.standing_sells() >= program_coins - FEE_SHARE))
        << "coins of the program's on the account without a stop-loss: " << program_coins << " held, "
        << rig.standing_sells() << " covered";
}

} // namespace
} // namespace velmora::testing
