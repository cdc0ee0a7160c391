// What takes a position's protection away on the simulated account: the program's own reversal
// read as a close, a failed read after the fill, a market close beside a cancel that failed, a
// fill that shows late. What counts is what stands on the account afterwards.
#include "tests/engine/account_rig.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace velmora::testing {
namespace {

const std::string CLOSED_LINE = "✅ POS CHIUSA (DEBT=0) — era ";

// The bulk cancel and its fallback's single cancel are refused; the listing still answers.
void refuse_cancels(AccountRig& rig) {
    rig.sim.refuse_next("DELETE", OPEN_ORDERS, 429, TOO_MANY);
    rig.sim.refuse_next("DELETE", ORDER, 429, TOO_MANY);
}

// A BUY that closes a short and opens a long with the account's own quote: the long owes nothing,
// reads flat by its debt, and is still watched like any long until its coins are sold.
TEST(AccountProtection, AReversalIntoALongThatOwesNothingKeepsItsProtectionUntilItsCoinsAreSold) {
    struct Case {
        const char* name;
        double max_quote;           // what the account may borrow of the quote asset
        bool borrow_off_for_the_buy;
    };
    const Case cases[] = {
        {"nothing left to borrow", 0.0, false},
        {"borrowing off", 500.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        rig.sim.set_max_borrowable("USDC", c.max_quote);
        rig.trade("sell");
        rig.monitor_at(rig.clock.now() + 3);
        ASSERT_EQ(rig.engine->_pos_last.pos, "short");
        if (c.borrow_off_for_the_buy) rig.change_settings([](Settings& s) { s.auto_borrow = false; });

        rig.log.clear();
        rig.trade("buy");
        ASSERT_EQ(rig.lines_with("✅ OPEN OK — side=BUY"), 1u);
        ASSERT_EQ(rig.debt("USDC") + rig.debt("BTC"), 0.0);
        expect_protected(rig, "long");
        const auto protection = rig.standing("SELL");

        for (int i = 0; i < 5; ++i) rig.monitor_at(rig.clock.now() + 3);
        EXPECT_EQ(rig.lines_with(CLOSED_LINE), 0u);
        EXPECT_EQ(rig.engine->get_ui_state().position, "long");
        ASSERT_EQ(rig.standing("SELL").size(), 2u);
        EXPECT_EQ(rig.standing("SELL")[0].order_id, protection[0].order_id);

        // Protection that went missing is put back.
        rig.client().cancel_open_orders("BTCUSDC", true);
        rig.monitor_at(rig.clock.now() + 12);
        EXPECT_EQ(rig.lines_with("🛡️ SL mancante → riposiziono"), 1u);
        expect_protected(rig, "long");

        // Its take-profit sells the coins: that is the close, reported once.
        rig.sim.set_price(61300.0);
        ASSERT_TRUE(rig.sim.open_orders().empty());
        for (int i = 0; i < 4; ++i) rig.monitor_at(rig.clock.now() + 3);
        EXPECT_EQ(rig.lines_with(CLOSED_LINE + "LONG (SL/TP o manuale)"), 1u);
        EXPECT_EQ(rig.engine->get_ui_state().position, "flat");
        EXPECT_TRUE(rig.sim.open_orders().empty());
        EXPECT_EQ(rig.sim.fills().size(), 4u);  // the short, its close, the long, its take-profit
    }
}

// A reversal whose opening order is refused leaves the account flat: the trade closed that
// position, neither a stop-loss nor the user did.
TEST(AccountProtection, ACloseByTheProgramsOwnTradeIsNoBackgroundClose) {
    AccountRig rig;
    rig.trade("buy");
    rig.monitor_at(rig.clock.now() + 3);
    ASSERT_EQ(rig.engine->_pos_last.pos, "long");
    rig.sim.refuse_after("POST", ORDER, "POST", ORDER, 400,
                         R"({"code":-2010,"msg":"Account has insufficient balance for requested action."})");
    rig.log.clear();
    rig.trade("sell");
    ASSERT_EQ(rig.lines_with("✅ CLOSE LONG OK"), 1u);
    ASSERT_EQ(rig.lines_with("❌ OPEN FAIL: "), 1u);
    EXPECT_EQ(rig.engine->_last_entry.symbol, std::nullopt);  // the position it described is gone

    rig.monitor_at(rig.clock.now() + 3);
    EXPECT_EQ(rig.lines_with(CLOSED_LINE), 0u);
    EXPECT_NE(rig.engine->get_ui_state().last_action, "CLOSE (BG)");
    EXPECT_EQ(rig.engine->get_ui_state().position, "flat");
}

// The account read right after the fill fails: the protection is sized from what the fill
// implies for the side it opened, so a short's buy covers its whole debt.
TEST(AccountProtection, WithoutAReadingAfterTheFillTheProtectionCoversThePosition) {
    for (const char* signal : {"sell", "buy"}) {
        SCOPED_TRACE(signal);
        AccountRig rig;
        rig.sim.refuse_after("POST", ORDER, "GET", ISO_ACCOUNT, 503, INTERNAL_ERROR);
        rig.trade(signal);
        ASSERT_EQ(rig.lines_with("⚠️ Portfolio log error: HTTP 503 "), 1u);
        expect_protected(rig, std::string(signal) == "sell" ? "short" : "long");
    }
}

// A market close must not go out while any of the pair's orders may stand: a short bought back
// beside its standing buy could later be bought a second time into a long nobody asked for.
TEST(AccountProtection, AMarketCloseWaitsUntilTheCancelWentThrough) {
    struct Case {
        const char* name;
        std::function<void(AccountRig&)> to_close;  // opens a position and brings it to a close at market
        const char* finished_line;
    };
    const Case cases[] = {
        {"a long past its stop",
         [](AccountRig& rig) {
             rig.sim.move_price_on_next("POST", OCO, 59000.0);  // only the take-profit can stand
             rig.trade("buy");
         },
         "⛔ Prezzo 59000.00000000 oltre lo stop "},
        {"a short past its stop",
         [](AccountRig& rig) {
             rig.sim.move_price_on_next("POST", OCO, 61000.0);
             rig.trade("sell");
         },
         "⛔ Prezzo 61000.00000000 oltre lo stop "},
        {"a take-profit filled in part that cleared the debt",
         [](AccountRig& rig) {
             rig.trade("buy");
             rig.monitor_at(rig.clock.now() + 3);
             for (const auto& o : rig.sim.open_orders())
                 if (o.type == "LIMIT_MAKER") rig.sim.fill_partly(o.order_id, 0.01);
             ASSERT_EQ(rig.debt("USDC"), 0.0);
         },
         "⚠️ TP eseguito in parte: il resto venduto a mercato"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        c.to_close(rig);
        const auto standing = rig.sim.open_orders();
        ASSERT_FALSE(standing.empty());
        const size_t fills = rig.market_fills();

        rig.log.clear();
        refuse_cancels(rig);
        rig.monitor_at(rig.clock.now() + 12);
        EXPECT_EQ(rig.lines_with("❌ Cancel FAIL: ordini ancora aperti su BTCUSDC — stop."), 1u);
        EXPECT_EQ(rig.market_fills(), fills);
        EXPECT_EQ(rig.sim.open_orders().size(), standing.size());
        EXPECT_EQ(rig.lines_with(CLOSED_LINE), 0u);

        // A later run tries again, and closes once.
        for (int i = 0; i < 3; ++i) rig.monitor_at(rig.clock.now() + 12);
        EXPECT_EQ(rig.lines_with(c.finished_line), 1u);
        EXPECT_EQ(rig.market_fills(), fills + 1);
        EXPECT_TRUE(rig.sim.open_orders().empty());
        EXPECT_EQ(rig.debt("USDC") + rig.debt("BTC"), 0.0);
        EXPECT_EQ(rig.lines_with(CLOSED_LINE), 1u);
    }
}

// The exchange answered the opening order 503 at once and filled it 3 s later: the trade reads
// the account until the request's time-out has passed, finds the position and protects it.
TEST(AccountProtection, AnOpeningWhoseFillShowsLateIsProtected) {
    struct Case {
        const char* name;
        const char* signal;
        double max_quote;
        const char* pos;
    };
    const Case cases[] = {
        {"a long that borrowed", "buy", 500.0, "long"},
        {"a long that owes nothing", "buy", 0.0, "long"},
        {"a short", "sell", 500.0, "short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        rig.sim.set_max_borrowable("USDC", c.max_quote);
        rig.sim.act_later("POST", ORDER, 503, "Service Unavailable", 3.0);
        rig.trade(c.signal);
        EXPECT_EQ(rig.lines_with("⚠️ OPEN: esito dell'ordine sconosciuto (HTTP 503 "), 1u);
        EXPECT_EQ(rig.lines_with("❌"), 0u);
        EXPECT_EQ(rig.exchange.count("POST", ORDER), 1u);
        expect_protected(rig, c.pos);

        for (int i = 0; i < 5; ++i) rig.monitor_at(rig.clock.now() + 3);
        EXPECT_EQ(rig.lines_with(CLOSED_LINE), 0u);
        EXPECT_EQ(rig.sim.fills().size(), 1u);
        expect_protected(rig, c.pos);
    }
}

// An order the exchange never carried out: read back until its time-out, then given up, never
// sent twice.
TEST(AccountProtection, AnOpeningNeverCarriedOutIsGivenUpAfterItsTimeOut) {
    AccountRig rig;
    rig.sim.refuse_next("POST", ORDER, 503, "Service Unavailable");
    const double start = rig.clock.now();
    rig.trade("buy");
    EXPECT_EQ(rig.lines_with("❌ OPEN FAIL: HTTP 503 "), 1u);
    EXPECT_GE(rig.clock.now() - start, 20.0);
    EXPECT_LT(rig.clock.now() - start, 25.0);
    EXPECT_EQ(rig.exchange.count("POST", ORDER), 1u);
    EXPECT_TRUE(rig.sim.fills().empty());
    EXPECT_TRUE(rig.sim.open_orders().empty());
}

// The window shows what the trade's protection left standing, not what stood for the last
// position: a new long whose OCO the exchange holds back for 5 minutes shows no stop-loss.
TEST(AccountProtection, TheWindowShowsWhatTheTradesProtectionLeftStanding) {
    AccountRig rig;
    rig.trade("buy");
    rig.monitor_at(rig.clock.now() + 3);
    ASSERT_TRUE(rig.engine->get_ui_state().have_sl);
    rig.sim.set_price(61300.0);  // its take-profit closes it
    for (int i = 0; i < 2; ++i) rig.monitor_at(rig.clock.now() + 3);
    ASSERT_EQ(rig.lines_with(CLOSED_LINE + "LONG (SL/TP o manuale)"), 1u);

    rig.sim.refuse_next("POST", OCO, 429, TOO_MANY, {{"Retry-After", "300"}});
    rig.trade("buy");
    ASSERT_EQ(rig.lines_with("✅ OPEN OK — side=BUY"), 2u);
    for (int i = 0; i < 20; ++i) {
        rig.monitor_at(rig.clock.now() + 3);
        ASSERT_TRUE(rig.standing("SELL").empty());
        EXPECT_FALSE(rig.engine->get_ui_state().have_sl);
        EXPECT_FALSE(rig.engine->get_ui_state().have_tp);
    }
}

}  // namespace
}  // namespace velmora::testing
