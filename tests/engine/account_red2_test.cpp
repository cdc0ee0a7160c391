// Hostile cases around the closes sized after a cancel, the finish of a partly filled take-profit
// and its settling: sells of the program's own orders that land while it cancels them, and the
// user trading by hand while a close of unknown outcome is settled.
#include "tests/engine/own_long_rig.h"

#include "core/text.h"
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>

namespace velmora::testing {
namespace {

// A hand order of the user's, through the same account.
Json hand_order(AccountRig& rig, const std::string& side, const std::string& type, const std::string& qty,
                const std::string& price = "") {
    ParamMap p{{"symbol", "BTCUSDC"}, {"side", side}, {"type", type}, {"quantity", qty}, {"isIsolated", "TRUE"}};
    if (!price.empty()) {
        p.emplace_back("price", price);
        p.emplace_back("timeInForce", "GTC");
    }
    return rig.client()._signed("POST", ORDER, p);
}

// A long by debt beside the user's coins. One of its own sells trades 0.01 BTC (at its limit)
// while the guard is about to cancel it, which repays all the quote debt: the long now reads flat
// while 0.0148 BTC of what it bought still stand, and nothing sells them any more once the guard
// cancelled that sell. The close past the stop finds "nothing left" and the guard's replacement
// of a lone take-profit "nothing to protect"; the monitor then reports the long closed, and the
// rest is left on the account with no order at all: the user holds it through any fall of the
// price, after a stop he was told had closed him out. The same when the account's reading right
// after that cancel does not answer.
TEST(AccountRed2, ASellThatClearsTheDebtAsTheGuardCancelsItLeavesNoRestBehind) {
    struct Case {
        const char* name;
        std::function<void(AccountRig&)> open; // the long by debt, and its protection
        double move;                           // the price that sets the guard to cancel
        const char* sell;                      // the type of the sell that trades in part
        const char* cancel;                    // the route of the guard's cancel
    };
    const Case cases[] = {
        {"the close past the stop",
         [](AccountRig& rig) {
             rig.trade("buy");
             rig.runs(1);
         },
         59300.0, // the stop-limit triggers, unfilled
         "STOP_LOSS_LIMIT", OPEN_ORDERS},
        {"the replacement of a lone take-profit",
         [](AccountRig& rig) {
             rig.sim.move_price_on_next("POST", OCO, 59300.0);
             rig.trade("buy");
         },
         59900.0, "TAKE_PROFIT_LIMIT", ORDER},
    };
    // Unread: the account's reading that follows the cancel does not answer (a 503).
    for (const auto& [c, unread] : {std::pair{cases[0], false}, {cases[0], true}, {cases[1], false}, {cases[1], true}}) {
        SCOPED_TRACE(std::string(c.name) + (unread ? ", the account unread after the cancel" : ""));
        AccountRig rig;
        rig.sim.set_asset("BTC", SimAsset{.free = APART});
        c.open(rig);
        ASSERT_GT(rig.debt("USDC"), 0.0);
        rig.sim.set_price(c.move);
        const auto sells = rig.standing("SELL");
        ASSERT_EQ(sells.size(), 1u);
        ASSERT_EQ(sells[0].type, c.sell);
        const double rest = sells[0].qty - 0.01;
        std::atomic<bool> armed{true};
        on_filters(rig, armed, [&rig, id = sells[0].order_id] { rig.sim.fill_partly(id, 0.01); });
        if (unread) rig.sim.refuse_after("DELETE", c.cancel, "GET", ISO_ACCOUNT, 503, INTERNAL_ERROR);
        rig.log.clear();
        rig.runs(12);
        ASSERT_FALSE(armed.load());
        ASSERT_EQ(rig.debt("USDC"), 0.0);

        const bool sold = rig.market_fills("SELL") == 1 && rig.held("BTC") < APART + 0.0001;
        const bool guarded = rig.standing_sells() >= rest - 1e-9;
        EXPECT_TRUE(sold || guarded) << "the rest of the long, " << rest << " BTC, left with no order";
        // A long by debt is protected for what its order filled, the fee the exchange took of it
        // included: that share of the user's coins was covered from the start.
        EXPECT_GE(rig.held("BTC"), APART - FEE_SHARE) << "the user's coins were sold";
    }
}

// The monitor's close of the rest at market is carried out, but answered 503. Settling it, the
// program waits to see the account's base fall by the rest; in those seconds the user buys 0.01
// BTC by hand, so the base does not fall. Past the close's time-out the program takes it for a
// close that never filled and sells the rest a second time: 0.0148 BTC of the user's own coins
// sold at market, behind his back.
TEST(AccountRed2, AHandBuyWhileAFinishOfUnknownOutcomeSettlesDoesNotSellTheRestTwice) {
    AccountRig rig;
    const double rest = take_profit_cleared_the_debt(rig);
    const double left = rig.held("BTC") - rest; // once the rest is sold
    rig.sim.answer_after_acting("POST", ORDER, 503, INTERNAL_ERROR);
    rig.log.clear();
    rig.runs(1);
    ASSERT_EQ(rig.market_fills("SELL"), 1u);
    ASSERT_TRUE(rig.sim.open_orders().empty());

    hand_order(rig, "BUY", "MARKET", "0.01000000");
    const double bought = 0.01 * (1.0 - rig.sim.options().fee_rate);
    rig.runs(12); // past the close's 20 s time-out
    EXPECT_EQ(rig.market_fills("SELL"), 1u) << "the rest sold twice";
    EXPECT_NEAR(rig.held("BTC"), left + bought, 1e-12) << "the user's coins were sold";
}

// A long by debt beside the user's coins stands with its take-profit alone: the trade's OCO and
// stop-loss met the price gone past the stop for a moment. Back where the stop can stand, the
// guard cancels the take-profit to send the OCO, and the take-profit trades 0.005 BTC just before.
// The cancel is carried out, but its answer tells nothing true of that fill: none at all, one below
// zero, or one of 0.5 BTC, more than the order ever held. Taken at its word, 0.5 BTC sold makes the
// position's record nothing, and the OCO then covers every coin the account holds; a fill that does
// not read leaves the take-profit's sale uncounted, and the OCO the next run sends covers all the
// long bought. Either way its stop-loss sells the user's own coins at the stop.
TEST(AccountRed2, ACancelAnswerThatMisstatesTheTakeProfitsFillDoesNotSizeTheOco) {
    struct Case {
        const char* name;
        const char* executed; // the "executedQty" member of the cancel's answer; empty: none
    };
    const Case cases[] = {
        {"no fill in the answer", ""}, {"a fill below zero", "-0.00500000"}, {"a fill beyond the order", "0.50000000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        rig.sim.set_asset("BTC", SimAsset{.free = APART});
        rig.sim.move_price_on_next("POST", OCO, 59300.0);
        rig.trade("buy");
        rig.sim.set_price(59900.0);
        const auto lone = rig.standing("SELL");
        ASSERT_EQ(lone.size(), 1u);
        ASSERT_EQ(lone[0].type, "TAKE_PROFIT_LIMIT");
        Json answer = {{"symbol", "BTCUSDC"},
                       {"isIsolated", true},
                       {"orderId", lone[0].order_id},
                       {"price", "61200.00000000"},
                       {"origQty", fixed_text(lone[0].qty, 8)},
                       {"status", "CANCELED"},
                       {"type", "TAKE_PROFIT_LIMIT"},
                       {"side", "SELL"}};
        if (*c.executed) answer["executedQty"] = c.executed;
        rig.sim.answer_after_acting("DELETE", ORDER, 200, answer.dump());
        std::atomic<bool> armed{true};
        on_filters(rig, armed, [&rig, id = lone[0].order_id] { rig.sim.fill_partly(id, 0.005); });
        rig.runs(12);
        ASSERT_FALSE(armed.load());
        ASSERT_GT(rig.debt("USDC"), 0.0);

        const double longs = rig.held("BTC") - APART; // what is left of what the long bought
        EXPECT_GT(rig.standing_sells(), 0.0) << "the long left without protection";
        // A long by debt is protected for what its order filled, the fee the exchange took of it
        // included: that share of the user's coins was covered from the start.
        EXPECT_LE(rig.standing_sells(), longs + FEE_SHARE) << "protection placed over the user's coins";
    }
}

// A long by debt beside the user's coins. The exchange places its OCO but answers 503, so the
// program never learns the orders' ids. Its take-profit then sells 0.01 BTC and repays the whole
// debt. The program does not know that sell for its own: it reports the long closed and cancels
// the pair's orders, the rest of the take-profit with them. The rest of the long, 0.0148 BTC,
// stays on the account with no order at all, unsold and unprotected, while the window says FLAT.
TEST(AccountRed2, ATakeProfitPlacedWithoutAnAnswerStillBeginsAFinish) {
    AccountRig rig;
    rig.sim.set_asset("BTC", SimAsset{.free = APART});
    rig.sim.answer_after_acting("POST", OCO, 503, INTERNAL_ERROR);
    rig.trade("buy");
    rig.runs(8); // past the 20 s in which the OCO may still be placed
    ASSERT_EQ(rig.sim.open_orders().size(), 2u);
    const double rest = take_profit_sells_part(rig);
    const double left = rig.held("BTC") - rest; // once the rest is sold
    rig.runs(8);

    const bool sold = rig.market_fills("SELL") == 1 && std::abs(rig.held("BTC") - left) < 1e-12;
    EXPECT_TRUE(sold || rig.standing_sells() >= rest - 1e-9) << "the rest of the long left with no order";
}

// The take-profit sold 0.01 BTC and repaid the whole debt; the monitor cancels its rest to sell it
// at market and asks the exchange what the take-profit sold. The answer says 0.5 BTC, more than the
// order ever held. Taken at its word, nothing is left to sell: the program reports the long closed,
// and the rest, 0.0148 BTC, stays on the account with no order at all, unsold and unprotected.
TEST(AccountRed2, AFillBeyondTheTakeProfitDoesNotEndItsFinish) {
    AccountRig rig;
    const double rest = take_profit_cleared_the_debt(rig);
    const double left = rig.held("BTC") - rest; // once the rest is sold
    long long tp = 0;
    double placed = 0.0;
    for (const auto& o : rig.sim.open_orders())
        if (o.type == "LIMIT_MAKER") {
            tp = o.order_id;
            placed = o.qty;
        }
    const Json answer = {{"symbol", "BTCUSDC"},
                         {"isIsolated", true},
                         {"orderId", tp},
                         {"price", "61200.00000000"},
                         {"origQty", fixed_text(placed, 8)},
                         {"executedQty", "0.50000000"},
                         {"status", "CANCELED"},
                         {"type", "LIMIT_MAKER"},
                         {"side", "SELL"}};
    rig.sim.refuse_next("GET", ORDER, 200, answer.dump());
    rig.runs(12);
    EXPECT_EQ(rig.market_fills("SELL"), 1u) << "the rest never sold";
    EXPECT_NEAR(rig.held("BTC"), left, 1e-12) << "the rest never sold";
}

} // namespace
} // namespace velmora::testing
