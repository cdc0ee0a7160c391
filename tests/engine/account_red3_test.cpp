// Hostile cases around the rest of a long by debt that its own sell repaid: what the monitor's
// finish sells of it when the exchange's word on that sell does not add up, and which listed sells
// count for it.
#include "tests/engine/own_long_rig.h"

#include "core/text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

namespace velmora::testing {
namespace {

// The record the exchange gives of an order, its "executedQty" as `executed` (none when empty).
Json order_record(const SimOrder& o, const char* executed) {
    Json r = {{"symbol", "BTCUSDC"},
              {"isIsolated", true},
              {"orderId", o.order_id},
              {"price", fixed_text(o.price, 8)},
              {"origQty", fixed_text(o.qty, 8)},
              {"status", "CANCELED"},
              {"type", o.type},
              {"side", "SELL"}};
    if (*executed) r["executedQty"] = executed;
    return r;
}

// What the order's record may misstate of its fill.
struct Misstated {
    const char* name;
    const char* executed; // the "executedQty" of the record; empty: none
};
const Misstated MISSTATED[] = {
    {"no fill in the record", ""}, {"a fill below zero", "-0.00500000"}, {"a fill beyond the order", "0.50000000"}};

// A long by debt beside the user's 0.05 BTC. One of its own sells repays the whole debt; the
// monitor's finish then cancels it and asks the exchange what it sold, to sell the rest. That sell
// traded more after the program last listed it (as its cancel was on the way), and the record the
// exchange gives of it does not read as its fill. The finish then takes the sell's fill as it was
// last listed, not what the account's base shows it sold since: it sells the rest a second time
// over, and what it sells beyond the long's coins are the user's own (0.005 BTC of them after the
// take-profit, 0.01 BTC after the stop the guard was closing past), at market.
TEST(AccountRed3, AFinishWhoseSellRecordDoesNotReadSellsNoMoreThanTheLongHolds) {
    struct Path {
        const char* name;
        // Sets up the long and its sell that repays the debt; returns what that sell is to trade
        // as the next cancel is on the way, and arms it.
        std::function<void(AccountRig&, std::atomic<bool>&, SimOrder&)> open;
    };
    const Path paths[] = {
        {"the take-profit that repaid the debt, finished by the monitor",
         [](AccountRig& rig, std::atomic<bool>& armed, SimOrder& sell) {
             take_profit_cleared_the_debt(rig);
             for (const auto& o : rig.sim.open_orders())
                 if (o.type == "LIMIT_MAKER") sell = o;
             // It trades 0.005 BTC more between the finish's listing and its cancel.
             on_filters(rig, armed, [&rig, id = sell.order_id] { rig.sim.fill_partly(id, 0.005); });
         }},
        {"the stop the guard closes past, handed to the monitor",
         [](AccountRig& rig, std::atomic<bool>& armed, SimOrder& sell) {
             rig.sim.set_asset("BTC", SimAsset{.free = APART});
             rig.trade("buy");
             rig.runs(1);
             rig.sim.set_price(59300.0); // the stop-limit triggers, unfilled
             const auto sells = rig.standing("SELL");
             ASSERT_EQ(sells.size(), 1u);
             sell = sells[0];
             // It trades 0.01 BTC, and so repays the whole debt, as the guard cancels it.
             on_filters(rig, armed, [&rig, id = sell.order_id] { rig.sim.fill_partly(id, 0.01); });
         }},
    };
    for (const auto& path : paths) {
        for (const auto& m : MISSTATED) {
            SCOPED_TRACE(std::string(path.name) + ", " + m.name);
            AccountRig rig;
            std::atomic<bool> armed{false};
            SimOrder sell;
            path.open(rig, armed, sell);
            ASSERT_GT(sell.order_id, 0);
            // The long's coins still to sell: all the sell was placed with but what it had sold.
            const double longs_left = sell.qty - sell.executed_qty;
            const double user_holds = rig.held("BTC") - longs_left;
            rig.sim.refuse_next("GET", ORDER, 200, order_record(sell, m.executed).dump());
            armed = true;
            rig.log.clear();
            rig.runs(12);
            ASSERT_FALSE(armed.load());
            ASSERT_EQ(rig.debt("USDC"), 0.0);

            const bool sold = rig.market_fills("SELL") == 1 && rig.held("BTC") <= user_holds + 1e-9;
            EXPECT_TRUE(sold || rig.standing_sells() > 0.0) << "the rest of the long left with no order";
            EXPECT_GE(rig.held("BTC"), user_holds - 1e-9) << "the user's coins were sold";
        }
    }
}

// A long by debt beside the user's 0.05 BTC, its OCO standing. The price falls past the stop; the
// guard's listing still shows both legs of the OCO as they stood, and the stop-limit fills 0.01 BTC,
// repaying the whole debt, as the guard cancels the pair's orders. The monitor's finish then sells
// what "the long's own sells" left unsold, counting each leg of the OCO on its own: the take-profit
// leg that expired unfilled counts as all its quantity still to sell, though both legs sold the same
// coins. The close that finishes the long then sells nearly all the account holds: the user's own
// 0.05 BTC at market, after a stop that was only meant to sell the long.
TEST(AccountRed3, TheLegsOfOneOcoHandedToTheFinishSellTheirCoinsOnce) {
    AccountRig rig;
    rig.sim.set_asset("BTC", SimAsset{.free = APART});
    rig.trade("buy");
    rig.runs(1);
    ASSERT_GT(rig.debt("USDC"), 0.0);
    const auto oco = rig.standing("SELL");
    ASSERT_EQ(oco.size(), 2u);
    ASSERT_EQ(oco[0].order_list_id, oco[1].order_list_id);
    const double placed = oco[0].qty;
    // The listing the guard reads is taken as the OCO stands, just before the stop triggers.
    rig.next_listing_edited([](Json&) {});
    rig.sim.set_price(59300.0); // the stop-limit triggers, unfilled; the take-profit leg expires
    const auto stop = rig.standing("SELL");
    ASSERT_EQ(stop.size(), 1u);
    std::atomic<bool> armed{true};
    on_filters(rig, armed, [&rig, id = stop[0].order_id] { rig.sim.fill_partly(id, 0.01); });
    const double user_holds = rig.held("BTC") - placed; // once all the long's coins are sold
    rig.log.clear();
    rig.runs(12);
    ASSERT_FALSE(armed.load());
    ASSERT_EQ(rig.debt("USDC"), 0.0);

    const bool sold = rig.market_fills("SELL") == 1 && rig.held("BTC") <= user_holds + 1e-9;
    EXPECT_TRUE(sold || rig.standing_sells() >= placed - 0.01 - 1e-9) << "the rest of the long left with no order";
    // A long by debt is protected for what its order filled, the fee the exchange took of it
    // included: that share of the user's coins was covered from the start.
    EXPECT_GE(rig.held("BTC"), APART - FEE_SHARE) << "the user's coins were sold";
}

} // namespace
} // namespace velmora::testing
