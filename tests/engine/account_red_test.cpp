// Hostile cases around the closes sized after a cancel, the finish of a partly filled take-profit
// and the refusals of protective orders: the user trading by hand beside the program, fills that
// land between a listing and the cancel that follows it.
#include "tests/engine/own_long_rig.h"

#include "net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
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

// The position stands with its take-profit alone: the trade's OCO and stop-loss met the price
// gone past the stop for a moment. With the price where the stop can stand, the guard cancels the
// take-profit to send the OCO. The take-profit trades 0.005 BTC after the guard listed it and
// before its cancel arrives. An OCO sized from the listing closes the whole position again: a
// long's stop-loss sells 0.005 BTC of the user's coins, a short's buys 0.005 BTC more than its
// debt, a long nobody asked for.
TEST(AccountRed, ATakeProfitThatTradesBeforeTheGuardCancelsItDoesNotSizeTheOco) {
    struct Case {
        const char* name;
        std::function<void(AccountRig&)> open;
        const char* closing_side;
        double back;  // the price the guard reads: the stop can stand there
    };
    const Case cases[] = {
        {"a long that owes nothing, beside the user's coins",
         [](AccountRig& rig) { buy_beside(rig, APART, [](AccountRig& r) { r.sim.move_price_on_next("POST", OCO, 59300.0); }); },
         "SELL", 59900.0},
        {"a short",
         [](AccountRig& rig) {
             rig.sim.move_price_on_next("POST", OCO, 60700.0);
             rig.trade("sell");
         },
         "BUY", 60100.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        c.open(rig);
        const bool is_long = std::string(c.closing_side) == "SELL";
        const auto lone = rig.standing(c.closing_side);
        ASSERT_EQ(lone.size(), 1u);
        ASSERT_EQ(lone[0].type, "TAKE_PROFIT_LIMIT");
        std::atomic<bool> armed{true};
        on_filters(rig, armed, [&rig, id = lone[0].order_id] { rig.sim.fill_partly(id, 0.005); });

        rig.sim.set_price(c.back);
        rig.runs(8);
        ASSERT_FALSE(armed.load());
        const auto oco = rig.standing(c.closing_side);
        ASSERT_EQ(oco.size(), 2u);
        if (is_long) {
            EXPECT_NEAR(rig.standing_sells(), OWN_LOT - 0.005, 1e-12) << "protection placed over the user's coins";
        } else {
            EXPECT_LT(oco[0].qty * (1.0 - rig.sim.options().fee_rate), rig.debt("BTC") + 0.00002)
                << "protection buys more than the debt";
        }

        // Its stop-loss fills at its limit.
        for (const auto& o : oco)
            if (o.type == "STOP_LOSS_LIMIT") rig.sim.set_price(o.price);
        ASSERT_TRUE(rig.sim.open_orders().empty());
        rig.runs(8);
        if (is_long)
            EXPECT_NEAR(rig.held("BTC"), APART + OWN_COINS - OWN_LOT, 1e-12) << "the user's coins were sold";
        else
            EXPECT_LT(rig.held("BTC") - rig.debt("BTC"), 0.00002) << "a long nobody asked for";
    }
}

// A short whose price jumped past its stop: its stop-limit triggered above its limit and waits. A
// BUY signal turns it: the reversal cancels the stop and buys the short back, and the exchange
// answers 503, carrying the buy out 10 s later. The account still reads short, so the trade stops
// there. A close of unknown outcome may still fill until its time-out: the guard, finding the
// short without a stop and past it, buys it back a second time meanwhile, and once the first buy
// is carried out the user holds a long of all the short's size that nobody asked for, with no
// protection.
TEST(AccountRed, AReversalsCloseOfUnknownOutcomeIsNotSentAgainByTheGuard) {
    AccountRig rig;
    rig.trade("sell");
    rig.runs(1);
    expect_protected(rig, "short");
    rig.sim.set_price(60700.0);
    ASSERT_EQ(rig.sim.open_orders().size(), 1u);  // the stop-limit, triggered, waiting at its limit
    rig.sim.act_later("POST", ORDER, 503, INTERNAL_ERROR, 10.0);
    rig.clock.set(rig.clock.now() + 12.0);  // the guard is due at the next monitor run
    rig.log.clear();
    rig.trade("buy");
    ASSERT_EQ(rig.lines_with("⚠️ CLOSE: esito dell'ordine sconosciuto (HTTP 503 "), 1u);

    rig.runs(12);  // past the close's 20 s time-out
    EXPECT_EQ(rig.market_fills("BUY"), 1u) << "the short bought back twice";
    EXPECT_LT(rig.held("BTC") - rig.debt("BTC"), 0.0001) << "a long nobody asked for";
    EXPECT_EQ(rig.debt("BTC"), 0.0);
}

// A borrowed long beside the user's coins whose take-profit sold 0.01 BTC at 61200 and so repaid
// the whole debt: the rest of its coins stands in that take-profit. The monitor's finishing close
// cancels the rest and is refused. Before the next run the user looks at the Cross account in the
// form and comes back to Isolated three seconds later. The close the program began is then
// forgotten: the rest, 0.01487 BTC of the long's, stands with no order at all, nothing sells it,
// nothing protects it, no line says so, and the window shows FLAT while the price may fall.
TEST(AccountRed, AFinishThatFailedIsNotForgottenForALookAtTheOtherAccount) {
    AccountRig rig;
    const double rest = take_profit_cleared_the_debt(rig);
    ASSERT_EQ(rig.debt("USDC"), 0.0);
    const double left = rig.held("BTC") - rest;  // once the rest is sold
    rig.sim.refuse_next("POST", ORDER, 400,
                        R"({"code":-2010,"msg":"Account has insufficient balance for requested action."})");
    rig.log.clear();
    rig.runs(1);
    ASSERT_EQ(rig.lines_with("❌ Close FAIL: "), 1u);
    ASSERT_TRUE(rig.sim.open_orders().empty());

    rig.change_settings([](Settings& s) { s.margin_mode = "cross"; });
    rig.runs(1);
    rig.change_settings([](Settings& s) { s.margin_mode = "isolated"; });
    rig.runs(12);
    EXPECT_EQ(rig.market_fills("SELL"), 1u) << "the rest never sold";
    EXPECT_NEAR(rig.held("BTC"), left, 1e-12) << "the rest never sold";
}

// A Stop Loss % of 85 puts a long's stop at 9000 USDC, below the least price the exchange's
// PERCENT_PRICE_BY_SIDE filter lets a sell stand at (a fifth of the average, 12000): refused with
// -1013, which no move of a few dollars can cure. Taken for a refusal that lapses with any new
// price, the same stop-loss goes out at every guard run while the market ticks, every 12 s for as
// long as the position stands: a request loop that spends the request weight the guard needs
// when the position must be closed, and a warning line every 12 s.
TEST(AccountRed, AStopTheFilterKeepsOutOfItsBandIsNotSentAtEveryTick) {
    AccountRig rig;
    rig.change_settings([](Settings& s) {
        s.sl_pct = 85.0;
        s.tp_pct = 0.0;
    });
    rig.trade("buy");
    ASSERT_TRUE(stop_stands(rig));
    rig.exchange.on("POST", ORDER, [](const RecordedRequest&) {
        return Reply{400, R"({"code":-1013,"msg":"Filter failure: PERCENT_PRICE_BY_SIDE"})"};
    });
    ASSERT_TRUE(rig.client().cancel_open_orders("BTCUSDC", true));
    rig.exchange.clear_requests();
    for (int i = 1; i <= 100; ++i) {  // 5 minutes, the price a dollar higher at every run
        rig.sim.set_price(60000.0 + i);
        rig.runs(1);
    }
    EXPECT_LE(rig.exchange.count("POST", ORDER), 2u) << "the same refused stop-loss sent at every tick";
}

}  // namespace
}  // namespace velmora::testing
