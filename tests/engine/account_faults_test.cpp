// Trades, protection and the monitor against the simulated account when the market or the
// exchange misbehaves: a price already through the stop, a 5xx after the exchange acted,
// interest left after a take-profit, a long that owes nothing, a cancel that fails, a
// take-profit that fills in part. What counts is what stands on the account afterwards.
#include "tests/engine/account_rig.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora::testing {
namespace {

using Lines = std::vector<std::string>;

// A short closed by its take-profit after days of interest: a debt of a few lot steps is left.
void short_left_with_dust(AccountRig& rig) {
    rig.trade("sell");
    rig.monitor_at(rig.clock.now() + 3);
    rig.sim.accrue_interest(0.004);
    rig.sim.set_price(58000.0);  // through the take-profit
}

// The limit leg of the position's OCO order.
long long take_profit_leg(const AccountRig& rig) {
    for (const auto& o : rig.sim.open_orders())
        if (o.type == "LIMIT_MAKER") return o.order_id;
    return 0;
}

// The stop-loss means "be out at this loss": a position whose price is already through its stop
// is closed at market once, not left while refused orders go out every run.
TEST(AccountFaults, APriceThroughTheStopClosesThePositionAtMarketOnce) {
    struct Case {
        const char* signal;
        double beyond;  // the price as the protection arrives: through a 1 % stop
        const char* closing_side;
    };
    for (const Case& c : {Case{"buy", 59000.0, "SELL"}, Case{"sell", 61000.0, "BUY"}}) {
        SCOPED_TRACE(c.signal);
        AccountRig rig;
        // The market moves as the protection goes out: its OCO and its lone stop-loss are refused,
        // only the take-profit can stand.
        rig.sim.move_price_on_next("POST", OCO, c.beyond);
        rig.trade(c.signal);
        ASSERT_EQ(rig.lines_with("✅ OPEN OK"), 1u);
        ASSERT_EQ(rig.sim.open_orders().size(), 1u);

        rig.log.clear();
        rig.exchange.clear_requests();
        rig.monitor_at(rig.clock.now() + 3);
        EXPECT_EQ(rig.lines_with("⛔ Prezzo " + fixed_text(c.beyond, 8) + " oltre lo stop "), 1u);
        EXPECT_EQ(rig.market_fills(c.closing_side), 1u);
        EXPECT_TRUE(rig.sim.open_orders().empty());
        EXPECT_EQ(rig.debt("BTC") + rig.debt("USDC"), 0.0);

        // The monitor reports the close as any other, and nothing more goes out.
        for (int i = 2; i <= 10; ++i) rig.monitor_at(rig.clock.now() + 3);
        EXPECT_EQ(rig.lines_with("✅ POS CHIUSA (DEBT=0) — era "), 1u);
        EXPECT_EQ(rig.order_posts(), 1u);  // the close
        EXPECT_EQ(rig.lines_with("⚠️ SL/TP"), 0u);
    }
}

// A fill that slipped past a tight stop is protected from where it filled, once, with nothing
// refused again and again.
TEST(AccountFaults, AFillThatSlippedIsProtectedFromItsFill) {
    AccountRig rig;
    rig.sim.move_price_on_next("POST", ORDER, 59000.0);  // the stop would be 59400 from 60000
    rig.trade("buy");
    rig.log.clear();
    rig.exchange.clear_requests();
    for (int i = 1; i <= 10; ++i) rig.monitor_at(rig.clock.now() + 3);
    expect_protected(rig, "long");
    for (const auto& o : rig.standing("SELL")) {
        if (o.type == "STOP_LOSS_LIMIT") {
            EXPECT_EQ(o.stop_price, 58410.0);  // 59000 less 1 %
        }
    }
    EXPECT_EQ(rig.exchange.count("POST", OCO), 1u);
    EXPECT_EQ(rig.exchange.count("POST", ORDER), 0u);
}

// What the exchange refused is not sent again while nothing has changed.
TEST(AccountFaults, TheGuardDoesNotResendWhatWasRefused) {
    AccountRig rig;
    rig.trade("sell");
    rig.client().cancel_open_orders("BTCUSDC", true);
    const std::string refused = R"({"code":-1013,"msg":"Filter failure: PERCENT_PRICE_BY_SIDE"})";
    for (int i = 0; i < 3; ++i) {
        rig.sim.refuse_next("POST", OCO, 400, refused);
        rig.sim.refuse_next("POST", ORDER, 400, refused);
    }
    rig.exchange.clear_requests();
    for (int i = 1; i <= 4; ++i) rig.monitor_at(rig.clock.now() + 12);
    EXPECT_EQ(rig.exchange.count("POST", OCO), 1u);
    EXPECT_EQ(rig.exchange.count("POST", ORDER), 2u);  // the stop-loss alone, then the take-profit alone
    EXPECT_EQ(rig.exchange.count("GET", OPEN_ORDERS), 4u);  // every guard run still looks
}

// The exchange answers 5xx (or a 200 that does not read) when it cannot say whether it acted:
// what it may have done is read back, never done a second time.
TEST(AccountFaults, AnOrderAnsweredWithoutAWordOfItsOutcomeIsReadBack) {
    struct Case {
        const char* name;
        const char* signal;
        std::function<void(AccountRig&)> fault;
        const char* line;
        const char* pos;
    };
    const Case cases[] = {
        {"a short's OCO acted on and answered 500", "sell",
         [](AccountRig& rig) { rig.sim.answer_after_acting("POST", OCO, 500, INTERNAL_ERROR); },
         "⚠️ SL/TP esito sconosciuto: HTTP 500 ", "short"},
        {"a market buy filled and answered 503", "buy",
         [](AccountRig& rig) { rig.sim.answer_after_acting("POST", ORDER, 503, "Service Unavailable"); },
         "⚠️ OPEN: esito dell'ordine sconosciuto (HTTP 503 ", "long"},
        {"a market sell filled and answered 200 with a page", "sell",
         [](AccountRig& rig) { rig.sim.answer_after_acting("POST", ORDER, 200, "<html>Bad gateway</html>"); },
         "⚠️ OPEN: esito dell'ordine sconosciuto (HTTP 200 ", "short"},
        {"a -1007 time-out from the backend", "buy",
         [](AccountRig& rig) {
             rig.sim.answer_after_acting(
                 "POST", ORDER, 408,
                 R"({"code":-1007,"msg":"Timeout waiting for response from backend server. Send status unknown; execution status unknown."})");
         },
         "⚠️ OPEN: esito dell'ordine sconosciuto (HTTP 408 ", "long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        c.fault(rig);
        rig.trade(c.signal);
        EXPECT_EQ(rig.lines_with(c.line), 1u);
        EXPECT_EQ(rig.lines_with("❌"), 0u);
        EXPECT_EQ(rig.sim.fills().size(), 1u);  // one market order, filled once
        // The guard lists what stands before placing anything beside it.
        rig.monitor_at(rig.clock.now() + 3);
        rig.monitor_at(rig.clock.now() + 12);
        const bool is_long = std::string(c.pos) == "long";
        EXPECT_EQ(rig.debt(is_long ? "USDC" : "BTC") > 0, true);
        const auto orders = rig.standing(is_long ? "SELL" : "BUY");
        ASSERT_EQ(orders.size(), 2u);
        EXPECT_EQ(orders[0].order_list_id, orders[1].order_list_id);
        EXPECT_TRUE(rig.standing(is_long ? "BUY" : "SELL").empty());
        EXPECT_EQ(rig.exchange.count("POST", OCO), 1u);
    }
}

TEST(AccountFaults, AClosingOrderAnsweredWithoutAWordIsCheckedOnTheAccount) {
    AccountRig rig;
    rig.trade("buy");
    rig.sim.answer_after_acting("POST", ORDER, 502, "Bad Gateway");  // the close goes out first
    rig.log.clear();
    rig.trade("sell");
    EXPECT_EQ(rig.lines_with("⚠️ CLOSE: esito dell'ordine sconosciuto (HTTP 502 "), 1u);
    EXPECT_EQ(rig.lines_with("❌"), 0u);
    EXPECT_EQ(rig.lines_with("✅ OPEN OK — side=SELL"), 1u);
    EXPECT_EQ(rig.debt("USDC"), 0.0);
    expect_protected(rig, "short");
}

// Without borrowing the bought long owes nothing: a buy whose reply is lost is found by the base
// it added.
TEST(AccountFaults, ALostBuyThatBorrowedNothingIsFoundByTheBaseItAdded) {
    AccountRig rig;
    rig.change_settings([](Settings& s) { s.auto_borrow = false; });
    rig.sim.answer_after_acting("POST", ORDER, 500, INTERNAL_ERROR);
    rig.trade("buy");
    EXPECT_EQ(rig.lines_with("⚠️ OPEN: esito dell'ordine sconosciuto (HTTP 500 "), 1u);
    EXPECT_EQ(rig.engine->_last_entry.side, "buy");
    EXPECT_NEAR(rig.engine->_last_entry.qty, rig.held("BTC"), 1e-12);
    expect_protected(rig, "long");
}

// After a take-profit fill the interest accrued since the open leaves a debt too small for any
// order: nothing protects it with a buy of the old size, and the next buy covers it, then trades.
TEST(AccountFaults, InterestLeftByATakeProfitIsDustTheNextBuyClears) {
    AccountRig rig;
    short_left_with_dust(rig);
    const double dust = rig.debt("BTC");
    ASSERT_GT(dust, 0.0);
    ASSERT_LT(dust * 58000.0, 5.0);  // below the pair's minimum order value

    rig.log.clear();
    rig.exchange.clear_requests();
    for (int i = 1; i <= 6; ++i) rig.monitor_at(rig.clock.now() + 3);
    EXPECT_EQ(rig.order_posts(), 0u);
    EXPECT_TRUE(rig.sim.open_orders().empty());

    rig.log.clear();
    rig.exchange.clear_requests();
    rig.trade("buy");
    const auto posts = rig.exchange.requests("POST", ORDER);
    ASSERT_GE(posts.size(), 2u);
    EXPECT_EQ(posts[0].param("side"), "BUY");
    EXPECT_EQ(posts[0].param("quantity"), "0.00009000");  // the smallest buy worth 5 USDC at 58000
    EXPECT_EQ(rig.lines_with("❌"), 0u);
    EXPECT_EQ(rig.lines_with("✅ OPEN OK — side=BUY"), 1u);
    EXPECT_EQ(rig.debt("BTC"), 0.0);
    expect_protected(rig, "long");
}

TEST(AccountFaults, ASellIsNotSkippedAsAlreadyShortOnDust) {
    AccountRig rig;
    short_left_with_dust(rig);
    ASSERT_GT(rig.debt("BTC"), 0.0);
    rig.log.clear();
    rig.trade("sell");
    EXPECT_EQ(rig.lines_with("✅ SELL ignorato"), 0u);
    EXPECT_EQ(rig.lines_with("✅ OPEN OK — side=SELL"), 1u);
    expect_protected(rig, "short");
}

// A long that owes nothing reads flat: a second buy finds it, by the coins it bought or, after a
// restart, by its protection, and leaves it; a failed listing stops the trade before anything is
// cancelled.
TEST(AccountFaults, ASecondBuyOnALongThatOwesNothingLeavesItProtected) {
    struct Case {
        const char* name;
        std::function<void(AccountRig&)> fault;
        const char* line;
    };
    const Case cases[] = {
        {"its protection stands", [](AccountRig&) {}, "✅ BUY ignorato: già LONG"},
        // Started again, the program no longer knows it bought the long: only the listing tells.
        {"the listing fails after a restart",
         [](AccountRig& rig) {
             rig.engine->_last_entry = LastEntry{};
             rig.sim.refuse_next("GET", OPEN_ORDERS, 429, TOO_MANY);
         },
         "❌ Trade: open orders fail HTTP 429 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        rig.sim.set_max_borrowable("USDC", 0.0);  // borrowing on, nothing left to borrow
        rig.trade("buy");
        ASSERT_EQ(rig.debt("USDC"), 0.0);
        const auto protection = rig.standing("SELL");
        ASSERT_EQ(protection.size(), 2u);

        rig.log.clear();
        c.fault(rig);
        rig.trade("buy");
        EXPECT_EQ(rig.lines_with(c.line), 1u);
        EXPECT_EQ(rig.sim.fills().size(), 1u);
        EXPECT_EQ(rig.exchange.count("DELETE", OPEN_ORDERS), 0u);
        const auto now = rig.standing("SELL");
        ASSERT_EQ(now.size(), 2u);
        EXPECT_EQ(now[0].order_id, protection[0].order_id);
    }
}

TEST(AccountFaults, AnOpeningOrderBelowTheMinimumValueIsNotSent) {
    AccountRig rig;
    rig.sim.set_asset("USDC", SimAsset{.free = 4.0});
    rig.sim.set_max_borrowable("USDC", 0.0);
    rig.trade("buy");
    EXPECT_EQ(rig.lines_with("❌ BUY: qty troppo piccola per MARKET"), 1u);
    EXPECT_EQ(rig.exchange.count("POST", ORDER), 0u);
}

// A reversal whose cancel failed would close and open with the old position's orders still
// standing: it stops before the close, and the old protection stands.
TEST(AccountFaults, AFailedCancelStopsTheReversalBeforeTheClose) {
    struct Case {
        const char* name;
        std::function<void(AccountRig&)> fault;
        const char* line;
    };
    const Case cases[] = {
        {"the cancel, its fallback listing and the check all fail",
         [](AccountRig& rig) {
             rig.sim.refuse_next("DELETE", OPEN_ORDERS, 429, TOO_MANY);
             rig.sim.refuse_next("GET", OPEN_ORDERS, 429, TOO_MANY);
             rig.sim.refuse_next("GET", OPEN_ORDERS, 429, TOO_MANY);
         },
         "❌ Cancel FAIL: HTTP 429 "},
        {"the cancel fails, and so does each single cancel",
         [](AccountRig& rig) {
             rig.sim.refuse_next("DELETE", OPEN_ORDERS, 503, INTERNAL_ERROR);
             rig.sim.refuse_next("DELETE", ORDER, 429, TOO_MANY);
             rig.sim.refuse_next("DELETE", ORDER, 429, TOO_MANY);
         },
         "❌ Cancel FAIL: ordini ancora aperti su BTCUSDC — stop."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        rig.trade("buy");
        const auto protection = rig.standing("SELL");
        const double debt = rig.debt("USDC");
        rig.log.clear();
        c.fault(rig);
        rig.trade("sell");
        EXPECT_EQ(rig.lines_with(c.line), 1u);
        EXPECT_EQ(rig.sim.fills().size(), 1u);  // the first buy only
        EXPECT_EQ(rig.debt("USDC"), debt);
        EXPECT_EQ(rig.standing("SELL").size(), protection.size());
        expect_protected(rig, "long");
    }
}

// A partial fill of the take-profit expires the stop-loss leg, and the repay of what it sold can
// clear the whole debt: the long reads closed while the rest of its coins stand unprotected.
TEST(AccountFaults, ATakeProfitFilledInPartThatClearsTheDebtIsFinishedAtMarket) {
    AccountRig rig;
    rig.trade("buy");
    rig.monitor_at(rig.clock.now() + 3);
    const long long tp_leg = take_profit_leg(rig);
    ASSERT_NE(tp_leg, 0);
    rig.sim.fill_partly(tp_leg, 0.01);  // 612 USDC at 61200 repays the 500 borrowed
    ASSERT_EQ(rig.debt("USDC"), 0.0);
    const double rest = rig.held("BTC");
    ASSERT_GT(rest * 60000.0, 5.0);

    rig.log.clear();
    rig.monitor_at(rig.clock.now() + 3);
    const Lines lines = rig.log.engine_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("⚠️ TP eseguito in parte: il resto venduto a mercato — qty=", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "✅ POS CHIUSA (DEBT=0) — era LONG (SL/TP o manuale)");
    EXPECT_EQ(rig.market_fills("SELL"), 1u);
    EXPECT_LT(rig.held("BTC"), rest * 0.0011);  // what the close leaves for rounding
    EXPECT_TRUE(rig.sim.open_orders().empty());
}

// A short's remaining buy would buy into a long: it goes, as after any close.
TEST(AccountFaults, AShortsTakeProfitFilledInPartLeavesNothingStanding) {
    AccountRig rig;
    rig.trade("sell");
    rig.monitor_at(rig.clock.now() + 3);
    const long long tp_leg = take_profit_leg(rig);
    ASSERT_NE(tp_leg, 0);
    rig.sim.fill_partly(tp_leg, 0.00995);
    // The user repays the few satoshi the fee left owing; the buy leg stands partly filled.
    const SimAsset btc = rig.sim.asset("BTC");
    rig.sim.set_asset("BTC", SimAsset{.free = btc.free, .locked = btc.locked});
    rig.monitor_at(rig.clock.now() + 3);
    EXPECT_EQ(rig.lines_with("✅ POS CHIUSA (DEBT=0) — era SHORT"), 1u);
    EXPECT_TRUE(rig.sim.open_orders().empty());
    EXPECT_EQ(rig.sim.fills().size(), 2u);  // the opening sell and the part fill, nothing at market
    EXPECT_EQ(rig.held("BTC"), btc.free + btc.locked);
}

TEST(AccountFaults, AFailedListingBeforeAResidualRepayRepaysNothing) {
    AccountRig rig;
    short_left_with_dust(rig);
    const SimAsset btc = rig.sim.asset("BTC");
    rig.sim.set_asset("BTC", SimAsset{.free = 0.001, .borrowed = btc.borrowed, .interest = btc.interest});
    const double dust = rig.debt("BTC");
    rig.sim.refuse_next("GET", OPEN_ORDERS, 503, INTERNAL_ERROR);
    rig.exchange.clear_requests();
    rig.monitor_at(rig.clock.now() + 3);
    EXPECT_EQ(rig.exchange.count("POST", REPAY), 0u);
    EXPECT_EQ(rig.debt("BTC"), dust);
    EXPECT_EQ(rig.lines_with("⚠️ Debito residuo"), 0u);
}

// 1.1 % and 0.7 % of 60000 land on the tick exactly; their binary fractions a hair off it.
TEST(AccountFaults, PercentagesArePricedInExactDecimal) {
    struct Case {
        const char* signal;
        double sl, tp;
    };
    for (const Case& c : {Case{"buy", 59340.0, 60420.0}, Case{"sell", 60660.0, 59580.0}}) {
        SCOPED_TRACE(c.signal);
        AccountRig rig;
        rig.change_settings([](Settings& s) {
            s.sl_pct = 1.1;
            s.tp_pct = 0.7;
        });
        rig.trade(c.signal);
        const auto orders = rig.sim.open_orders();
        ASSERT_EQ(orders.size(), 2u);
        for (const auto& o : orders) {
            if (o.type == "LIMIT_MAKER") {
                EXPECT_EQ(o.price, c.tp);
            } else {
                EXPECT_EQ(o.stop_price, c.sl);
            }
        }
    }
}

}  // namespace
}  // namespace velmora::testing
