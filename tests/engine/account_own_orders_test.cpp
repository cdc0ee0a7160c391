// The orders a long that owes nothing placed for its coins witness what became of them, also
// when the exchange answers late, wrongly or not at all: an order missing from one listing, one
// sent without an answer that filled before it was listed, a hand order that looks like one, a
// fill that names no quantity. Whatever happens, its sells never come to more than its coins.
#include "tests/engine/own_long_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace velmora::testing {
namespace {

constexpr double APART = 0.05;       // the user's coins, held before the BUY
constexpr double SL_PRICE = 59400.0;
constexpr double TP_PRICE = 61200.0;
// The guard prices from the average fill, which reads a hair below 60000: its stop is a tick lower.
constexpr double GUARD_SL_PRICE = 59399.99;

// One listing leaves the long's OCO out (or names its ids in another form); asked, the exchange
// says each order still stands. It is still the long's protection: no second OCO goes out over
// the user's coins, and at the stop only the long's coins are sold.
TEST(AccountOwnOrders, AnOwnOrderLeftOutOfOneListingIsStillItsProtection) {
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
    };
    const Case cases[] = {
        {"an empty listing", [](Json& l) { l = Json::array(); }},
        {"ids listed as decimals",
         [](Json& l) {
             for (Json& o : l) o["orderId"] = o["orderId"].get<double>();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        buy_beside(rig, APART);
        rig.runs(2);
        ASSERT_NEAR(rig.standing_sells(), OWN_LOT, 1e-12);

        rig.next_listing_edited(c.edit);
        rig.runs(6);
        EXPECT_NEAR(rig.standing_sells(), OWN_LOT, 1e-12);

        rig.sim.set_price(SL_PRICE);  // its stop-loss sells its coins, and only those
        rig.runs(4);
        rig.sim.set_price(GUARD_SL_PRICE);
        rig.runs(4);
        EXPECT_NEAR(rig.held("BTC"), APART + OWN_COINS - OWN_LOT, 1e-12);
    }
}

// The trade's OCO went out without a readable answer (a 503 after the exchange placed it) and
// one of its legs filled before any listing showed it. Once its time-out has passed, the pair's
// orders since it went out say what it sold: the long is closed, and nothing is put back over
// the user's coins.
TEST(AccountOwnOrders, AnUnsureOcoThatFilledBeforeItWasListedSellsNoCoinsApart) {
    struct Case {
        const char* name;
        double price;  // where the market goes before the first monitor run
    };
    const Case cases[] = {{"its stop-loss fills", SL_PRICE}, {"its take-profit fills", 61300.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        buy_beside(rig, APART, [](AccountRig& r) { r.sim.answer_after_acting("POST", OCO, 503, INTERNAL_ERROR); });
        ASSERT_NEAR(rig.standing_sells(), OWN_LOT, 1e-12);  // placed, though the answer said nothing
        rig.sim.set_price(c.price);
        ASSERT_TRUE(rig.sim.open_orders().empty());
        rig.runs(12);
        EXPECT_TRUE(rig.standing("SELL").empty());
        EXPECT_EQ(rig.engine->get_ui_state().position, "flat");
        rig.sim.set_price(GUARD_SL_PRICE);
        rig.runs(4);
        EXPECT_EQ(rig.market_fills("SELL"), 0u);
        EXPECT_NEAR(rig.held("BTC"), APART + OWN_COINS - OWN_LOT, 1e-12);
    }
}

// The trade's OCO answered 503 and was never placed. Within its time-out the user puts a sell of
// his own coins by hand of the same quantity at the take-profit price. It is no leg of an OCO:
// the program does not take it for its own, leaves it standing and protects its coins beside it.
TEST(AccountOwnOrders, AHandOrderThatLooksLikeTheUnsureOneIsNotCancelled) {
    AccountRig rig;
    buy_beside(rig, APART, [](AccountRig& r) { r.sim.refuse_next("POST", OCO, 503, INTERNAL_ERROR); });
    ASSERT_TRUE(rig.sim.open_orders().empty());
    rig.clock.set(rig.clock.now() + 2);
    const Json hand = rig.client().place_tp_limit("BTCUSDC", "SELL", OWN_LOT, TP_PRICE, true, false);
    const long long hand_id = hand.at("orderId").get<long long>();

    rig.runs(12);
    const auto sells = rig.standing("SELL");
    EXPECT_TRUE(std::any_of(sells.begin(), sells.end(), [&](const SimOrder& o) { return o.order_id == hand_id; }))
        << "the user's order was cancelled";
    bool has_stop = false;
    for (const auto& o : sells) has_stop = has_stop || o.type.rfind("STOP_LOSS", 0) == 0;
    EXPECT_TRUE(has_stop);
}

// A listing names the long's orders with a fill but no quantity of their own (origQty 0): such a
// fill is not taken at its word, and the long, whose coins are all still held, stays open.
TEST(AccountOwnOrders, AFillWithoutItsOrdersQuantityDoesNotEndTheLong) {
    AccountRig rig;
    buy_beside(rig, APART);
    rig.runs(2);
    rig.next_listing_edited([](Json& l) {
        for (Json& o : l) {
            o["origQty"] = "0";
            o["executedQty"] = "1.00000000";
        }
    });
    rig.runs(4);
    EXPECT_EQ(rig.lines_with(CLOSED_LINE), 0u);
    EXPECT_NEAR(rig.standing_sells(), OWN_LOT, 1e-12);
    EXPECT_NEAR(rig.held("BTC"), APART + OWN_COINS, 1e-12);
}


// Exactly one OCO stands on the side that closes the position, and nothing on the other.
void one_oco(const AccountRig& rig, const std::string& pos) {
    const bool is_long = pos == "long";
    const auto orders = rig.standing(is_long ? "SELL" : "BUY");
    ASSERT_EQ(orders.size(), 2u) << pos;
    EXPECT_EQ(orders[0].order_list_id, orders[1].order_list_id);
    EXPECT_TRUE(rig.standing(is_long ? "BUY" : "SELL").empty());
}

// A position whose trade OCO went out without an answer is protected once its time-out has
// passed, and never twice: the OCO never placed is put back, one placed late is left alone.
TEST(AccountOwnOrders, AnUnsureOcoOfAnyPositionIsProtectedOnceAfterItsTimeOut) {
    struct Case {
        const char* name;
        const char* signal;
        double max_quote;
        const char* pos;
        double placed_after;  // < 0: never placed
    };
    const Case cases[] = {
        {"a short, never placed", "sell", 500.0, "short", -1},
        {"a short, placed 15 s later", "sell", 500.0, "short", 15.0},
        {"a long that borrowed, never placed", "buy", 500.0, "long", -1},
        {"a long that owes nothing, placed 15 s later", "buy", 0.0, "long", 15.0},
        {"a long that owes nothing, never placed", "buy", 0.0, "long", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        rig.sim.set_max_borrowable("USDC", c.max_quote);
        if (c.placed_after < 0)
            rig.sim.refuse_next("POST", OCO, 503, INTERNAL_ERROR);
        else
            rig.sim.act_later("POST", OCO, 503, INTERNAL_ERROR, c.placed_after);
        const double start = rig.clock.now();
        rig.trade(c.signal);
        while (rig.clock.now() < start + 24) {
            rig.monitor_at(rig.clock.now() + 3);
            EXPECT_LE(rig.sim.open_orders().size(), 2u);
        }
        one_oco(rig, c.pos);
        rig.runs(8);
        one_oco(rig, c.pos);
        EXPECT_LE(rig.exchange.count("POST", OCO), 2u);
    }
}

}  // namespace
}  // namespace velmora::testing
