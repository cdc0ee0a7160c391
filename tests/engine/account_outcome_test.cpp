// Trades, protection and the monitor against an account that behaves like the exchange's:
// whole lot steps, the fee taken from the coins received, coins locked by standing orders,
// debts moved by automatic borrowing and repaying. What counts is what stands on the account
// afterwards, not only which requests went out.
#include "tests/engine/account_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace velmora::testing {
namespace {

TEST(AccountOutcome, EachTradeLeavesItsPositionOpenAndProtected) {
    struct Case {
        const char* name;
        std::vector<const char*> signals;
        const char* pos;
    };
    const Case cases[] = {
        {"buy from flat, no base held before", {"buy"}, "long"},
        {"sell from flat", {"sell"}, "short"},
        {"long, then a sell: the long is sold, then a short opened", {"buy", "sell"}, "short"},
        {"short, then a buy: the debt is bought back whole, then a long opened", {"sell", "buy"}, "long"},
        {"long, short, long", {"buy", "sell", "buy"}, "long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        for (const char* signal : c.signals) rig.trade(signal);

        EXPECT_EQ(rig.lines_with("❌"), 0u);
        EXPECT_EQ(rig.lines_with("⚠️ Non flat"), 0u);
        EXPECT_EQ(rig.lines_with("✅ OPEN OK"), c.signals.size());
        const bool is_long = std::string(c.pos) == "long";
        // Only the debt of the new position remains: a closed short leaves no base debt.
        EXPECT_EQ(rig.debt("USDC") > 0, is_long);
        EXPECT_EQ(rig.debt("BTC") > 0, !is_long);
        expect_protected(rig, c.pos);
    }
}

TEST(AccountOutcome, AShortClosedByItsTakeProfitLeavesNoDebtAndTheNextBuyTrades) {
    AccountRig rig;
    rig.trade("sell");
    expect_protected(rig, "short");
    rig.monitor_at(rig.clock.now() + 3);

    // The price falls through the take-profit: the buy repays the debt, the stop-loss leg goes.
    rig.sim.set_price(58000.0);
    EXPECT_EQ(rig.debt("BTC"), 0.0);
    EXPECT_TRUE(rig.sim.open_orders().empty());

    rig.log.clear();
    rig.monitor_at(rig.clock.now() + 15);
    EXPECT_EQ(rig.lines_with("✅ POS CHIUSA (DEBT=0) — era SHORT"), 1u);
    EXPECT_EQ(rig.engine->get_ui_state().position, "flat");
    // Nothing is put back for a position that is gone.
    EXPECT_TRUE(rig.sim.open_orders().empty());

    rig.trade("buy");
    EXPECT_EQ(rig.lines_with("✅ OPEN OK — side=BUY"), 1u);
    expect_protected(rig, "long");
}

TEST(AccountOutcome, ARefusedOcoLeavesTheStopLossAloneNeverTwoOrders) {
    for (const char* signal : {"buy", "sell"}) {
        SCOPED_TRACE(signal);
        AccountRig rig;
        rig.sim.refuse_next("POST", OCO, 400, R"({"code":-1013,"msg":"Filter failure: PERCENT_PRICE_BY_SIDE"})");
        rig.trade(signal);
        const std::string close_side = std::string(signal) == "buy" ? "SELL" : "BUY";
        const auto orders = rig.standing(close_side);
        ASSERT_EQ(orders.size(), 1u);
        EXPECT_EQ(orders[0].type, "STOP_LOSS_LIMIT");
        EXPECT_EQ(rig.lines_with(std::string("⚠️ SL/TP non piazzati: HTTP 400 ") + OCO), 1u);
        EXPECT_EQ(rig.lines_with("🛡️ SL: "), 1u);
        EXPECT_EQ(rig.lines_with("🎯 TP: "), 0u);

        // The guard leaves a stop-loss standing alone: a take-profit beside it would hold the
        // same coins.
        rig.monitor_at(rig.clock.now() + 3);
        EXPECT_EQ(rig.standing(close_side).size(), 1u);
        EXPECT_EQ(rig.engine->get_ui_state().have_sl, true);
    }
}

TEST(AccountOutcome, TheGuardPutsBackMissingProtectionAsOneOcoOrder) {
    for (const char* signal : {"buy", "sell"}) {
        SCOPED_TRACE(signal);
        AccountRig rig;
        rig.trade(signal);
        rig.client().cancel_open_orders("BTCUSDC", true);
        ASSERT_TRUE(rig.sim.open_orders().empty());
        // An unknown entry: the guard takes what the account holds and owes.
        rig.engine->_last_entry = LastEntry{};
        rig.monitor_at(rig.clock.now() + 3);
        expect_protected(rig, std::string(signal) == "buy" ? "long" : "short");
    }
}

TEST(AccountOutcome, AFailedListingMakesTheGuardPlaceNothing) {
    AccountRig rig;
    rig.trade("sell");
    const size_t before = rig.sim.open_orders().size();
    rig.exchange.clear_requests();
    rig.sim.refuse_next("GET", OPEN_ORDERS, 503, R"({"code":-1001,"msg":"Internal error; unable to process your request. Please try again."})");
    rig.monitor_at(rig.clock.now() + 3);
    EXPECT_EQ(rig.exchange.count("POST", ORDER) + rig.exchange.count("POST", OCO), 0u);
    EXPECT_EQ(rig.sim.open_orders().size(), before);
}

TEST(AccountOutcome, ALongFlippedIntoAShortIsNoResidueToRepay) {
    AccountRig rig;
    rig.trade("buy");
    rig.monitor_at(rig.clock.now() + 3);
    ASSERT_EQ(rig.engine->_pos_last.pos, "long");
    rig.trade("sell");
    rig.client().cancel_open_orders("BTCUSDC", true);
    const double short_debt = rig.debt("BTC");
    ASSERT_GT(short_debt, 0.0);

    rig.exchange.clear_requests();
    rig.monitor_at(rig.clock.now() + 3);
    EXPECT_EQ(rig.exchange.count("POST", REPAY), 0u);
    EXPECT_EQ(rig.debt("BTC"), short_debt);
    EXPECT_EQ(rig.lines_with("⚠️ Debito residuo"), 0u);
}

// The exchange acted on the opening order but its reply never arrived: the account shows the
// position, which is recorded, protected and reported; the order went out exactly once.
TEST(AccountOutcome, AnOpeningOrderWithoutReplyIsFoundOnTheAccount) {
    struct Case {
        const char* name;
        std::function<void(AccountRig&)> fault;
    };
    const Case cases[] = {
        {"the connection reset after the exchange read the order",
         [](AccountRig& rig) { rig.sim.cut_after_acting("POST", ORDER); }},
        {"the reply came after the client's time-out",
         [](AccountRig& rig) { rig.sim.answer_late("POST", ORDER, 21000); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        c.fault(rig);  // the trade's reads before it leave a kept-alive connection to reuse
        rig.trade("buy");
        const auto orders = rig.exchange.requests("POST", ORDER);
        size_t markets = 0;
        for (const auto& o : orders) markets += o.param("type") == "MARKET" ? 1 : 0;
        EXPECT_EQ(markets, 1u);
        EXPECT_EQ(rig.sim.fills().size(), 1u);
        EXPECT_EQ(rig.lines_with("⚠️ OPEN: esito dell'ordine sconosciuto ("), 1u);
        EXPECT_EQ(rig.lines_with("❌"), 0u);
        EXPECT_EQ(rig.engine->get_ui_state().last_action, "OPEN BUY");
        EXPECT_EQ(rig.engine->_last_entry.side, "buy");
        EXPECT_GT(rig.engine->_last_entry.qty, 0.0);
        EXPECT_DOUBLE_EQ(rig.engine->_last_entry.entry, 60000.0);
        expect_protected(rig, "long");
    }
}

}  // namespace
}  // namespace velmora::testing
