/*
 * Checks the engine's state from construction through arming, and the life of its worker thread,
 * through an EngineRig whose stepped clock, log sink, settings box and site flag sit between each
 * test and the engine. The state tests read the display through get_ui_state and the arm record
 * through _arm_state. The loop tests swap in callables, start the thread and wait on what it logs
 * or asks. They then stop it and wait until running() turns false before checking counts, so
 * nothing the thread does can land after the checks.
 */
#include "tests/engine/engine_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace velmora::testing {
namespace {

// The exact lines enable_trading logs, compared whole against the sink.
const std::string ARMED_LINE = "🛡️ Armato: ignoro segnali precedenti, attendo il prossimo.";
const std::string DISARMED_LINE = "🛑 Disarmato.";

TEST(EngineState, StartsDisarmedWithTheDisplayAtItsStartValues) {
    EngineRig rig;
    const UiState ui = rig.engine->get_ui_state();
    EXPECT_EQ(ui.decision, "-");
    EXPECT_EQ(ui.position, "unknown");
    EXPECT_EQ(ui.last_action, "-");
    EXPECT_FALSE(ui.symbol.has_value());
    // Every numeric field of the display starts at exactly zero, not merely near it.
    for (double v : {ui.borrowed_base, ui.borrowed_quote, ui.free_base, ui.free_quote, ui.price, ui.est_equity_quote})
        EXPECT_EQ(v, 0.0);
    EXPECT_FALSE(ui.have_sl);
    EXPECT_FALSE(ui.have_tp);
    EXPECT_EQ(ui.updated, "");

    const auto arm = rig.engine->_arm_state();
    EXPECT_FALSE(arm.enabled);
    EXPECT_FALSE(arm.armed_at.has_value());
    EXPECT_TRUE(rig.engine->_last_signal_at.is_null());
    EXPECT_FALSE(rig.engine->_cached.symbol.has_value());
    EXPECT_EQ(rig.engine->_pos_last.pos, "unknown");
    // The thread begins only with start(), so a fresh rig is not running.
    EXPECT_FALSE(rig.engine->running());
    // Construction calls none of the callables.
    EXPECT_EQ(rig.settings.calls(), 0);
    EXPECT_EQ(rig.site_calls.load(), 0);
    EXPECT_TRUE(rig.log.lines().empty());
}

// Each enable_trading(true) restamps armed_at with the clock's now, even when already armed, while
// enable_trading(false) leaves it as it was. Every call logs, repeats included, so five calls give
// five lines.
TEST(EngineState, ArmingMovesTheMomentDisarmingKeepsIt) {
    EngineRig rig(1'700'000'000.0);
    rig.engine->enable_trading(true);
    rig.clock.advance(5.25);
    rig.engine->enable_trading(true);  // again: the moment moves forward
    auto arm = rig.engine->_arm_state();
    EXPECT_TRUE(arm.enabled);
    // Armed at 1'700'000'000 and re-armed 5.25 s later, so the stored moment is 1'700'000'005.25.
    EXPECT_EQ(arm.armed_at, utc_from_epoch(1'700'000'005.25));
    EXPECT_EQ(rig.engine->get_ui_state().last_action, "ARMED");

    rig.clock.advance(10);
    rig.engine->enable_trading(false);
    rig.engine->enable_trading(false);
    arm = rig.engine->_arm_state();
    EXPECT_FALSE(arm.enabled);
    // Disarmed at 1'700'000'015.25, yet armed_at still holds the last arming moment.
    EXPECT_EQ(arm.armed_at, utc_from_epoch(1'700'000'005.25));
    EXPECT_EQ(rig.engine->get_ui_state().last_action, "STOP");

    rig.clock.advance(1);
    rig.engine->enable_trading(true);
    // Re-armed one second after the disarms, 16.25 s past the start epoch.
    EXPECT_EQ(rig.engine->_arm_state().armed_at, utc_from_epoch(1'700'000'016.25));
    EXPECT_EQ(rig.log.lines(),
              (std::vector<std::string>{ARMED_LINE, ARMED_LINE, DISARMED_LINE, DISARMED_LINE, ARMED_LINE}));
}

TEST(EngineLoop, AStepThatThrowsLogsOneLinePerPassAndTheNextPassFollows) {
    EngineRig rig;
    rig.engine->enable_trading(true);
    // Drops the arming line, so every line left must be the error line.
    rig.log.clear();
    rig.engine->_get_settings = []() -> Settings { throw std::runtime_error("settings unavailable"); };
    rig.queue.push(Json{{"signal", "BUY"}, {"pair", "BTCUSDC"}, {"at", 1'800'000'000}});

    // Stamp each line with the engine's clock: passes are 0.2 s of that clock apart.
    std::mutex m;
    std::vector<double> stamps;
    rig.engine->_log = [&](const std::string& line) {
        rig.log(line);
        std::lock_guard lock(m);
        stamps.push_back(rig.clock.now());
    };
    rig.engine->start();
    // Five error lines mean at least five passes ran, each ending at the throwing settings call.
    ASSERT_TRUE(wait_until([&] { return rig.log.lines().size() >= 5; }));
    rig.engine->stop();
    ASSERT_TRUE(wait_until([&] { return !rig.engine->running(); }));

    const auto lines = rig.log.lines();
    for (const auto& l : lines) EXPECT_EQ(l, "❌ Engine error: settings unavailable");
    for (size_t i = 1; i < stamps.size(); ++i) EXPECT_NEAR(stamps[i] - stamps[i - 1], 0.2, 1e-6);
    // The failing scheduler ends each pass: the later steps never ran, so nothing else asked
    // whether the site is online and the queued signal is still there.
    EXPECT_EQ(rig.site_calls.load(), static_cast<int>(lines.size()));
    EXPECT_EQ(rig.queue.size(), 1u);
    EXPECT_TRUE(rig.exchange.requests().empty());
}

TEST(EngineLoop, ASecondStartWhileRunningMakesNoSecondThread) {
    EngineRig rig;
    std::mutex m;
    std::set<std::thread::id> threads;
    rig.engine->_site_connected = [&] {
        std::lock_guard lock(m);
        threads.insert(std::this_thread::get_id());
        return false;
    };
    rig.engine->enable_trading(true);  // armed, so every pass asks the site
    rig.engine->start();
    rig.engine->start();
    const double t0 = rig.clock.now();
    ASSERT_TRUE(wait_until([&] { return rig.clock.now() - t0 > 10.0; }));  // some 50 passes
    rig.engine->start();
    rig.engine->stop();
    ASSERT_TRUE(wait_until([&] { return !rig.engine->running(); }));
    std::lock_guard lock(m);
    EXPECT_EQ(threads.size(), 1u);
    // The one thread that asked the site is the engine's own, never the test's thread.
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(EngineLoop, StopBeforeStartEndsTheThreadWithoutAPass) {
    EngineRig rig;
    rig.engine->enable_trading(true);
    rig.engine->stop();
    rig.engine->start();
    ASSERT_TRUE(wait_until([&] { return !rig.engine->running(); }));
    rig.engine->start();  // a stopped engine cannot be restarted
    ASSERT_TRUE(wait_until([&] { return !rig.engine->running(); }));
    // Neither callable was reached, because the stop set before start ends the thread ahead of its
    // first pass.
    EXPECT_EQ(rig.site_calls.load(), 0);
    EXPECT_EQ(rig.settings.calls(), 0);
}

// The throwing settings make the engine log an error, and that log call throws in turn. The thread
// ends after exactly one log call instead of letting the exception end the process.
TEST(EngineLoop, ALogCallbackThatThrowsEndsTheThreadNotTheProcess) {
    EngineRig rig;
    rig.engine->enable_trading(true);
    rig.engine->_get_settings = []() -> Settings { throw std::runtime_error("settings unavailable"); };
    std::atomic<int> calls{0};
    rig.engine->_log = [&](const std::string&) {
        ++calls;
        throw std::runtime_error("log file gone");
    };
    rig.engine->start();
    ASSERT_TRUE(wait_until([&] { return !rig.engine->running(); }));
    EXPECT_EQ(calls.load(), 1);
}

// The UI thread arms, disarms and reads the display while the engine thread runs passes
// that read the armed state; run under ThreadSanitizer this shows the sharing is race-free.
TEST(EngineLoop, UiCallsWhileTheThreadRunsShareStateSafely) {
    EngineRig rig;
    Settings s;  // no keys: each boundary logs and fetches nothing
    rig.settings.set(s);
    rig.engine->start();
    for (int i = 0; i < 300; ++i) {
        // Flips arm and disarm on this thread while passes read the armed state, and flips the
        // site flag on a cycle of three so passes see it change too.
        rig.engine->enable_trading(i % 2 == 0);
        const UiState ui = rig.engine->get_ui_state();
        EXPECT_EQ(ui.last_action, i % 2 == 0 ? "ARMED" : "STOP");
        const auto arm = rig.engine->_arm_state();
        EXPECT_EQ(arm.enabled, i % 2 == 0);
        // The first iteration arms, so armed_at keeps a value through every later disarm.
        EXPECT_TRUE(arm.armed_at.has_value());
        rig.site_online = i % 3 != 0;
    }
    rig.engine->enable_trading(true);
    rig.site_online = true;
    rig.clock.set(utc_epoch(2024, 1, 1, 12, 4, 50));  // into a prefetch window
    // Seeing the prefetch warning shows the thread still runs passes after the 300 UI calls.
    ASSERT_TRUE(wait_until([&] { return rig.log.count_prefix("⚠️ Prefetch: API/Secret mancanti.") >= 1; }));
    rig.engine->stop();
    ASSERT_TRUE(wait_until([&] { return !rig.engine->running(); }));
}

}  // namespace
}  // namespace velmora::testing
