// A wait the exchange names holds everything the engine would send it, on the simulated account:
// the monitor's readings, the guard, a signal's trade. Once it ends, the monitor and the guard go
// on as before.
#include "engine/protection.h"
#include "tests/engine/account_rig.h"
#include "tests/engine/own_long_rig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::testing {
namespace {

std::vector<std::string> lines_from(const AccountRig& rig, const std::string& head) {
    std::vector<std::string> out;
    for (const auto& l : rig.log.lines())
        if (l.rfind(head, 0) == 0) out.push_back(l);
    return out;
}

// A protected long whose protection went missing; the exchange then answers every request with
// a 429 for a while. Each wait it names (5 minutes at most) lets one request through at its end,
// which meets the next 429; monitor runs every 3 s between send nothing, and say once per wait
// until when. A signal in the middle is not traded. When the exchange answers again, the first
// run reads the account and the guard puts the protection back.
TEST(AccountWait, AWaitTheExchangeNamesHoldsEveryRequestUntilItEnds) {
    const LocalZone zone("UTC0");
    struct Case {
        const char* name;
        double refused_s;                // how long every request is answered with the 429
        const char* retry_after;
        int held_s;                      // each wait, as it holds
        std::vector<std::string> waits;  // the ends the monitor names
    };
    const Case cases[] = {
        {"Retry-After: 30 on every call for 150 s", 150, "30", 30,
         {"12:00:33", "12:01:03", "12:01:33", "12:02:03", "12:02:33"}},
        {"Retry-After: 99999999999, once", 1, "99999999999", 300, {"12:05:03"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig rig;
        rig.trade("buy");
        expect_protected(rig, "long");
        ASSERT_TRUE(rig.client().cancel_open_orders("BTCUSDC", true));
        const double t1 = utc_epoch(2024, 1, 1, 12, 0, 3.0);
        ASSERT_LT(rig.clock.now(), t1);
        rig.exchange.refuse_all_until(t1 + c.refused_s, Reply{429, TOO_MANY, {{"Retry-After", c.retry_after}}});
        rig.exchange.clear_requests();
        rig.log.clear();

        int s = 0;  // seconds after t1, a run every 3 s
        for (; s < c.refused_s || s % c.held_s != 0; s += 3) {
            const size_t before = rig.exchange.requests().size();
            rig.monitor_at(t1 + s);
            // Only the run that finds the last wait over sends one request: the 429 it meets.
            EXPECT_EQ(rig.exchange.requests().size() - before, s % c.held_s == 0 ? 1u : 0u) << "at +" << s << " s";
            if (s == c.held_s / 2) {
                rig.trade("sell");
                EXPECT_EQ(rig.exchange.requests().size(), before);
                try {
                    rig.client().market_sell_qty("BTCUSDC", 0.001, true, false, true);
                    ADD_FAILURE() << "expected the wait to hold";
                } catch (const std::exception& e) {
                    // Nothing went out, and nothing keeps it from going once the wait is over.
                    EXPECT_FALSE(engine_detail::outcome_unknown(e)) << e.what();
                    EXPECT_FALSE(engine_detail::refused_for_good(e)) << e.what();
                }
            }
        }
        std::vector<std::string> said;
        for (const auto& until : c.waits)
            said.push_back("⏳ Exchange in pausa fino alle 2024-01-01 " + until +
                           " (ora locale): nessuna richiesta fino ad allora.");
        EXPECT_EQ(lines_from(rig, "⏳ Exchange"), said);
        // The signal came in the first wait.
        EXPECT_EQ(lines_from(rig, "⏳ SELL"),
                  std::vector<std::string>{"⏳ SELL non eseguito: l'exchange chiede di attendere fino alle 2024-01-01 " +
                                           c.waits[0] + " (ora locale)."});
        EXPECT_EQ(rig.market_fills("SELL"), 0u);
        EXPECT_EQ(rig.order_posts(), 0u);
        EXPECT_TRUE(rig.sim.open_orders().empty());
        EXPECT_TRUE(lines_from(rig, "⏳ Guard").empty());

        // The first run once the exchange answers again.
        rig.log.clear();
        rig.monitor_at(t1 + s);
        expect_protected(rig, "long");
        EXPECT_EQ(rig.engine->get_ui_state().position, "long");
        EXPECT_TRUE(lines_from(rig, "⏳ ").empty());
    }
}

// A wait is no break in following a long that owes nothing: nobody but the exchange acted in it.
// Its protection, cancelled by hand during the wait, is put back once the wait ends, where after
// a break the long would count only while its orders stood.
TEST(AccountWait, ALongThatOwesNothingIsStillFollowedAfterAWait) {
    AccountRig rig;
    buy_beside(rig, 0.0);
    const double t1 = rig.clock.now() + 3;
    rig.monitor_at(t1);
    ASSERT_EQ(rig.engine->get_ui_state().position, "long");
    ASSERT_EQ(rig.standing("SELL").size(), 2u);

    rig.exchange.refuse_all_until(t1 + 6, Reply{429, TOO_MANY, {{"Retry-After", "30"}}});
    rig.monitor_at(t1 + 3);  // meets the 429: held until t1 + 33
    for (double t = t1 + 6; t < t1 + 33; t += 3) {
        rig.monitor_at(t);
        if (t == t1 + 12) {
            // The user, elsewhere, is not held by the program's wait.
            ExchangeWait elsewhere;
            BinanceMarginClient user(kFakeApiKey, kFakeApiSecret, nullptr, rig.exchange.root(), "", rig.clock,
                                     elsewhere);
            user.cancel_order("BTCUSDC", Json(rig.standing("SELL").front().order_id), true);
            ASSERT_TRUE(rig.sim.open_orders().empty());
        }
    }
    ASSERT_EQ(rig.lines_with("⏳ Exchange in pausa"), 1u);
    const size_t posts = rig.order_posts();

    rig.monitor_at(t1 + 33);
    EXPECT_EQ(rig.engine->get_ui_state().position, "long");
    EXPECT_EQ(rig.lines_with(CLOSED_LINE), 0u);
    EXPECT_EQ(rig.order_posts(), posts + 1);
    EXPECT_EQ(rig.standing("SELL").size(), 2u);
    EXPECT_NEAR(rig.standing("SELL").front().qty, OWN_LOT, 1e-12);
}

}  // namespace
}  // namespace velmora::testing
