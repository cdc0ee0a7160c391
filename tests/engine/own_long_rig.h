#pragma once
// A long that owes nothing on the simulated account, bought beside coins the user holds apart.
#include "tests/engine/account_rig.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace velmora::testing {

inline const std::string CLOSED_LINE = "✅ POS CHIUSA (DEBT=0) — era ";
// 1000 USDC x 0.995 at 60000, floored to the lot; the fee takes 0.1 % of the coins.
inline constexpr double BOUGHT = 0.01658;
inline constexpr double OWN_COINS = BOUGHT - 0.00001658;
inline constexpr double OWN_LOT = 0.01656;  // its coins, floored to the lot: what protects them

// Nothing to borrow: the BUY spends the account's own USDC, beside `apart` BTC held before it.
inline void buy_beside(AccountRig& rig, double apart, const std::function<void(AccountRig&)>& before_trade = {}) {
    rig.sim.set_max_borrowable("USDC", 0.0);
    rig.sim.set_asset("BTC", SimAsset{.free = apart});
    if (before_trade) before_trade(rig);
    rig.trade("buy");
    ASSERT_EQ(rig.lines_with("✅ OPEN OK — side=BUY"), 1u);
    ASSERT_NEAR(rig.held("BTC"), apart + OWN_COINS, 1e-12);
}

}  // namespace velmora::testing
