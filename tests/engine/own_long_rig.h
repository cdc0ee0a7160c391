#pragma once
// A long that owes nothing on the simulated account, bought beside coins the user holds apart.
#include "tests/engine/account_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace velmora::testing {

inline const std::string CLOSED_LINE = "✅ POS CHIUSA (DEBT=0) — era ";
// 1000 USDC x 0.995 at 60000, floored to the lot; the fee takes 0.1 % of the coins.
inline constexpr double BOUGHT = 0.01658;
inline constexpr double OWN_COINS = BOUGHT - 0.00001658;
inline constexpr double OWN_LOT = 0.01656;  // its coins, floored to the lot: what protects them

inline constexpr double APART = 0.05;        // the user's coins, held before the BUY
inline constexpr double SL_PRICE = 59400.0;  // the long's stop-loss, 1 % below 60000
inline constexpr const char* ALL_ORDERS = "/sapi/v1/margin/allOrders";
// A long by debt is protected for what its opening order filled, the exchange's fee on it (0.1 %
// of 0.02487 BTC) included: that share of coins held apart is covered from the start; a lot step
// to spare.
inline constexpr double FEE_SHARE = 0.00002487 + 0.00001;

// Whether a stop-loss sell stands on the isolated account.
inline bool stop_stands(const AccountRig& rig) {
    const auto sells = rig.standing("SELL");
    return std::any_of(sells.begin(), sells.end(), [](const SimOrder& o) { return o.type.rfind("STOP_LOSS", 0) == 0; });
}

// Nothing to borrow: the BUY spends the account's own USDC, beside `apart` BTC held before it.
inline void buy_beside(AccountRig& rig, double apart, const std::function<void(AccountRig&)>& before_trade = {}) {
    rig.sim.set_max_borrowable("USDC", 0.0);
    rig.sim.set_asset("BTC", SimAsset{.free = apart});
    if (before_trade) before_trade(rig);
    rig.trade("buy");
    ASSERT_EQ(rig.lines_with("✅ OPEN OK — side=BUY"), 1u);
    ASSERT_NEAR(rig.held("BTC"), apart + OWN_COINS, 1e-12);
}

// Bought beside the user's coins, its OCO standing through two monitor runs.
inline void protected_beside(AccountRig& rig) {
    buy_beside(rig, APART);
    rig.runs(2);
    ASSERT_NEAR(rig.standing_sells(), OWN_LOT, 1e-12);
}

// The long's take-profit leg sells 0.01 BTC, which repays a long by debt's whole debt: the rest of
// what it bought stands in that take-profit. Returns that rest.
inline double take_profit_sells_part(AccountRig& rig) {
    double rest = 0.0;
    for (const auto& o : rig.sim.open_orders())
        if (o.type == "LIMIT_MAKER") {
            rig.sim.fill_partly(o.order_id, 0.01);
            rest = o.qty - 0.01;
        }
    EXPECT_EQ(rig.debt("USDC"), 0.0);
    EXPECT_GT(rest, 0.0);
    return rest;
}

// A long by debt beside the user's coins, protected, whose take-profit then sold 0.01 BTC and so
// repaid the whole debt. Returns the rest.
inline double take_profit_cleared_the_debt(AccountRig& rig) {
    rig.sim.set_asset("BTC", SimAsset{.free = APART});
    rig.trade("buy");
    rig.runs(1);
    return take_profit_sells_part(rig);
}

}  // namespace velmora::testing
