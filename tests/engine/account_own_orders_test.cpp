// The orders a long that owes nothing placed for its coins witness what became of them, also
// when the exchange answers late, wrongly or not at all: an order missing from one listing, one
// sent without an answer that filled before it was listed, a hand order that looks like one, a
// fill that names no quantity, a look-up of the pair's orders that fails or does not read.
// Whatever happens, its sells never come to more than its coins.
#include "tests/engine/own_long_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora::testing {
namespace {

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
        protected_beside(rig);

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

// A listing names the long's orders with a fill the record cannot hold: no quantity of their own
// (origQty 0), or filled past the quantity they were sent with (origQty and executedQty 1 BTC).
// Such a fill is not taken at its word: the long, whose coins are all still held, stays open, its
// OCO standing; no "POS CHIUSA", no cancel.
TEST(AccountOwnOrders, AFillTheRecordCannotHoldDoesNotEndTheLong) {
    for (const char* orig : {"0", "1.00000000"}) {
        SCOPED_TRACE(orig);
        AccountRig rig;
        buy_beside(rig, APART);
        rig.runs(2);
        rig.next_listing_edited([&](Json& l) {
            for (Json& o : l) {
                o["origQty"] = orig;
                o["executedQty"] = "1.00000000";
            }
        });
        rig.runs(4);
        EXPECT_EQ(rig.lines_with(CLOSED_LINE), 0u);
        EXPECT_TRUE(stop_stands(rig)) << "the long's coins stand without a stop-loss";
        EXPECT_NEAR(rig.standing_sells(), OWN_LOT, 1e-12);
        EXPECT_NEAR(rig.held("BTC"), APART + OWN_COINS, 1e-12);
    }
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

constexpr double HALF = 0.00828;  // half its lot

// The trade's OCO answered 503 and was never placed. From its time-out on, the look-up of the
// pair's orders is refused every time with a refusal that would repeat: it teaches nothing, so
// the OCO counts as never placed and the guard protects the long's coins.
TEST(AccountOwnOrders, ALastingRefusalOfTheLookUpNeverStopsTheGuard) {
    AccountRig rig;
    buy_beside(rig, APART, [](AccountRig& r) { r.sim.refuse_next("POST", OCO, 503, INTERNAL_ERROR); });
    ASSERT_TRUE(rig.sim.open_orders().empty());
    for (int i = 0; i < 40; ++i)
        rig.exchange.reply_once("GET", ALL_ORDERS, 400,
                                R"({"code":-1100,"msg":"Illegal characters found in parameter 'startTime'."})");
    rig.runs(30);  // 90 s
    EXPECT_TRUE(stop_stands(rig)) << "the long stands without a stop-loss";
    EXPECT_NEAR(rig.standing_sells(), OWN_LOT, 1e-12);
}

// A passing failure (503, then 429) of the look-up only delays the guard.
TEST(AccountOwnOrders, APassingFailureOfTheLookUpOnlyDelaysTheGuard) {
    AccountRig rig;
    buy_beside(rig, APART, [](AccountRig& r) { r.sim.refuse_next("POST", OCO, 503, INTERNAL_ERROR); });
    for (int i = 0; i < 3; ++i) rig.exchange.reply_once("GET", ALL_ORDERS, 503, INTERNAL_ERROR);
    rig.exchange.reply_once("GET", ALL_ORDERS, 429, TOO_MANY);
    rig.runs(30);
    EXPECT_TRUE(stop_stands(rig));
    EXPECT_NEAR(rig.standing_sells(), OWN_LOT, 1e-12);
}

// The trade's OCO is placed; its 200 names the take-profit leg's id, and the stop leg's only when
// it reads. Before any listing the take-profit fills half, the stop leg expires, and the user
// cancels the rest by hand. Each order counts once, by its id where one is known: the long keeps
// the half it still holds, protected.
TEST(AccountOwnOrders, AnOrderKnownByIdAndFoundAgainByTheLookUpIsCountedOnce) {
    struct Case {
        const char* name;
        bool stop_id_reads;
    };
    const Case cases[] = {{"both ids read", true}, {"one leg id unreadable", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        // Learn the next id: the BUY's market order takes h+1, the OCO's stop leg h+2, its
        // take-profit h+3.
        const Json probe = rig.client().place_tp_limit("BTCUSDC", "BUY", 0.001, 50000.0, true, false);
        const long long h = probe.at("orderId").get<long long>();
        rig.client().cancel_order("BTCUSDC", probe.at("orderId"), true);
        const Json stop_id = c.stop_id_reads ? Json(h + 2) : Json("not-an-id");
        const Json reply = {{"orderListId", 1},
                            {"orders", Json::array({{{"symbol", "BTCUSDC"}, {"orderId", stop_id}},
                                                    {{"symbol", "BTCUSDC"}, {"orderId", h + 3}}})}};
        buy_beside(rig, APART, [&](AccountRig& r) { r.sim.answer_after_acting("POST", OCO, 200, reply.dump()); });
        const auto sells = rig.standing("SELL");
        ASSERT_EQ(sells.size(), 2u);
        ASSERT_EQ(sells[1].order_id, h + 3);
        ASSERT_EQ(sells[1].type, "LIMIT_MAKER");

        rig.clock.set(rig.clock.now() + 1);
        rig.sim.fill_partly(h + 3, HALF);
        rig.client().cancel_order("BTCUSDC", Json(h + 3), true);
        ASSERT_TRUE(rig.sim.open_orders().empty());
        const double left = APART + OWN_COINS - HALF;
        ASSERT_NEAR(rig.held("BTC"), left, 1e-12);

        rig.runs(12);  // past the time-out and a guard run
        EXPECT_EQ(rig.lines_with(CLOSED_LINE), 0u) << "the long was taken for closed";
        EXPECT_TRUE(stop_stands(rig)) << "half its coins stand without a stop-loss";
        EXPECT_LE(rig.standing_sells(), OWN_LOT - HALF + 1e-12);
    }
}

// One listing leaves the long's OCO out; asked, the exchange answers for each leg with a status
// the program does not know, or none. That is no answer: it asks again on the next run, and the
// OCO stays the long's only protection.
TEST(AccountOwnOrders, AQueryWhoseStatusDoesNotReadDropsNoStandingProtection) {
    struct Case {
        const char* name;
        bool drop;  // the status member left out
        const char* status;
    };
    const Case cases[] = {{"an unknown state", false, "AWAITING_TRIGGER"}, {"no status", true, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        protected_beside(rig);
        std::vector<Json> answers;  // all asked before any is queued: a queued answer is anyone's
        for (const auto& o : rig.standing("SELL")) {
            Json q = rig.client().query_order("BTCUSDC", Json(o.order_id), true);
            if (c.drop)
                q.erase("status");
            else
                q["status"] = c.status;
            answers.push_back(q);
        }
        for (const Json& q : answers) rig.sim.refuse_next("GET", ORDER, 200, q.dump());
        rig.next_listing_edited([](Json& l) { l = Json::array(); });
        rig.runs(8);
        EXPECT_NEAR(rig.standing_sells(), OWN_LOT, 1e-12) << "protection placed over the user's coins";
    }
}

// The trade's OCO went out with a 503 after the exchange placed it, and its stop-loss filled
// before any listing showed it. The look-up at the time-out answers as the exchange does, with
// something that is no list (asked again), or with times as text: what the stop-loss sold comes
// off the long, and nothing is placed or sold for the user's coins.
TEST(AccountOwnOrders, ALookUpThatDoesNotReadSellsNoCoinsApart) {
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
    };
    const Case cases[] = {
        {"as the exchange gives it", [](Json&) {}},
        {"no list", [](Json& all) { all = Json::object({{"rows", all}}); }},
        {"times as text",
         [](Json& all) {
             for (Json& o : all) o["time"] = std::to_string(o["time"].get<long long>());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        buy_beside(rig, APART, [](AccountRig& r) { r.sim.answer_after_acting("POST", OCO, 503, INTERNAL_ERROR); });
        rig.sim.set_price(SL_PRICE);
        ASSERT_TRUE(rig.sim.open_orders().empty());
        Json all = rig.client().all_orders("BTCUSDC", true, 0);
        c.edit(all);
        rig.exchange.reply_once("GET", ALL_ORDERS, 200, all.dump());
        rig.runs(12);
        rig.sim.set_price(59000.0);
        rig.runs(6);
        EXPECT_TRUE(rig.standing("SELL").empty()) << "protection placed over the user's coins";
        EXPECT_EQ(rig.market_fills("SELL"), 0u);
        EXPECT_NEAR(rig.held("BTC"), APART + OWN_COINS - OWN_LOT, 1e-12);
    }
}

// The look-up is judged by the exchange's time the request was signed with: the exchange's clock
// stepping 5 s between sending and the look-up loses no fill.
TEST(AccountOwnOrders, AClockStepBetweenSendingAndTheLookUpLosesNoFill) {
    struct Case {
        const char* name;
        std::int64_t step_ms;
    };
    const Case cases[] = {{"no step", 0}, {"a 5 s step between the two", 5000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        rig.sim.set_max_borrowable("USDC", 0.0);
        rig.sim.set_asset("BTC", SimAsset{.free = APART});
        rig.client().sync_time(true);
        rig.clock.set(rig.clock.now() + 290);  // the offset read is due again in 10 s
        rig.sim.answer_after_acting("POST", OCO, 503, INTERNAL_ERROR);
        rig.trade("buy");
        ASSERT_NEAR(rig.standing_sells(), OWN_LOT, 1e-12);
        rig.sim.set_price(SL_PRICE);
        ASSERT_TRUE(rig.sim.open_orders().empty());
        rig.exchange.set_server_offset_ms(c.step_ms);
        rig.runs(12);
        rig.sim.set_price(59000.0);
        rig.runs(6);
        EXPECT_EQ(rig.market_fills("SELL"), 0u) << "the user's coins were sold";
        EXPECT_NEAR(rig.held("BTC"), APART + OWN_COINS - OWN_LOT, 1e-12);
        rig.exchange.set_server_offset_ms(0);
        rig.client().sync_time(true);  // the offset is shared by every client in the process
    }
}

// The trade's OCO answered 503 and is placed by the exchange 10 s later; the user presses STOP and
// START meanwhile. An order that may still be placed vouches for the long as a standing one does:
// it is kept through the time-out and the late OCO is adopted.
TEST(AccountOwnOrders, AStopAndStartWithinTheUnsureWindowKeepsTheLong) {
    AccountRig rig;
    buy_beside(rig, APART, [](AccountRig& r) { r.sim.act_later("POST", OCO, 503, INTERNAL_ERROR, 10.0); });
    rig.clock.set(rig.clock.now() + 1);
    rig.engine->enable_trading(false);
    rig.monitor_at(rig.clock.now() + 1);
    rig.engine->enable_trading(true);
    rig.runs(12);
    EXPECT_NEAR(rig.standing_sells(), OWN_LOT, 1e-12);
    rig.engine->get_ui_state();
    EXPECT_EQ(rig.engine->get_ui_state().position, "long") << "the long was forgotten while its OCO stands";
}

// The user cancels the long's OCO by hand; from then on the exchange never says what became of
// its legs: a status the program does not know, a 200 that is no JSON, a 404 from an endpoint that
// moved, a refusal that keeps coming. It asks again for a few runs, then takes the listing's word
// that they are gone and says so once: the guard puts a stop-loss back within a few runs, the
// window follows, and a BUY is not failed by the question.
TEST(AccountOwnOrders, NoAnswerOnItsOrdersHoldsTheGuardOffOnlyAFewRuns) {
    struct Case {
        const char* name;
        // Answers every query of one of the legs whose records are given.
        std::function<void(AccountRig&, const std::vector<Json>&)> answer;
    };
    // Neither the question of one order nor the pair's order history answers.
    const auto every_query = [](int status, const std::string& body) {
        return [=](AccountRig& rig, const std::vector<Json>&) {
            for (int i = 0; i < 400; ++i) {
                rig.exchange.reply_once("GET", ORDER, status, body);
                rig.exchange.reply_once("GET", ALL_ORDERS, status, body);
            }
        };
    };
    const Case cases[] = {
        {"a status it does not know",
         [](AccountRig& rig, const std::vector<Json>& records) {
             for (int i = 0; i < 200; ++i)
                 for (Json q : records) {
                     q["status"] = "AWAITING_TRIGGER";
                     rig.sim.refuse_next("GET", ORDER, 200, q.dump());
                 }
         }},
        {"a 200 that is no JSON", every_query(200, "<html>maintenance</html>")},
        {"a 404 from an endpoint that moved", every_query(404, "<html><body>Not Found</body></html>")},
        {"a refusal that keeps coming",
         every_query(401, R"({"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        buy_beside(rig, APART);
        rig.runs(2);
        ASSERT_TRUE(stop_stands(rig));
        std::vector<Json> records;
        for (const auto& o : rig.standing("SELL"))
            records.push_back(rig.client().query_order("BTCUSDC", Json(o.order_id), true));
        rig.client().cancel_open_orders("BTCUSDC", true);
        ASSERT_TRUE(rig.sim.open_orders().empty());
        c.answer(rig, records);
        rig.sim.set_price(60500.0);
        rig.runs(8);  // 24 s: three runs asking again, then one guard run at most 12 s apart
        EXPECT_TRUE(stop_stands(rig)) << "the long stands without a stop-loss";
        EXPECT_NEAR(rig.standing_sells(), OWN_LOT, 1e-12);
        rig.runs(52);
        const auto ui = rig.engine->get_ui_state();
        EXPECT_TRUE(stop_stands(rig));
        EXPECT_NEAR(rig.standing_sells(), OWN_LOT, 1e-12);
        EXPECT_TRUE(ui.have_sl);
        EXPECT_NEAR(ui.price, 60500.0, 1e-6) << "the window is frozen";
        EXPECT_EQ(rig.lines_with("⚠️ LONG senza debito su BTCUSDC: nessuna risposta leggibile sui suoi ordini"), 1u);
        rig.log.clear();
        rig.trade("buy");
        EXPECT_EQ(rig.lines_with("❌ Trade: open orders fail"), 0u);
        EXPECT_EQ(rig.lines_with("✅ BUY ignorato: già LONG"), 1u);
    }
}

// The trade's OCO answered 503 and was never placed. The user presses STOP within its time-out,
// sells the long's coins by hand, and presses START still within it. The unanswered OCO keeps the
// long until its time-out, as unfollowed as any after a break: with no order of its own standing
// then, it is dropped, and nothing is placed or sold over the user's coins.
TEST(AccountOwnOrders, ABreakBridgedByAnUnansweredOcoIsStillABreak) {
    struct Case {
        const char* name;
        bool unsure;
    };
    const Case cases[] = {{"without a pending OCO (the long is dropped)", false},
                          {"with a pending OCO never placed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        buy_beside(rig, APART, [&](AccountRig& r) {
            if (c.unsure) r.sim.refuse_next("POST", OCO, 503, INTERNAL_ERROR);
        });
        if (!c.unsure) {  // its OCO went out; the user cancels it by hand
            rig.runs(1);
            rig.client().cancel_open_orders("BTCUSDC", true);
        }
        ASSERT_TRUE(rig.sim.open_orders().empty());
        rig.clock.set(rig.clock.now() + 1);
        rig.engine->enable_trading(false);
        rig.monitor_at(rig.clock.now() + 1);
        rig.client().market_sell_qty("BTCUSDC", OWN_LOT, true, false, false);  // the long's coins, by hand
        rig.monitor_at(rig.clock.now() + 1);
        rig.engine->enable_trading(true);
        rig.runs(14);
        EXPECT_TRUE(rig.standing("SELL").empty()) << "protection placed over the user's coins";
        EXPECT_EQ(rig.engine->get_ui_state().position, "flat");
        rig.sim.set_price(59000.0);
        rig.runs(4);
        EXPECT_NEAR(rig.held("BTC"), APART + OWN_COINS - OWN_LOT, 1e-9) << "the user's coins were sold";
    }
}

// The trade's OCO was placed though its answer was a 503; the user presses STOP, its stop-loss
// fills, and START comes before or after the time-out. The fill comes off the long; nothing is
// placed or sold over the user's coins.
TEST(AccountOwnOrders, AnUnansweredOcoThatFillsWhileStoppedSellsNoCoinsApart) {
    struct Case {
        const char* name;
        double stopped_s;
    };
    const Case cases[] = {{"START within the time-out", 6.0}, {"START after the time-out", 40.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        buy_beside(rig, APART, [](AccountRig& r) { r.sim.answer_after_acting("POST", OCO, 503, INTERNAL_ERROR); });
        ASSERT_NEAR(rig.standing_sells(), OWN_LOT, 1e-12);
        rig.engine->enable_trading(false);
        rig.monitor_at(rig.clock.now() + 1);
        rig.sim.set_price(SL_PRICE);
        ASSERT_TRUE(rig.sim.open_orders().empty());
        rig.monitor_at(rig.clock.now() + c.stopped_s);
        rig.engine->enable_trading(true);
        rig.runs(14);
        rig.sim.set_price(59000.0);
        rig.runs(4);
        EXPECT_TRUE(rig.standing("SELL").empty()) << "protection placed over the user's coins";
        EXPECT_EQ(rig.market_fills("SELL"), 0u);
        EXPECT_NEAR(rig.held("BTC"), APART + OWN_COINS - OWN_LOT, 1e-9);
        EXPECT_EQ(rig.engine->get_ui_state().position, "flat");
    }
}

// The same through the look-up: the trade's OCO was placed though its answer was a 503, the user
// cancels it by hand before any listing, and the look-up at its time-out names it with a status
// the program does not know, every time. After a few runs the guard protects the long.
TEST(AccountOwnOrders, ALookUpStatusThatNeverReadsHoldsTheGuardOffOnlyAFewRuns) {
    AccountRig rig;
    buy_beside(rig, APART, [](AccountRig& r) { r.sim.answer_after_acting("POST", OCO, 503, INTERNAL_ERROR); });
    rig.client().cancel_open_orders("BTCUSDC", true);
    ASSERT_TRUE(rig.sim.open_orders().empty());
    Json all = rig.client().all_orders("BTCUSDC", true, 0);
    for (Json& o : all) o["status"] = "CANCELED_BY_ADMIN";
    for (int i = 0; i < 100; ++i) rig.exchange.reply_once("GET", ALL_ORDERS, 200, all.dump());
    rig.runs(60);
    EXPECT_TRUE(stop_stands(rig)) << "the long stands without a stop-loss";
    EXPECT_NEAR(rig.standing_sells(), OWN_LOT, 1e-12);
}

}  // namespace
}  // namespace velmora::testing
