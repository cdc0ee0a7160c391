// Hostile cases around the guard's replacement of a lone take-profit by one OCO order: what the
// take-profit sold while its cancel was on the way, when the cancel's answer is lost or does not
// read, and a sell of the user's own coins that trades in those same seconds.
#include "tests/engine/own_long_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

namespace velmora::testing {
namespace {

// What a long by debt bought (1500 USDC x 0.995 at 60000, floored to the lot): what its
// protection covers.
constexpr double DEBT_LONG = 0.02487;

// A long by debt beside the user's 0.05 BTC whose trade's OCO and stop-loss met the price gone past
// the stop for a moment: its take-profit stands alone. Returns that take-profit's id.
long long lone_take_profit(AccountRig& rig) {
    rig.sim.set_asset("BTC", SimAsset{.free = APART});
    rig.sim.move_price_on_next("POST", OCO, 59300.0);
    rig.trade("buy");
    EXPECT_GT(rig.debt("USDC"), 0.0);
    const auto lone = rig.standing("SELL");
    EXPECT_EQ(lone.size(), 1u);
    if (lone.size() != 1u) return -1;
    EXPECT_EQ(lone[0].type, "TAKE_PROFIT_LIMIT");
    return lone[0].order_id;
}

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

// Back where the stop can stand, the guard cancels the lone take-profit to send the OCO; the
// take-profit trades 0.005 BTC just before, and the exchange carries the cancel out, but its
// answer never reaches the program (the connection reset, or a 503 "unknown execution status").
// The guard gives up this run, and what the take-profit sold is never counted: the next run finds
// nothing standing and protects all the long bought, 0.005 BTC more than it holds. When the price
// falls, its stop-loss sells 0.005 BTC of the user's own coins.
TEST(AccountRed5, ATakeProfitsSaleIsCountedWhenItsCancelsAnswerIsLost) {
    struct Case {
        const char* name;
        std::function<void(AccountRig&)> lose_answer;
    };
    const Case cases[] = {
        {"the connection reset after the cancel", [](AccountRig& rig) { rig.sim.cut_after_acting("DELETE", ORDER); }},
        {"a 503 after the cancel",
         [](AccountRig& rig) { rig.sim.answer_after_acting("DELETE", ORDER, 503, INTERNAL_ERROR); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        const long long tp = lone_take_profit(rig);
        ASSERT_GT(tp, 0);
        std::atomic<bool> armed{true};
        on_filters(rig, armed, [&rig, tp] { rig.sim.fill_partly(tp, 0.005); });
        c.lose_answer(rig);

        rig.sim.set_price(59900.0);  // where the stop can stand
        rig.runs(12);
        ASSERT_FALSE(armed.load());
        ASSERT_GT(rig.debt("USDC"), 0.0);
        ASSERT_TRUE(stop_stands(rig)) << "the long left without a stop-loss";

        const double longs = rig.held("BTC") - APART;  // what is left of what the long bought
        // A long by debt is protected for what its order filled, the fee the exchange took of it
        // included: that share of the user's coins was covered from the start.
        EXPECT_LE(rig.standing_sells(), longs + FEE_SHARE) << "protection placed over the user's coins";
        for (const auto& o : rig.standing("SELL"))
            if (o.type == "STOP_LOSS_LIMIT") rig.sim.set_price(o.price);
        ASSERT_TRUE(rig.sim.open_orders().empty());
        EXPECT_GE(rig.held("BTC"), APART - FEE_SHARE) << "the user's coins sold at the stop";
    }
}

// A long by debt beside the user's 0.05 BTC stands with its take-profit alone, and the user sells
// 0.02 of his own coins by hand with a limit at 65000. Back where the stop can stand, the guard
// cancels both to send the OCO. Just before, the user's sell trades 0.005 BTC (its cancel's answer
// says so); the long's take-profit traded nothing, but its cancel's answer does not read. The
// account's base fell by the user's 0.005 BTC, and that fall is taken for the take-profit's sale:
// the OCO covers 0.005 BTC less than the long holds. When the price falls, its stop repays the
// whole debt, and the other 0.005 BTC of the long stay on the account with no stop at all while
// the program reports the long closed.
TEST(AccountRed5, AHandSellsFillIsNotTakenForAnUntoldTakeProfitsSale) {
    const char* const answers[] = {"{}", R"({"orderReports":[]})", R"({"status":"CANCELED"})"};
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        AccountRig rig;
        const long long tp = lone_take_profit(rig);
        ASSERT_GT(tp, 0);
        const long long hand = hand_sell(rig, "0.02000000", "65000.00000000");
        ASSERT_GT(hand, tp);  // listed after the take-profit: its cancel goes second
        std::atomic<bool> armed{true};
        on_filters(rig, armed, [&rig, hand] { rig.sim.fill_partly(hand, 0.005); });
        rig.sim.answer_after_acting("DELETE", ORDER, 200, answer);

        rig.sim.set_price(59900.0);  // where the stop can stand
        rig.runs(12);
        ASSERT_FALSE(armed.load());
        ASSERT_GT(rig.debt("USDC"), 0.0);
        ASSERT_NEAR(rig.held("BTC"), APART - 0.005 + DEBT_LONG - 0.00002487, 1e-12)
            << "the long's take-profit sold nothing";
        ASSERT_TRUE(stop_stands(rig));
        EXPECT_GE(rig.standing_sells(), DEBT_LONG - 1e-12) << "part of the long left without a stop-loss";

        // The price falls through the stop, which sells at its limit.
        for (const auto& o : rig.standing("SELL"))
            if (o.type == "STOP_LOSS_LIMIT") rig.sim.set_price(o.price);
        rig.runs(8);
        EXPECT_EQ(rig.debt("USDC"), 0.0);
        EXPECT_NEAR(rig.held("BTC"), APART - 0.005, FEE_SHARE) << "coins of the long left on the account unsold";
    }
}

}  // namespace
}  // namespace velmora::testing
