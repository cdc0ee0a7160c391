#include "tests/engine/engine_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {
namespace {

using Trades = std::vector<std::pair<std::string, std::string>>;

constexpr double ARMED_AT = 1'704'110'400.0;  // 2024-01-01T12:00:00Z

// An engine whose intake is driven by hand. Each log line is stored with the display as it
// stood when the line was written, which shows the display is updated first and unlocked.
struct IntakeRig {
    explicit IntakeRig(bool armed = true) : clock(ARMED_AT) {
        engine = std::make_unique<TraderEngine>(
            [this] {
                if (settings_throw) throw std::runtime_error("settings unavailable");
                return settings.get();
            },
            [this](const std::string& line) {
                // The rig has no API key, so each trade it hands on stops at once with this line
                // of the trade's own; these tests read the intake's lines.
                if (line == "❌ Trade: API/Secret mancanti.") return;
                lines.push_back(line);
                shown.push_back(engine->get_ui_state());
            },
            queue,
            [this] {
                ++site_calls;
                return site_online;
            },
            "http://127.0.0.1:9", std::string(), clock);
        if (armed) engine->enable_trading(true);
        clock.advance(1.5);  // "now" is after the arming moment
        lines.clear();
        shown.clear();
    }

    void push(const char* json) { queue.push(Json::parse(json)); }

    FakeClock clock;
    SettingsBox settings;
    FifoQueue<Json> queue;
    bool site_online = true;
    bool settings_throw = false;
    int site_calls = 0;
    std::vector<std::string> lines;
    std::vector<UiState> shown;
    std::unique_ptr<TraderEngine> engine;
};

struct Expect {
    const char* payload;
    std::vector<std::string> lines;
    const char* decision;
    const char* last_action;
    const char* updated;
    std::optional<std::string> symbol;
    Trades trades;
    Json last_signal_at;
};

void check_one_pass(IntakeRig& rig, const Expect& c) {
    rig.push(c.payload);
    rig.engine->_tick_signals();
    EXPECT_EQ(rig.queue.size(), 0u);
    EXPECT_EQ(rig.lines, c.lines);
    const UiState ui = rig.engine->get_ui_state();
    EXPECT_EQ(ui.decision, c.decision);
    EXPECT_EQ(ui.last_action, c.last_action);
    EXPECT_EQ(ui.updated, c.updated);
    EXPECT_EQ(ui.symbol, c.symbol);
    EXPECT_EQ(rig.engine->_trade_calls, c.trades);
    EXPECT_EQ(rig.engine->_last_signal_at, c.last_signal_at);
    EXPECT_EQ(rig.engine->_last_signal_at.is_number_float(), c.last_signal_at.is_number_float());
    // Whatever was logged, the display already showed the state it reports.
    for (const auto& s : rig.shown) EXPECT_EQ(s.decision, c.decision);
}

const std::optional<std::string> NONE;
const Json NO_TIME;  // null: nothing has passed the filters

TEST(SignalIntake, ArmedAndOnlineActsOrDropsEachPayload) {
    const Expect cases[] = {
        // Milliseconds, pair trimmed and upper-cased, acted on at once.
        {R"({"signal":"BUY","at":1704110460123,"pair":"ethusdc "})",
         {"📥 Signal RX — BUY ETHUSDC (1704110460123)"},
         "BUY", "ARMED", "1704110460123", "ETHUSDC", {{"ETHUSDC", "buy"}}, 1704110460123},
        // Fall-back keys, ISO time, pair from the settings.
        {R"({"Signal":"Sell","TS":"2024-01-01T12:00:05Z"})",
         {"📥 Signal RX — SELL BTCUSDC (2024-01-01T12:00:05Z)"},
         "SELL", "ARMED", "2024-01-01T12:00:05Z", "BTCUSDC", {{"BTCUSDC", "sell"}}, "2024-01-01T12:00:05Z"},
        // Stamped exactly at the arming moment: early. A microsecond later: on time.
        {R"({"signal":"buy","at":1704110400})",
         {"⏭️ Ignorato: pre-ARM (signal=BUY at=2024-01-01T12:00:00+00:00)."},
         "-", "ARMED", "", NONE, {}, NO_TIME},
        {R"({"signal":"buy","at":"2024-01-01T12:00:00.000001Z"})",
         {"📥 Signal RX — BUY BTCUSDC (2024-01-01T12:00:00.000001Z)"},
         "BUY", "ARMED", "2024-01-01T12:00:00.000001Z", "BTCUSDC", {{"BTCUSDC", "buy"}},
         "2024-01-01T12:00:00.000001Z"},
        // Compared as instants, printed in the offset it was written in.
        {R"({"signal":"sell","at":"2024-01-01T14:00:00+02:00"})",
         {"⏭️ Ignorato: pre-ARM (signal=SELL at=2024-01-01T14:00:00+02:00)."},
         "-", "ARMED", "", NONE, {}, NO_TIME},
        {R"({"signal":"sell","at":1704110399.25})",
         {"⏭️ Ignorato: pre-ARM (signal=SELL at=2024-01-01T11:59:59.250000+00:00)."},
         "-", "ARMED", "", NONE, {}, NO_TIME},
        // A negative number is a moment before 1970, so it is early too.
        {R"({"signal":"buy","at":-5})",
         {"⏭️ Ignorato: pre-ARM (signal=BUY at=1969-12-31T23:59:55+00:00)."},
         "-", "ARMED", "", NONE, {}, NO_TIME},
        // Unreadable times count as now, so they pass however old they look.
        {R"({"signal":"buy","at":"2024-01-01T10:00:00.12"})",
         {"📥 Signal RX — BUY BTCUSDC (2024-01-01T10:00:00.12)"},
         "BUY", "ARMED", "2024-01-01T10:00:00.12", "BTCUSDC", {{"BTCUSDC", "buy"}}, "2024-01-01T10:00:00.12"},
        {R"({"signal":"buy","at":1000000000000})",
         {"📥 Signal RX — BUY BTCUSDC (1000000000000)"},
         "BUY", "ARMED", "1000000000000", "BTCUSDC", {{"BTCUSDC", "buy"}}, 1000000000000},
        {R"({"signal":"buy","at":"1704110300.5"})",
         {"📥 Signal RX — BUY BTCUSDC (1704110300.5)"},
         "BUY", "ARMED", "1704110300.5", "BTCUSDC", {{"BTCUSDC", "buy"}}, "1704110300.5"},
        // Digit text with blanks is read as seconds; the time text keeps the blanks.
        {R"({"signal":"buy","at":" 1704110300 "})",
         {"⏭️ Ignorato: pre-ARM (signal=BUY at=2024-01-01T11:58:20+00:00)."},
         "-", "ARMED", "", NONE, {}, NO_TIME},
        {R"({"signal":"buy","at":" 1704110460 "})",
         {"📥 Signal RX — BUY BTCUSDC ( 1704110460 )"},
         "BUY", "ARMED", " 1704110460 ", "BTCUSDC", {{"BTCUSDC", "buy"}}, " 1704110460 "},
        // No time at all: now, and an empty time text.
        {R"({"signal":"sell","pair":"solusdc"})",
         {"📥 Signal RX — SELL SOLUSDC ()"},
         "SELL", "ARMED", "", "SOLUSDC", {{"SOLUSDC", "sell"}}, ""},
        // "at" null and nothing else: the scan takes null, shown as None, signal time now.
        {R"({"signal":"buy","at":null})",
         {"📥 Signal RX — BUY BTCUSDC (None)"},
         "BUY", "ARMED", "None", "BTCUSDC", {{"BTCUSDC", "buy"}}, nullptr},
        // HOLD only changes the display.
        {R"({"signal":" Hold ","at":1704110460,"symbol":"ethbtc"})",
         {"🟡 HOLD ETHBTC (1704110460) — no action"},
         "HOLD", "NO ACTION", "1704110460", "ETHBTC", {}, 1704110460},
        {R"({"at":1704110460})",
         {"🟡 HOLD BTCUSDC (1704110460) — no action"},
         "HOLD", "NO ACTION", "1704110460", "BTCUSDC", {}, 1704110460},
        // Anything else is logged and ignored, but its time still counts for duplicates.
        {R"({"signal":"Short","at":1704110460})",
         {"⚠️ Signal sconosciuto 'short' (1704110460) — ignorato"},
         "-", "ARMED", "", NONE, {}, 1704110460},
        {R"({"signal":"","at":1704110460})",
         {"⚠️ Signal sconosciuto '' (1704110460) — ignorato"},
         "-", "ARMED", "", NONE, {}, 1704110460},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        IntakeRig rig;
        check_one_pass(rig, c);
    }
}

TEST(SignalIntake, SettingsAreAskedOnlyWhenThePayloadNamesNoPair) {
    IntakeRig rig;
    Settings s;
    s.symbol = "XRPUSDC";
    rig.settings.set(s);
    // Each trade reads the settings once itself; the rest are the intake's.
    const auto intake_calls = [&rig] {
        return rig.settings.calls() - static_cast<int>(rig.engine->_trade_calls.size());
    };
    rig.push(R"({"signal":"buy","pair":"ethusdc"})");
    rig.engine->_tick_signals();
    EXPECT_EQ(intake_calls(), 0);
    rig.push(R"({"signal":"buy","pair":"","symbol":null})");
    rig.engine->_tick_signals();
    EXPECT_EQ(intake_calls(), 1);
    EXPECT_EQ(rig.engine->_trade_calls, (Trades{{"ETHUSDC", "buy"}, {"XRPUSDC", "buy"}}));
}

TEST(SignalIntake, DisarmedOrOfflineConsumesEverySignal) {
    {
        IntakeRig rig(/*armed=*/false);
        for (const char* p : {R"({"signal":"buy","at":1704110460})", R"({"signal":"hold"})", R"({})"}) {
            rig.push(p);
            rig.engine->_tick_signals();
        }
        EXPECT_EQ(rig.lines, std::vector<std::string>(3, "⏭️ Ignorato: STATO STOP."));
        EXPECT_EQ(rig.site_calls, 0);  // the armed flag is checked first
        // Arming later finds nothing left to trade.
        rig.engine->enable_trading(true);
        rig.lines.clear();
        rig.engine->_tick_signals();
        EXPECT_TRUE(rig.lines.empty());
        EXPECT_TRUE(rig.engine->_trade_calls.empty());
        EXPECT_TRUE(rig.engine->_last_signal_at.is_null());
    }
    {
        IntakeRig rig;
        rig.site_online = false;
        rig.push(R"({"signal":"sell","at":1704110460})");
        rig.engine->_tick_signals();
        EXPECT_EQ(rig.lines, std::vector<std::string>{"⏭️ Ignorato: SITO NON CONNESSO."});
        EXPECT_EQ(rig.queue.size(), 0u);
        EXPECT_TRUE(rig.engine->_trade_calls.empty());
        EXPECT_EQ(rig.engine->get_ui_state().decision, "-");
    }
}

TEST(SignalIntake, NonObjectsAndAnEmptyQueueAreSilent) {
    for (bool armed : {true, false}) {
        SCOPED_TRACE(armed ? "armed" : "disarmed");
        IntakeRig rig(armed);
        rig.engine->_tick_signals();  // empty queue
        for (const char* p : {R"([{"signal":"buy"}])", R"("buy")", "null", "5"}) {
            rig.push(p);
            rig.engine->_tick_signals();
            EXPECT_EQ(rig.queue.size(), 0u);
        }
        EXPECT_TRUE(rig.lines.empty());
        EXPECT_EQ(rig.site_calls, 0);
        EXPECT_EQ(rig.settings.calls(), 0);
        EXPECT_TRUE(rig.engine->_last_signal_at.is_null());
        EXPECT_EQ(rig.engine->get_ui_state().decision, "-");
    }
}

TEST(SignalIntake, OnePayloadPerPassInQueueOrder) {
    IntakeRig rig;
    rig.push(R"({"signal":"buy","at":1704110460})");
    rig.push(R"({"signal":"sell","at":1704110470})");
    rig.engine->_tick_signals();
    EXPECT_EQ(rig.queue.size(), 1u);
    EXPECT_EQ(rig.engine->_trade_calls, (Trades{{"BTCUSDC", "buy"}}));
    rig.engine->_tick_signals();
    EXPECT_EQ(rig.engine->_trade_calls, (Trades{{"BTCUSDC", "buy"}, {"BTCUSDC", "sell"}}));
}

TEST(SignalIntake, RepeatedTimeTextIsDroppedAsDuplicate) {
    IntakeRig rig;
    const char* sequence[] = {
        R"({"signal":"BUY","at":1704110460123,"pair":"ethusdc "})",
        R"({"signal":"BUY","at":1704110460123,"pair":"ethusdc "})",  // delivered again
        R"({"signal":"sell","at":"1704110460123"})",                  // the same digits as text
        R"({"signal":"sell","at":1704110460123.0})",                  // a real prints "….0": new
        R"({"signal":"hold","at":1704110460123.0})",                  // any signal repeats it
    };
    for (const char* p : sequence) {
        rig.push(p);
        rig.engine->_tick_signals();
    }
    EXPECT_EQ(rig.lines, (std::vector<std::string>{
                             "📥 Signal RX — BUY ETHUSDC (1704110460123)",
                             "⏭️ Ignorato: duplicato at=1704110460123.",
                             "⏭️ Ignorato: duplicato at=1704110460123.",
                             "📥 Signal RX — SELL BTCUSDC (1704110460123.0)",
                             "⏭️ Ignorato: duplicato at=1704110460123.0.",
                         }));
    EXPECT_EQ(rig.engine->_trade_calls, (Trades{{"ETHUSDC", "buy"}, {"BTCUSDC", "sell"}}));
    // Re-armed after that stamp: the arming moment is checked before the duplicate rule.
    rig.clock.advance(120);
    rig.engine->enable_trading(true);
    rig.lines.clear();
    rig.push(R"({"signal":"buy","at":1704110460123.0})");
    rig.engine->_tick_signals();
    EXPECT_EQ(rig.lines, (std::vector<std::string>{
                             "⏭️ Ignorato: pre-ARM (signal=BUY at=2024-01-01T12:01:00.123000+00:00)."}));
}

TEST(SignalIntake, DuplicateRuleSurvivesARearmForLaterStamps) {
    IntakeRig rig;
    rig.push(R"({"signal":"buy","at":"2024-01-01T13:00:00Z"})");
    rig.engine->_tick_signals();
    rig.engine->enable_trading(false);
    rig.engine->enable_trading(true);
    rig.clock.advance(1);
    rig.push(R"({"signal":"buy","at":"2024-01-01T13:00:00Z"})");
    rig.engine->_tick_signals();
    EXPECT_EQ(rig.lines.back(), "⏭️ Ignorato: duplicato at=2024-01-01T13:00:00Z.");
    EXPECT_EQ(rig.engine->_trade_calls.size(), 1u);
}

TEST(SignalIntake, PayloadWithoutTimeIsActedOnEveryTime) {
    IntakeRig rig;
    for (int i = 0; i < 3; ++i) {
        rig.push(R"({"signal":"buy","pair":"ethusdc"})");
        rig.engine->_tick_signals();
    }
    EXPECT_EQ(rig.lines, std::vector<std::string>(3, "📥 Signal RX — BUY ETHUSDC ()"));
    EXPECT_EQ(rig.engine->_trade_calls, Trades(3, {"ETHUSDC", "buy"}));
    EXPECT_EQ(rig.engine->_last_signal_at, "");
}

TEST(SignalIntake, ErrorsPropagateAndThePayloadIsGone) {
    IntakeRig rig;
    rig.settings_throw = true;
    rig.push(R"({"signal":"buy","at":1704110460})");
    EXPECT_THROW(rig.engine->_tick_signals(), std::runtime_error);
    EXPECT_EQ(rig.queue.size(), 0u);
    EXPECT_TRUE(rig.lines.empty());
    EXPECT_TRUE(rig.engine->_last_signal_at.is_null());
    EXPECT_TRUE(rig.engine->_trade_calls.empty());

    // A value too deeply nested to print ends the step the same way.
    Json payload = Json::object();
    Json deep = "x";
    for (int i = 0; i < 10'000; ++i) deep = Json::array({std::move(deep)});
    payload["signal"] = std::move(deep);
    rig.queue.push(std::move(payload));
    EXPECT_THROW(rig.engine->_tick_signals(), std::runtime_error);
    EXPECT_EQ(rig.queue.size(), 0u);
}

}  // namespace
}  // namespace velmora::testing
