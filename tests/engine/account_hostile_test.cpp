// A long that owes nothing, met by answers of the exchange that read, but not as what was asked
// for, and by a wait it names in the middle of a trade. Each case ends on whether the coins the
// program bought stand with their stop-loss.
#include "tests/engine/own_long_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace velmora::testing {
namespace {

// The user cancels the long's OCO by hand; the look-up of its legs then answers 200 with JSON
// that is no order record. Such an answer says nothing of the order, as one that is no JSON: the
// long goes on after a few runs and its stop-loss is put back. A record that throws at every
// run before the guard would keep it: the long stays without its stop-loss for good, while the window shows it
// LONG, and the user loses whatever the price falls past the stop.
TEST(AccountHostile, AnOrderRecordThatIsNoObjectDoesNotKeepTheGuardAway) {
    for (const char* body : {"null", "[]", R"("FILLED")", "7"}) {
        SCOPED_TRACE(body);
        AccountRig rig;
        buy_beside(rig, 0.0);
        rig.runs(2);
        ASSERT_TRUE(stop_stands(rig));
        ASSERT_TRUE(rig.client().cancel_open_orders("BTCUSDC", true));
        for (int i = 0; i < 200; ++i) rig.exchange.reply_once("GET", ORDER, 200, body);

        rig.runs(12);
        EXPECT_EQ(rig.engine->get_ui_state().position, "long");
        EXPECT_TRUE(stop_stands(rig)) << "the long's coins stand without a stop-loss";
        EXPECT_NEAR(rig.standing_sells(), OWN_LOT, 1e-12);
    }
}

// The BUY fills but its reply is lost; the first reading of the account after it meets an IP ban
// of a minute, so nothing may be read until after the order's time-out. The order can no longer
// fill by then: a reading once the ban ends says what it bought. A trade that gave up while the
// ban holds ("❌ OPEN FAIL") would never follow nor protect the coins it bought: the user's
// 1000 USDC would stand in BTC without a stop-loss.
TEST(AccountHostile, AWaitNamedWhileAnOpeningOrderIsLookedForDoesNotLoseItsCoins) {
    AccountRig rig;
    rig.sim.set_max_borrowable("USDC", 0.0);
    const auto ban_end_ms = static_cast<std::int64_t>(utc_epoch(2024, 1, 1, 12, 1, 0.0)) * 1000;
    rig.sim.cut_after_acting("POST", ORDER);
    rig.sim.refuse_after("POST", ORDER, "GET", ISO_ACCOUNT, 418,
                         R"({"code":-1003,"msg":"Way too much request weight used; IP banned until )" +
                             std::to_string(ban_end_ms) + R"(. Please use WebSocket Streams for live updates."})");
    rig.trade("buy");
    ASSERT_EQ(rig.market_fills("BUY"), 1u);
    ASSERT_NEAR(rig.held("BTC"), OWN_COINS, 1e-12);

    rig.runs(40);  // two minutes: the ban is long over
    EXPECT_EQ(rig.engine->get_ui_state().position, "long");
    EXPECT_TRUE(stop_stands(rig)) << "the coins bought stand without a stop-loss";
}

}  // namespace
}  // namespace velmora::testing
