// A long bought without borrowing owes nothing: it is the coins the program bought, on the
// account it bought them on. The user trades beside it by hand, stops and starts the program,
// switches pair or account; none of that may open, close or sell it, nor sell coins that are
// not its own. What counts is what the simulated account holds afterwards.
#include "tests/engine/own_long_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace velmora::testing {
namespace {

const std::string FORGOTTEN_LINE = "⚠️ LONG senza debito su BTCUSDC non più seguito";

// Bought beside `apart` BTC, and seen long by one monitor run.
void bought_beside(AccountRig& rig, double apart) {
    buy_beside(rig, apart);
    rig.monitor_at(rig.clock.now() + 3);
    ASSERT_EQ(rig.engine->get_ui_state().position, "long");
}

std::vector<long long> ids(const std::vector<SimOrder>& orders) {
    std::vector<long long> out;
    for (const auto& o : orders) out.push_back(o.order_id);
    return out;
}

// The user cancels the long's OCO by hand.
void cancel_by_hand(AccountRig& rig) {
    const auto orders = rig.standing("SELL");
    ASSERT_FALSE(orders.empty());
    rig.client().cancel_order("BTCUSDC", Json(orders.front().order_id), true);
    ASSERT_TRUE(rig.sim.open_orders().empty());
}

// Coins held apart are sold by hand: the long's coins stand locked in its OCO, and it stays
// open and protected until that OCO sells them.
TEST(AccountOwnCoins, AHandSaleOfOtherCoinsNeitherClosesTheLongNorShrinksItsProtection) {
    AccountRig rig;
    bought_beside(rig, 0.05);
    const auto protection = rig.standing("SELL");
    ASSERT_EQ(protection.size(), 2u);
    for (const auto& o : protection) EXPECT_NEAR(o.qty, OWN_LOT, 1e-12);  // not the coins held apart

    rig.client().market_sell_qty("BTCUSDC", 0.049, true, false, false);
    rig.runs(6);
    EXPECT_EQ(rig.lines_with(CLOSED_LINE), 0u);
    EXPECT_EQ(rig.engine->get_ui_state().position, "long");
    EXPECT_EQ(ids(rig.standing("SELL")), ids(protection));

    // Its take-profit sells its coins: that is the close, reported once; the user's last 0.001 stays.
    rig.sim.set_price(61300.0);
    rig.runs(4);
    EXPECT_EQ(rig.lines_with(CLOSED_LINE + "LONG (SL/TP o manuale)"), 1u);
    EXPECT_EQ(rig.engine->get_ui_state().position, "flat");
    EXPECT_NEAR(rig.held("BTC"), 0.001 + OWN_COINS - OWN_LOT, 1e-12);
    EXPECT_EQ(rig.market_fills("SELL"), 1u);  // the hand sale only
}

// While the program did not follow it, the long's stop-loss sold its coins and the user bought
// others by hand, below the old stop. Followed again, the long is gone: its orders no longer
// stand, so the coins the account holds now are the user's and nothing sells them.
TEST(AccountOwnCoins, AfterABreakTheLongCountsOnlyWhileItsOrdersStand) {
    struct Case {
        const char* name;
        std::function<void(AccountRig&)> leave;  // the program stops following
        std::function<void(AccountRig&)> back;   // and follows again
    };
    const Case cases[] = {
        {"STOP, then START", [](AccountRig& rig) { rig.engine->enable_trading(false); },
         [](AccountRig& rig) { rig.engine->enable_trading(true); }},
        {"the site offline for a while", [](AccountRig& rig) { rig.site_online = false; },
         [](AccountRig& rig) { rig.site_online = true; }},
        {"the form on another pair for a while",
         [](AccountRig& rig) { rig.change_settings([](Settings& s) { s.symbol = "ETHUSDC"; }); },
         [](AccountRig& rig) { rig.change_settings([](Settings& s) { s.symbol = "BTCUSDC"; }); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        bought_beside(rig, 0.0);
        c.leave(rig);
        rig.runs(2);

        rig.sim.set_price(59400.0);  // its stop-loss fills
        ASSERT_TRUE(rig.sim.open_orders().empty());
        ASSERT_NEAR(rig.held("BTC"), OWN_COINS - OWN_LOT, 1e-12);
        rig.sim.set_price(59000.0);
        rig.client().market_buy_qty("BTCUSDC", 0.01, true, false, false);
        const double bought_by_hand = rig.held("BTC");
        const size_t posts = rig.order_posts();

        c.back(rig);
        rig.runs(6);
        EXPECT_EQ(rig.market_fills("SELL"), 0u);
        EXPECT_EQ(rig.order_posts(), posts);
        EXPECT_NEAR(rig.held("BTC"), bought_by_hand, 1e-12);
        EXPECT_EQ(rig.engine->get_ui_state().position, "flat");
        // Not seen to close, it is no close: only that it is no longer followed.
        EXPECT_EQ(rig.lines_with(CLOSED_LINE), 0u);
        EXPECT_EQ(rig.lines_with(FORGOTTEN_LINE), 1u);
    }
}

// While stopped, the long's protection leaves the book and the user trades beside it; on START
// the long is forgotten, and that is no close the program acts on: nothing sold, nothing
// cancelled, no close reported.
TEST(AccountOwnCoins, AForgottenLongSellsNothingAndCancelsNothing) {
    struct Case {
        const char* name;
        // While stopped; returns the user's order that must still stand afterwards.
        std::function<long long(AccountRig&)> meanwhile;
    };
    const Case cases[] = {
        {"its stop-loss fills, a hand sell of coins held apart fills in part",
         [](AccountRig& rig) {
             rig.sim.set_price(SL_PRICE);
             EXPECT_TRUE(rig.sim.open_orders().empty());
             const Json hand = rig.client().place_tp_limit("BTCUSDC", "SELL", 0.02, 59600.0, true, false);
             const long long id = hand.at("orderId").get<long long>();
             rig.sim.fill_partly(id, 0.01);
             return id;
         }},
        {"its OCO cancelled by hand, the coins protected by a stop of the user's",
         [](AccountRig& rig) {
             cancel_by_hand(rig);
             const Json hand = rig.client().place_sl_stop_limit("BTCUSDC", "SELL", 0.06, 58000.0, true, false);
             return hand.at("orderId").get<long long>();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        bought_beside(rig, 0.05);
        rig.engine->enable_trading(false);
        rig.runs(2);
        const long long hand = c.meanwhile(rig);
        const double held = rig.held("BTC");
        const size_t posts = rig.order_posts();

        rig.engine->enable_trading(true);
        rig.runs(6);
        EXPECT_EQ(rig.market_fills("SELL"), 0u);
        EXPECT_EQ(rig.order_posts(), posts);
        EXPECT_NEAR(rig.held("BTC"), held, 1e-12);
        EXPECT_EQ(ids(rig.standing("SELL")), std::vector<long long>{hand}) << "the user's order was cancelled";
        EXPECT_EQ(rig.lines_with(CLOSED_LINE), 0u);
        EXPECT_EQ(rig.lines_with(FORGOTTEN_LINE), 1u);
        EXPECT_EQ(rig.engine->get_ui_state().position, "flat");
    }
}

// A break alone does not end a long whose protection still stands.
TEST(AccountOwnCoins, AfterABreakALongWhoseOrdersStandIsStillFollowed) {
    AccountRig rig;
    bought_beside(rig, 0.02);
    const auto protection = rig.standing("SELL");
    rig.engine->enable_trading(false);
    rig.runs(2);
    rig.client().market_sell_qty("BTCUSDC", 0.015, true, false, false);
    rig.engine->enable_trading(true);
    rig.runs(5);
    EXPECT_EQ(rig.engine->get_ui_state().position, "long");
    EXPECT_EQ(rig.lines_with(CLOSED_LINE), 0u);
    EXPECT_EQ(ids(rig.standing("SELL")), ids(protection));

    rig.sim.set_price(59400.0);  // its stop-loss sells its coins
    rig.runs(2);
    EXPECT_EQ(rig.lines_with(CLOSED_LINE + "LONG (SL/TP o manuale)"), 1u);
    EXPECT_NEAR(rig.held("BTC"), 0.005 + OWN_COINS - OWN_LOT, 1e-12);
}

// The long was bought on the isolated account; the cross account holds coins of its own. With
// the form on Cross the long is no position there, and nothing is placed on the cross coins;
// back on Isolated it is followed again, its OCO untouched.
TEST(AccountOwnCoins, OnTheOtherAccountTheLongIsNoPosition) {
    AccountRig rig;
    rig.sim.set_asset("BTC", SimAsset{.free = 0.03}, SimAccount::cross);
    bought_beside(rig, 0.0);
    const auto protection = rig.standing("SELL");
    const size_t posts = rig.order_posts();

    rig.change_settings([](Settings& s) { s.margin_mode = "cross"; });
    rig.runs(6);
    EXPECT_TRUE(rig.sim.open_orders(SimAccount::cross).empty());
    EXPECT_EQ(rig.sim.asset("BTC", SimAccount::cross).free, 0.03);
    EXPECT_EQ(rig.engine->get_ui_state().position, "flat");
    EXPECT_EQ(rig.order_posts(), posts);

    rig.change_settings([](Settings& s) { s.margin_mode = "isolated"; });
    rig.runs(5);
    EXPECT_EQ(rig.engine->get_ui_state().position, "long");
    EXPECT_EQ(ids(rig.standing("SELL")), ids(protection));
    EXPECT_EQ(rig.order_posts(), posts);
    EXPECT_EQ(rig.lines_with(CLOSED_LINE), 0u);
}

// A BUY on the other account opens a long there: the one on the isolated account is no longer
// followed, and a line says so; its OCO stands on untouched.
TEST(AccountOwnCoins, ALongOpenedOnTheOtherAccountSaysTheFirstIsNoLongerFollowed) {
    AccountRig rig;
    bought_beside(rig, 0.0);
    const auto protection = rig.standing("SELL");
    rig.sim.set_asset("USDC", SimAsset{.free = 1000.0}, SimAccount::cross);
    rig.change_settings([](Settings& s) { s.margin_mode = "cross"; });
    rig.log.clear();
    rig.trade("buy");
    ASSERT_EQ(rig.lines_with("✅ OPEN OK — side=BUY"), 1u);
    EXPECT_EQ(rig.lines_with("⚠️ LONG senza debito su BTCUSDC (Isolated) non più seguito: nuova posizione su "
                             "BTCUSDC (Cross)"),
              1u);
    EXPECT_EQ(ids(rig.standing("SELL")), ids(protection));
}

// A SELL turns the long: the close sells the long's own coins, as its stop-loss would, and only
// then is the short sized from what the account holds.
TEST(AccountOwnCoins, AReversalClosesTheLongWithItsOwnCoins) {
    AccountRig rig;
    rig.sim.set_max_borrowable("BTC", 0.0);  // the short sells what is held, no more
    bought_beside(rig, 0.05);
    rig.log.clear();
    rig.trade("sell");
    EXPECT_EQ(rig.lines_with("✅ CLOSE LONG OK"), 1u);
    const auto fills = rig.sim.fills();
    ASSERT_EQ(fills.size(), 3u);  // the buy, the close, the short
    EXPECT_EQ(fills[1].side, "SELL");
    EXPECT_NEAR(fills[1].qty, OWN_LOT, 1e-12);
    EXPECT_EQ(rig.lines_with("✅ OPEN OK — side=SELL"), 1u);
}

// The price passed the stop without filling it (the stop-limit triggered below its limit): the
// close at market sells the long's own coins, as its stop-loss would have, and nothing more.
TEST(AccountOwnCoins, AClosePastTheStopSellsOnlyTheLongsCoins) {
    AccountRig rig;
    bought_beside(rig, 0.05);
    rig.sim.set_price(59300.0);
    ASSERT_EQ(rig.standing("SELL").size(), 1u);  // the stop-limit, triggered, waiting at 59400

    rig.runs(4);
    EXPECT_EQ(rig.lines_with("⛔ Prezzo 59300.00000000 oltre lo stop 59400.00000000 — LONG chiusa a mercato."), 1u);
    ASSERT_EQ(rig.market_fills("SELL"), 1u);
    EXPECT_NEAR(rig.sim.fills().back().qty, OWN_LOT, 1e-12);
    EXPECT_NEAR(rig.held("BTC"), 0.05 + OWN_COINS - OWN_LOT, 1e-12);

    rig.runs(6);
    EXPECT_EQ(rig.market_fills("SELL"), 1u);
    EXPECT_EQ(rig.lines_with(CLOSED_LINE + "LONG (SL/TP o manuale)"), 1u);
    EXPECT_EQ(rig.engine->get_ui_state().position, "flat");
}

// The trade's OCO went out without a readable answer and the exchange placed it all the same:
// a few seconds later, or with order ids that do not read. Nothing goes out beside it before the
// request's time-out, and once listed as it was sent it is the long's own: its sells never come
// to more than the long's coins, and the user's coins held apart are never sold.
TEST(AccountOwnCoins, ProtectionOfUnknownOutcomeIsNeverDoubledOverCoinsHeldApart) {
    struct Case {
        const char* name;
        std::function<void(AccountRig&)> fault;
    };
    const Case cases[] = {
        {"503, placed 5 s later",
         [](AccountRig& rig) { rig.sim.act_later("POST", OCO, 503, "Service Unavailable", 5.0); }},
        {"placed, its reply naming orders by text that is no id",
         [](AccountRig& rig) {
             rig.sim.answer_after_acting(
                 "POST", OCO, 200,
                 R"({"orderListId":99,"symbol":"BTCUSDC","orders":[{"orderId":"x1"},{"orderId":"x2"}]})");
         }},
        {"placed, its reply naming ids past the range of an integer",
         [](AccountRig& rig) {
             rig.sim.answer_after_acting("POST", OCO, 200,
                                         R"({"orderListId":99,"symbol":"BTCUSDC","orders":[)"
                                         R"({"orderId":18446744073709551615},{"orderId":1e300}]})");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        rig.sim.set_max_borrowable("USDC", 0.0);
        rig.sim.set_asset("BTC", SimAsset{.free = 0.05});
        c.fault(rig);
        rig.trade("buy");
        ASSERT_EQ(rig.lines_with("✅ OPEN OK — side=BUY"), 1u);
        rig.runs(10);
        EXPECT_NEAR(rig.standing_sells(), OWN_LOT, 1e-12);
        EXPECT_EQ(rig.engine->get_ui_state().position, "long");

        rig.sim.set_price(61300.0);  // its take-profit fills
        rig.runs(4);
        EXPECT_NEAR(rig.held("BTC"), 0.05 + OWN_COINS - OWN_LOT, 1e-12);
        EXPECT_EQ(rig.lines_with(CLOSED_LINE + "LONG (SL/TP o manuale)"), 1u);
    }
}

// No reply makes the long more coins than it bought, nor keeps the guard from its coins: a fill
// below zero, or an order the exchange will not tell of. Past its stop it sells its own coins.
TEST(AccountOwnCoins, NoReplyMakesTheLongMoreCoinsThanItBought) {
    struct Case {
        const char* name;
        // With the price past the long's stop, before each monitor run.
        std::function<void(AccountRig&)> before_run;
    };
    const Case cases[] = {
        {"its triggered stop-loss listed with a fill below zero",
         [](AccountRig& rig) {
             if (!rig.standing("SELL").empty())
                 rig.next_listing_edited([](Json& l) {
                     for (Json& o : l) o["executedQty"] = "-1.00000000";
                 });
         }},
        {"its OCO cancelled by hand, and every question of its fate refused for good",
         [](AccountRig& rig) {
             if (!rig.standing("SELL").empty()) cancel_by_hand(rig);
             rig.sim.refuse_next("GET", ORDER, 400,
                                 R"({"code":-1100,"msg":"Illegal characters found in parameter 'orderId'."})");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        bought_beside(rig, 0.05);
        rig.sim.set_price(59300.0);  // the stop-limit triggers; its limit 59400 is left behind
        for (int i = 0; i < 5; ++i) {
            c.before_run(rig);
            rig.monitor_at(rig.clock.now() + 3);
        }
        ASSERT_EQ(rig.market_fills("SELL"), 1u);
        EXPECT_NEAR(rig.sim.fills().back().qty, OWN_LOT, 1e-12);
        EXPECT_NEAR(rig.held("BTC"), 0.05 + OWN_COINS - OWN_LOT, 1e-12);
    }
}

// The user cancelled its OCO; asked about it, the exchange says it sold less than nothing. The
// protection put back covers the long's coins, not the user's.
TEST(AccountOwnCoins, AFillBelowZeroInTheOrdersFateAddsNoCoins) {
    AccountRig rig;
    bought_beside(rig, 0.05);
    const long long gone = rig.standing("SELL").front().order_id;
    cancel_by_hand(rig);
    rig.sim.refuse_next("GET", ORDER, 200,
                        R"({"symbol":"BTCUSDC","orderId":)" + std::to_string(gone) +
                            R"(,"status":"CANCELED","origQty":"0.01656000","executedQty":"-0.05000000",)"
                            R"("side":"SELL","type":"STOP_LOSS_LIMIT","isIsolated":true})");
    rig.runs(6);
    EXPECT_NEAR(rig.standing_sells(), OWN_LOT, 1e-12);
}

}  // namespace
}  // namespace velmora::testing
