// The exchange fills orders while the program cancels them: a stop that fills as its cancel is on
// the way has already closed (part of) the position, and a close sized from the reading taken
// before the cancel would sell the user's coins, or buy back a short a second time into a long
// nobody asked for.
#include "tests/engine/own_long_rig.h"

#include "core/text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace velmora::testing {
namespace {

const std::string CLOSED_AT_MARKET = " chiusa a mercato.";

struct Race {
    const char* name;
    std::function<void(AccountRig&)> open;  // the position, protected
    double gap;                             // the price past the stop: the stop-limit triggers, unfilled
    double stop;                            // where its limit fills once the price is back
    const char* closing_side;
};

// A position whose price gapped past its stop: the stop-limit triggered below its limit and waits.
// The guard closes at market, and as its cancel reaches the exchange the price is back at the stop
// and the stop-limit fills.
TEST(AccountCancelRace, AStopThatFillsAsTheGuardCancelsIsNotClosedAgain) {
    const Race cases[] = {
        {"a long by debt, coins held apart",
         [](AccountRig& rig) {
             rig.sim.set_asset("BTC", SimAsset{.free = APART});
             rig.trade("buy");
             rig.runs(1);
         },
         59300.0, SL_PRICE, "SELL"},
        {"a short", [](AccountRig& rig) {
             rig.trade("sell");
             rig.runs(1);
         },
         60700.0, 60600.0, "BUY"},
        {"a long that owes nothing, coins held apart", [](AccountRig& rig) { protected_beside(rig); }, 59300.0,
         SL_PRICE, "SELL"},
    };
    for (const Race& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        c.open(rig);
        ASSERT_EQ(rig.sim.open_orders().size(), 2u);
        rig.sim.set_price(c.gap);
        ASSERT_EQ(rig.sim.open_orders().size(), 1u);  // the stop-limit, triggered, waiting at its limit
        const bool is_long = std::string(c.closing_side) == "SELL";
        // What the account holds once the stop filled: the close must leave it so.
        const double btc_left = is_long ? rig.held("BTC") - rig.sim.open_orders()[0].qty : 0.0;
        rig.sim.move_price_on_next("DELETE", OPEN_ORDERS, c.stop);
        rig.log.clear();
        rig.runs(8);  // past the guard's next run, and the monitor's report of the close

        EXPECT_EQ(rig.market_fills(c.closing_side), 0u) << "a close of a position its stop had closed";
        EXPECT_EQ(rig.lines_with("❌"), 0u);
        EXPECT_EQ(rig.lines_with("⛔ Prezzo "), 1u);
        EXPECT_EQ(rig.lines_with(CLOSED_LINE), 1u);
        EXPECT_EQ(rig.debt("BTC") + rig.debt("USDC"), 0.0);
        EXPECT_TRUE(rig.sim.open_orders().empty());
        if (is_long)
            EXPECT_NEAR(rig.held("BTC"), btc_left, 1e-12) << "the user's coins were sold";
        else
            EXPECT_LT(rig.held("BTC"), 0.0001) << "a long nobody asked for";
        EXPECT_EQ(rig.engine->get_ui_state().position, "flat");
    }
}

// The same race as a signal turns the position: the reversal cancels the old position's orders,
// and its stop fills on the way. The close must not go out for a position that is no longer there.
TEST(AccountCancelRace, AStopThatFillsAsAReversalCancelsIsNotClosedAgain) {
    struct Case {
        const char* name;
        const char* first;
        const char* then;
        double gap;
        double stop;
    };
    // A SELL's short sells what the account holds and may borrow; a BUY's long spends the quote.
    const Case cases[] = {
        {"a long by debt turned short", "buy", "sell", 59300.0, SL_PRICE},
        {"a short turned long", "sell", "buy", 60700.0, 60600.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        rig.trade(c.first);
        rig.runs(1);
        rig.sim.set_price(c.gap);
        ASSERT_EQ(rig.sim.open_orders().size(), 1u);
        rig.sim.move_price_on_next("DELETE", OPEN_ORDERS, c.stop);
        rig.log.clear();
        rig.clock.set(rig.clock.now() + 1.0);
        rig.trade(c.then);

        EXPECT_EQ(rig.lines_with("🔁 Closing"), 0u) << "a close of a position its stop had closed";
        EXPECT_EQ(rig.lines_with("❌"), 0u);
        EXPECT_EQ(rig.market_fills(), 2u) << "the first opening and the new one, nothing between";
        EXPECT_EQ(rig.lines_with("✅ OPEN OK — side=" + upper_ascii(c.then)), 1u);
        expect_protected(rig, std::string(c.then) == "buy" ? "long" : "short");
    }
}

}  // namespace
}  // namespace velmora::testing
