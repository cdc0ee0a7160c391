// A take-profit filled in part that repaid the whole debt leaves the long reading closed while the
// rest of its coins stand in a sell that may never fill: the monitor finishes that close at market.
// A finishing close that fails is no close, and one of unknown outcome is settled before anything
// is sold a second time.
#include "tests/engine/own_long_rig.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace velmora::testing {
namespace {

const std::string FINISHED = "⚠️ TP eseguito in parte: il resto venduto a mercato — qty=";
const std::string NO_BALANCE = R"({"code":-2010,"msg":"Account has insufficient balance for requested action."})";

// A borrowed long beside the user's coins whose take-profit sold 0.01 BTC at 61200 and so repaid
// the 500 USDC it borrowed.
void partly_taken(AccountRig& rig) {
    take_profit_cleared_the_debt(rig);
    rig.log.clear();
}

// The take-profit's rest, unsold.
double tp_rest(const AccountRig& rig) {
    for (const auto& o : rig.sim.open_orders())
        if (o.type == "LIMIT_MAKER") return o.qty - o.executed_qty;
    return 0.0;
}

TEST(AccountFinish, AFailedFinishIsNoCloseAndTheRestIsSoldOnce) {
    struct Case {
        const char* name;
        std::function<void(AccountRig&)> fail;  // the finishing close's answer
        const char* failed_line;
        bool sold_by_failure;  // the exchange carried it out all the same
    };
    const Case cases[] = {
        {"refused", [](AccountRig& rig) { rig.sim.refuse_next("POST", ORDER, 400, NO_BALANCE); }, "❌ Close FAIL: ",
         false},
        {"a rate limit", [](AccountRig& rig) { rig.sim.refuse_next("POST", ORDER, 429, TOO_MANY, {{"Retry-After", "5"}}); },
         "❌ Close FAIL: ", false},
        {"503, carried out", [](AccountRig& rig) { rig.sim.answer_after_acting("POST", ORDER, 503, INTERNAL_ERROR); },
         "⚠️ CLOSE: esito dell'ordine sconosciuto (HTTP 503 ", true},
        {"503, carried out 10 s later",
         [](AccountRig& rig) { rig.sim.act_later("POST", ORDER, 503, INTERNAL_ERROR, 10.0); },
         "⚠️ CLOSE: esito dell'ordine sconosciuto (HTTP 503 ", true},
        {"503, never carried out",
         [](AccountRig& rig) { rig.sim.act_later("POST", ORDER, 503, INTERNAL_ERROR, 1e6); },
         "⚠️ CLOSE: esito dell'ordine sconosciuto (HTTP 503 ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        partly_taken(rig);
        const double rest = tp_rest(rig);
        ASSERT_GT(rest, 0.0);
        const double left = rig.held("BTC") - rest;  // once the rest is sold
        c.fail(rig);
        rig.runs(1);
        EXPECT_EQ(rig.lines_with(c.failed_line), 1u);
        EXPECT_EQ(rig.lines_with(CLOSED_LINE), 0u) << "a failed close reported as done";

        rig.runs(12);  // past the close's 20 s time-out
        EXPECT_EQ(rig.market_fills("SELL"), 1u) << (c.sold_by_failure ? "sold twice" : "the rest never sold");
        EXPECT_EQ(rig.lines_with(CLOSED_LINE), 1u);
        EXPECT_EQ(rig.lines_with(FINISHED), 1u);
        EXPECT_TRUE(rig.sim.open_orders().empty());
        EXPECT_NEAR(rig.held("BTC"), left, 1e-12) << "sold more than the rest, or less";
        EXPECT_EQ(rig.engine->get_ui_state().position, "flat");
    }
}

// A finishing close the exchange keeps refusing is tried again at the guard's pace, not at every
// run, and is never reported as done.
TEST(AccountFinish, AFinishRefusedAgainAndAgainIsNoStreamOfRequests) {
    AccountRig rig;
    partly_taken(rig);
    for (int i = 0; i < 100; ++i) rig.exchange.reply_once("POST", ORDER, 400, NO_BALANCE);
    rig.runs(40);  // two minutes
    EXPECT_LE(rig.exchange.count("POST", ORDER), 1u + 11u) << "a close sent again at every run";
    EXPECT_GE(rig.exchange.count("POST", ORDER), 1u + 9u) << "a close no longer tried";
    EXPECT_EQ(rig.lines_with(CLOSED_LINE), 0u);
}

// The finishing close answered 503 was carried out, and in the same seconds the user bought as many
// coins by hand: the account's base did not fall, yet the exchange's order history names the close.
// Taken for unfilled, the rest would be sold a second time, of the coins the user just bought.
TEST(AccountFinish, AHandBuyBesideAFinishOfUnknownOutcomeDoesNotSellItTwice) {
    AccountRig rig;
    partly_taken(rig);
    const double rest = tp_rest(rig);
    rig.sim.answer_after_acting("POST", ORDER, 503, INTERNAL_ERROR);
    rig.runs(1);
    ASSERT_EQ(rig.market_fills("SELL"), 1u);
    const SimAsset btc = rig.sim.asset("BTC");
    rig.sim.set_asset("BTC", SimAsset{.free = btc.free + rest, .locked = btc.locked});  // his hand buy
    const double user_holds = rig.held("BTC");

    rig.runs(12);
    EXPECT_EQ(rig.market_fills("SELL"), 1u) << "the rest sold twice";
    EXPECT_NEAR(rig.held("BTC"), user_holds, 1e-12) << "the coins the user bought were sold";
    EXPECT_EQ(rig.lines_with(CLOSED_LINE), 1u);
}

// The take-profit's rest fills as the finishing close's cancel is on the way: nothing is left to
// finish, and the user's coins are not sold in its place.
TEST(AccountFinish, ATakeProfitThatFillsAsItsCancelIsOnTheWayIsNotSoldAgain) {
    AccountRig rig;
    partly_taken(rig);
    rig.sim.move_price_on_next("DELETE", OPEN_ORDERS, 61200.0);
    const double left = rig.held("BTC") - tp_rest(rig);
    rig.runs(4);
    EXPECT_EQ(rig.market_fills("SELL"), 0u);
    EXPECT_NEAR(rig.held("BTC"), left, 1e-12) << "the user's coins were sold";
    EXPECT_EQ(rig.lines_with(CLOSED_LINE), 1u);
    EXPECT_EQ(rig.lines_with("❌"), 0u);
}

// A close at market answered 503 may still be carried out until its 20 s time-out: a signal in
// those seconds would close the position a second time, or trade the coins the close is selling.
TEST(AccountFinish, ASignalWhileACloseMayStillFillIsNotTraded) {
    struct Case {
        const char* name;
        std::function<void(AccountRig&)> unsure_close;
    };
    const Case cases[] = {
        {"the guard's close past the stop",
         [](AccountRig& rig) {
             rig.trade("buy");
             rig.runs(1);
             rig.sim.set_price(59300.0);
             rig.sim.act_later("POST", ORDER, 503, INTERNAL_ERROR, 8.0);
             while (rig.lines_with("⚠️ CLOSE: esito") == 0 && rig.clock.now() < 1e12) rig.runs(1);
         }},
        {"the finish of a take-profit filled in part",
         [](AccountRig& rig) {
             partly_taken(rig);
             rig.sim.act_later("POST", ORDER, 503, INTERNAL_ERROR, 8.0);
             rig.runs(1);
             ASSERT_EQ(rig.lines_with("⚠️ CLOSE: esito"), 1u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        c.unsure_close(rig);
        const size_t posts = rig.order_posts();
        rig.clock.set(rig.clock.now() + 1.0);
        rig.trade("sell");
        EXPECT_EQ(rig.lines_with("⚠️ SELL non eseguito: una chiusura a mercato su BTCUSDC ha ancora esito sconosciuto"), 1u);
        EXPECT_EQ(rig.order_posts(), posts);

        rig.runs(8);  // the close filled; its time-out passed
        EXPECT_EQ(rig.market_fills("SELL"), 1u);
        EXPECT_EQ(rig.lines_with(CLOSED_LINE), 1u);
        rig.trade("sell");
        EXPECT_EQ(rig.lines_with("✅ OPEN OK — side=SELL"), 1u);
    }
}

}  // namespace
}  // namespace velmora::testing
