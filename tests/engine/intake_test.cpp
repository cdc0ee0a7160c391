#include "core/text.h"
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
constexpr const char* ORDER = "/sapi/v1/margin/order";

// An engine whose intake is driven by hand, against an exchange on which a trade for any pair
// gets as far as its opening order and ends there, refused: each trade the intake hands on
// shows as one market order, with its pair and side. The intake's own lines are kept with the
// display as it stood when each was written, which shows the display is updated first and
// unlocked; the trade's lines, which follow "📥 Signal RX", are not.
struct IntakeRig : EngineRig {
    enum class Fault { none, settings, trade_settings, trade_log };

    explicit IntakeRig(bool armed = true) : EngineRig(ARMED_AT) {
        exchange.on("GET", "/api/v3/ticker/price", [](const RecordedRequest& r) {
            return Reply{200, Json{{"symbol", r.param("symbol").value_or("")}, {"price", "100.00000000"}}.dump()};
        });
        std::string assets;
        for (const char* a : {"BTC", "ETH", "SOL", "XRP", "USDC"})
            assets += std::string(assets.empty() ? "" : ",") + R"({"asset":")" + a +
                      R"(","free":"1000","locked":"0","borrowed":"0","interest":"0"})";
        exchange.reply("GET", "/sapi/v1/margin/account", 200, R"({"userAssets":[)" + assets + "]}");
        exchange.reply("GET", "/sapi/v1/margin/openOrders", 200, "[]");
        exchange.reply("POST", ORDER, 400, R"({"code":-2010,"msg":"Account has insufficient balance."})");
        reset(armed);
    }

    // A fresh engine at the arming moment, cross margin without borrowing, and a clean record.
    void reset(bool armed = true) {
        engine = std::make_unique<TraderEngine>(
            [this] {
                if (fault == Fault::settings || (fault == Fault::trade_settings && in_trade))
                    throw std::runtime_error("settings unavailable");
                if (!in_trade) ++intake_settings_calls;
                return settings.get();
            },
            [this](const std::string& line) {
                if (in_trade) {
                    if (fault == Fault::trade_log) throw std::runtime_error("log file gone");
                    return;
                }
                lines.push_back(line);
                shown.push_back(engine->get_ui_state());
                if (line.rfind("📥 Signal RX", 0) == 0) in_trade = true;
            },
            queue,
            [this] {
                ++site_calls;
                return site_online.load();
            },
            exchange.root(), std::string(), clock);
        clock.set(ARMED_AT);
        Settings s = keyed_settings();
        s.margin_mode = "cross";
        s.auto_borrow = false;
        settings.set(s);
        site_online = true;
        site_calls = 0;
        fault = Fault::none;
        intake_settings_calls = 0;
        if (armed) engine->enable_trading(true);
        clock.advance(1.5);  // "now" is after the arming moment
        lines.clear();
        shown.clear();
        exchange.clear_requests();
    }

    void push(const char* json) { queue.push(Json::parse(json)); }

    // One pass of the intake, and the trade it may hand on.
    void pass() {
        in_trade = false;
        engine->_tick_signals();
    }

    // The trades that reached the exchange: pair and lower-case side of each market order.
    Trades trades() const {
        Trades out;
        for (const auto& r : exchange.requests("POST", ORDER))
            if (r.param("type") == "MARKET")
                out.emplace_back(r.param("symbol").value_or(""), lower_ascii(r.param("side").value_or("")));
        return out;
    }

    Fault fault = Fault::none;
    bool in_trade = false;
    int intake_settings_calls = 0;
    std::vector<std::string> lines;
    std::vector<UiState> shown;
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
    rig.pass();
    EXPECT_EQ(rig.queue.size(), 0u);
    EXPECT_EQ(rig.lines, c.lines);
    const UiState ui = rig.engine->get_ui_state();
    EXPECT_EQ(ui.decision, c.decision);
    EXPECT_EQ(ui.last_action, c.last_action);
    EXPECT_EQ(ui.updated, c.updated);
    EXPECT_EQ(ui.symbol, c.symbol);
    EXPECT_EQ(rig.trades(), c.trades);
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
    IntakeRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        rig.reset();
        check_one_pass(rig, c);
    }
}

TEST(SignalIntake, SettingsAreAskedOnlyWhenThePayloadNamesNoPair) {
    IntakeRig rig;
    Settings s = rig.settings.get();
    s.symbol = "XRPUSDC";
    rig.settings.set(s);
    rig.push(R"({"signal":"buy","pair":"ethusdc"})");
    rig.pass();
    EXPECT_EQ(rig.intake_settings_calls, 0);
    rig.push(R"({"signal":"buy","pair":"","symbol":null})");
    rig.pass();
    EXPECT_EQ(rig.intake_settings_calls, 1);
    EXPECT_EQ(rig.trades(), (Trades{{"ETHUSDC", "buy"}, {"XRPUSDC", "buy"}}));
}

TEST(SignalIntake, DisarmedOrOfflineConsumesEverySignal) {
    {
        IntakeRig rig(/*armed=*/false);
        for (const char* p : {R"({"signal":"buy","at":1704110460})", R"({"signal":"hold"})", R"({})"}) {
            rig.push(p);
            rig.pass();
        }
        EXPECT_EQ(rig.lines, std::vector<std::string>(3, "⏭️ Ignorato: STATO STOP."));
        EXPECT_EQ(rig.site_calls.load(), 0);  // the armed flag is checked first
        // Arming later finds nothing left to trade.
        rig.engine->enable_trading(true);
        rig.lines.clear();
        rig.pass();
        EXPECT_TRUE(rig.lines.empty());
        EXPECT_TRUE(rig.exchange.requests().empty());
        EXPECT_TRUE(rig.engine->_last_signal_at.is_null());
    }
    {
        IntakeRig rig;
        rig.site_online = false;
        rig.push(R"({"signal":"sell","at":1704110460})");
        rig.pass();
        EXPECT_EQ(rig.lines, std::vector<std::string>{"⏭️ Ignorato: SITO NON CONNESSO."});
        EXPECT_EQ(rig.queue.size(), 0u);
        EXPECT_TRUE(rig.exchange.requests().empty());
        EXPECT_EQ(rig.engine->get_ui_state().decision, "-");
    }
}

TEST(SignalIntake, NonObjectsAndAnEmptyQueueAreSilent) {
    for (bool armed : {true, false}) {
        SCOPED_TRACE(armed ? "armed" : "disarmed");
        IntakeRig rig(armed);
        rig.pass();  // empty queue
        for (const char* p : {R"([{"signal":"buy"}])", R"("buy")", "null", "5"}) {
            rig.push(p);
            rig.pass();
            EXPECT_EQ(rig.queue.size(), 0u);
        }
        EXPECT_TRUE(rig.lines.empty());
        EXPECT_EQ(rig.site_calls.load(), 0);
        EXPECT_EQ(rig.settings.calls(), 0);
        EXPECT_TRUE(rig.engine->_last_signal_at.is_null());
        EXPECT_EQ(rig.engine->get_ui_state().decision, "-");
    }
}

TEST(SignalIntake, OnePayloadPerPassInQueueOrder) {
    IntakeRig rig;
    rig.push(R"({"signal":"buy","at":1704110460})");
    rig.push(R"({"signal":"sell","at":1704110470})");
    rig.pass();
    EXPECT_EQ(rig.queue.size(), 1u);
    EXPECT_EQ(rig.trades(), (Trades{{"BTCUSDC", "buy"}}));
    rig.pass();
    EXPECT_EQ(rig.trades(), (Trades{{"BTCUSDC", "buy"}, {"BTCUSDC", "sell"}}));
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
        rig.pass();
    }
    EXPECT_EQ(rig.lines, (std::vector<std::string>{
                             "📥 Signal RX — BUY ETHUSDC (1704110460123)",
                             "⏭️ Ignorato: duplicato at=1704110460123.",
                             "⏭️ Ignorato: duplicato at=1704110460123.",
                             "📥 Signal RX — SELL BTCUSDC (1704110460123.0)",
                             "⏭️ Ignorato: duplicato at=1704110460123.0.",
                         }));
    EXPECT_EQ(rig.trades(), (Trades{{"ETHUSDC", "buy"}, {"BTCUSDC", "sell"}}));
    // Re-armed after that stamp: the arming moment is checked before the duplicate rule.
    rig.clock.advance(120);
    rig.engine->enable_trading(true);
    rig.lines.clear();
    rig.push(R"({"signal":"buy","at":1704110460123.0})");
    rig.pass();
    EXPECT_EQ(rig.lines, (std::vector<std::string>{
                             "⏭️ Ignorato: pre-ARM (signal=BUY at=2024-01-01T12:01:00.123000+00:00)."}));
}

TEST(SignalIntake, DuplicateRuleSurvivesARearmForLaterStamps) {
    IntakeRig rig;
    rig.push(R"({"signal":"buy","at":"2024-01-01T13:00:00Z"})");
    rig.pass();
    rig.engine->enable_trading(false);
    rig.engine->enable_trading(true);
    rig.clock.advance(1);
    rig.push(R"({"signal":"buy","at":"2024-01-01T13:00:00Z"})");
    rig.pass();
    EXPECT_EQ(rig.lines.back(), "⏭️ Ignorato: duplicato at=2024-01-01T13:00:00Z.");
    EXPECT_EQ(rig.trades(), (Trades{{"BTCUSDC", "buy"}}));
}

TEST(SignalIntake, PayloadWithoutTimeIsActedOnEveryTime) {
    IntakeRig rig;
    for (int i = 0; i < 3; ++i) {
        rig.push(R"({"signal":"buy","pair":"ethusdc"})");
        rig.pass();
    }
    EXPECT_EQ(rig.lines, std::vector<std::string>(3, "📥 Signal RX — BUY ETHUSDC ()"));
    EXPECT_EQ(rig.trades(), Trades(3, {"ETHUSDC", "buy"}));
    EXPECT_EQ(rig.engine->_last_signal_at, "");
}

TEST(SignalIntake, ErrorsPropagateAndThePayloadIsGone) {
    IntakeRig rig;
    rig.fault = IntakeRig::Fault::settings;
    rig.push(R"({"signal":"buy","at":1704110460})");
    EXPECT_THROW(rig.pass(), std::runtime_error);
    EXPECT_EQ(rig.queue.size(), 0u);
    EXPECT_TRUE(rig.lines.empty());
    EXPECT_TRUE(rig.engine->_last_signal_at.is_null());
    EXPECT_TRUE(rig.exchange.requests().empty());

    // A value too deeply nested to print ends the step the same way.
    Json payload = Json::object();
    Json deep = "x";
    for (int i = 0; i < 10'000; ++i) deep = Json::array({std::move(deep)});
    payload["signal"] = std::move(deep);
    rig.queue.push(std::move(payload));
    EXPECT_THROW(rig.pass(), std::runtime_error);
    EXPECT_EQ(rig.queue.size(), 0u);
}

// The time is kept before the trade starts, so a trade that fails part-way still leaves it
// behind: the same payload delivered again is dropped, never traded a second time.
TEST(SignalIntake, ATradeThatThrowsStillArmsTheDuplicateRule) {
    struct Case {
        const char* name;
        IntakeRig::Fault fault;
    };
    const Case cases[] = {
        {"the trade's settings read throws", IntakeRig::Fault::trade_settings},
        {"a log line of the trade throws", IntakeRig::Fault::trade_log},
    };
    const char* payload = R"({"signal":"buy","at":1704110460,"pair":"BTCUSDC"})";
    IntakeRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.reset();
        rig.fault = c.fault;
        rig.push(payload);
        EXPECT_THROW(rig.pass(), std::runtime_error);
        EXPECT_TRUE(rig.trades().empty());

        rig.fault = IntakeRig::Fault::none;
        rig.push(payload);
        rig.pass();
        EXPECT_EQ(rig.lines, (std::vector<std::string>{"📥 Signal RX — BUY BTCUSDC (1704110460)",
                                                       "⏭️ Ignorato: duplicato at=1704110460."}));
        EXPECT_TRUE(rig.trades().empty());
        EXPECT_EQ(rig.engine->_last_signal_at, 1704110460);
    }
}

}  // namespace
}  // namespace velmora::testing
