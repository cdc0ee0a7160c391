// A long that owes nothing whose close, or whose orders' fate, the exchange does not tell at once:
// what the account shows afterwards must not make the user's coins the long's, nor the long's
// coins the user's. Each case ends on what the user holds.
#include "tests/engine/own_long_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace velmora::testing {
namespace {

constexpr double HAND = 0.01;   // what the user buys or sells by hand in the same seconds

// The user's hand buy, or a transfer in from his other wallet: the account holds `qty` more.
void hand_buy(AccountRig& rig, double qty) {
    SimAsset btc = rig.sim.asset("BTC");
    btc.free += qty;
    rig.sim.set_asset("BTC", btc);
}

// The close answers 503 at once and the exchange carries it out 5 s later, within the request's
// time-out (an order the gateway gave up on still fills). One reading 0.6 s after the answer
// settles it as having sold nothing: the long keeps its coins on the books, the close then sells
// them, and the program protects and sells the same quantity again, of the user's coins. The
// user loses 0.01656 BTC.
TEST(AccountSettle, ACloseCarriedOutAfterItsAnswerIsNotSoldTwice) {
    struct Case {
        const char* name;
        std::function<void(AccountRig&)> close;
    };
    const Case cases[] = {
        {"the guard's close past the stop",
         [](AccountRig& rig) {
             rig.sim.set_price(59300.0);  // the stop-limit triggered below its limit
             rig.sim.act_later("POST", ORDER, 503, INTERNAL_ERROR, 5.0);
             rig.runs(4);
         }},
        {"a SELL's reversal close",
         [](AccountRig& rig) {
             rig.sim.act_later("POST", ORDER, 503, INTERNAL_ERROR, 5.0);
             rig.trade("sell");
             ASSERT_EQ(rig.lines_with("⚠️ CLOSE: esito dell'ordine sconosciuto (HTTP 503 "), 1u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        protected_beside(rig);
        c.close(rig);
        rig.runs(10);
        ASSERT_GE(rig.market_fills("SELL"), 1u) << "the late close never filled";
        EXPECT_NEAR(rig.standing_sells(), 0.0, 1e-12) << "protection placed over the user's coins";

        rig.sim.set_price(59000.0);
        rig.runs(6);
        EXPECT_EQ(rig.market_fills("SELL"), 1u) << "the long's coins sold twice: the second time, the user's";
        EXPECT_NEAR(rig.held("BTC"), APART + OWN_COINS - OWN_LOT, 1e-12) << "the user's coins were sold";
    }
}

// The long's coins are sold (its stop fills and the exchange will not tell of it, or a close past
// the stop goes through without a readable answer and the account cannot be read right after),
// and in the same seconds the user buys 0.01 BTC by hand. What the account's base fell by is
// taken for what the long sold: 0.01656 less his 0.01. The program takes his 0.01 BTC for the
// long's, protects it and sells it at the next stop: the user loses 0.01 BTC.
TEST(AccountSettle, AHandBuyInTheSameSecondsIsNotTakenForTheLongsCoins) {
    struct Case {
        const char* name;
        std::function<void(AccountRig&)> sell_the_long;
    };
    const Case cases[] = {
        {"its stop fills, the exchange never tells of its legs",
         [](AccountRig& rig) {
             rig.sim.set_price(59400.0);
             ASSERT_TRUE(rig.sim.open_orders().empty());
             for (int i = 0; i < 200; ++i) rig.exchange.reply_once("GET", ORDER, 503, INTERNAL_ERROR);
         }},
        {"a close past the stop of unknown outcome, the account unread after it",
         [](AccountRig& rig) {
             rig.sim.set_price(59300.0);
             rig.sim.answer_after_acting("POST", ORDER, 503, INTERNAL_ERROR);
             rig.sim.refuse_after("POST", ORDER, "GET", ISO_ACCOUNT, 503, INTERNAL_ERROR);
             while (rig.market_fills("SELL") == 0 && rig.clock.now() < 1e12) rig.runs(1);
             ASSERT_EQ(rig.lines_with("⚠️ CLOSE: esito dell'ordine sconosciuto (HTTP 503 "), 1u);
         }},
        {"a SELL's reversal close of unknown outcome, the account unread after it",
         [](AccountRig& rig) {
             rig.sim.answer_after_acting("POST", ORDER, 503, INTERNAL_ERROR);
             rig.sim.refuse_after("POST", ORDER, "GET", ISO_ACCOUNT, 503, INTERNAL_ERROR);
             rig.trade("sell");
             ASSERT_EQ(rig.lines_with("❌ Recheck fail: HTTP 503 "), 1u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        protected_beside(rig);
        c.sell_the_long(rig);
        ASSERT_NEAR(rig.held("BTC"), APART + OWN_COINS - OWN_LOT, 1e-12);
        hand_buy(rig, HAND);
        const double user_holds = APART + OWN_COINS - OWN_LOT + HAND;

        rig.runs(12);
        EXPECT_NEAR(rig.standing_sells(), 0.0, 1e-12) << "protection placed over the user's coins";
        rig.sim.set_price(59000.0);
        rig.runs(6);
        EXPECT_NEAR(rig.held("BTC"), user_holds, 1e-12) << "the user's coins were sold";
    }
}

// The mirror: the long's coins are all still there (the user cancels its OCO by hand and the
// exchange will not tell of its legs, or a close answers 503 without being carried out and the
// account cannot be read right after), and in the same seconds the user sells 0.01 BTC of his own
// coins by hand. His sale is taken for the long's: the program protects 0.00656 BTC only, and
// 0.01 BTC it bought stand without a stop-loss while it believes the long protected.
TEST(AccountSettle, AHandSaleInTheSameSecondsLeavesNoneOfTheLongsCoinsUnprotected) {
    struct Case {
        const char* name;
        std::function<void(AccountRig&)> keep_the_long;
    };
    const Case cases[] = {
        {"its OCO cancelled by hand, the exchange never tells of its legs",
         [](AccountRig& rig) {
             ASSERT_TRUE(rig.client().cancel_open_orders("BTCUSDC", true));
             for (int i = 0; i < 200; ++i) rig.exchange.reply_once("GET", ORDER, 503, INTERNAL_ERROR);
         }},
        {"a SELL's reversal close that did not go out, the account unread after it",
         [](AccountRig& rig) {
             rig.sim.act_later("POST", ORDER, 503, INTERNAL_ERROR, 1e6);  // never carried out
             rig.sim.refuse_after("POST", ORDER, "GET", ISO_ACCOUNT, 503, INTERNAL_ERROR);
             rig.trade("sell");
             ASSERT_EQ(rig.lines_with("❌ Recheck fail: HTTP 503 "), 1u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        protected_beside(rig);
        c.keep_the_long(rig);
        ASSERT_EQ(rig.market_fills("SELL"), 0u);
        ASSERT_NEAR(rig.held("BTC"), APART + OWN_COINS, 1e-12);
        hand_buy(rig, -HAND);  // his hand sale

        rig.sim.set_price(60500.0);
        rig.runs(12);
        EXPECT_TRUE(stop_stands(rig));
        EXPECT_NEAR(rig.standing_sells(), OWN_LOT, 1e-12) << "coins the program bought stand without a stop-loss";
    }
}

}  // namespace
}  // namespace velmora::testing
