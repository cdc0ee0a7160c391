#include "app/form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace velmora {
namespace {

// A refusal as the tests below list it: the field named, then why.
std::string refused_as(const RefusedNumber& r) {
    switch (r.why) {
        case Refusal::not_a_number: return r.named + " is no number";
        case Refusal::too_small: return r.named + " is too small to read";
        case Refusal::no_stop_price: return r.named + " prices no stop";
    }
    return r.named + " ?";
}

TEST(FormNumbers, RealFieldsReadWholeFiniteDecimalNumbersOnly) {
    struct Case {
        const char* text;
        std::optional<double> want;  // nothing: not a number, collected as 0.0
    } cases[] = {
        {"1.5", 1.5},      {"  1.5 ", 1.5},     {" 0.8 ", 0.8},        {"0,8", {}},        {"8%", {}},
        {"abc", {}},       {"", 0.0},           {"   ", 0.0},          {"-2", -2.0},       {".5", 0.5},
        {"5.", 5.0},       {"1e-3", 0.001},     {"2E+2", 200.0},       {"+3", 3.0},        {".", {}},
        {"1e", {}},        {"0x10", {}},        {"1 5", {}},           {"1e999", {}},      {"-1e999", {}},
        {"inf", {}},       {"-inf", {}},        {"Infinity", {}},      {"nan", {}},        {"NaN", {}},
        {"1e-999", {}},    {"1.7976931348623157e308", 1.7976931348623157e308},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(real_field_value(c.text), c.want);
        EXPECT_EQ(read_real_field(c.text), c.want.value_or(0.0));
    }
}

TEST(FormNumbers, UnreadableRealFieldsAreNamedWithTheirTextAndCollectedValue) {
    struct Case {
        const char* sl;
        const char* tp;
        const char* safety;
        std::vector<std::string> named;  // "caption|text"
    } cases[] = {
        {"0.8", "", "9", {}},
        {" 0.8 ", "  ", "-2", {}},
        {"0,8", "0", "9", {"Stop Loss %|0,8"}},
        {"0.8", "8%", "9", {"Take Profit %|8%"}},
        {"0.8", "0", "1e999", {"Safety %|1e999"}},
        {"nan", "inf", "abc", {"Stop Loss %|nan", "Take Profit %|inf", "Safety %|abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sl) + " / " + c.tp + " / " + c.safety);
        FormValues f;
        f.sl_pct = c.sl;
        f.tp_pct = c.tp;
        f.leverage = c.safety;
        f.smtp_port = "587.0";  // the port is not one of them
        std::vector<std::string> named;
        for (const auto& u : unreadable_numbers(f)) {
            named.push_back(std::string(u.caption) + "|" + u.text);
            EXPECT_EQ(u.collected, 0.0);
        }
        EXPECT_EQ(named, c.named);
    }
    // Older versions wrote an overflowing number as null, which the form shows as "None".
    const auto stored = unreadable_numbers(form_from_stored(Json::parse(R"({"leverage": null})")));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(std::string(stored[0].caption) + "|" + stored[0].text, "Safety %|None");
}

// START refuses a stop-loss typed "0,8"; once armed, the same slip must not take the engine's
// stop-loss away either: it keeps the last text that read and stood, and the user is told once.
// Nor may a stop-loss cleared or typed as 0: the engine keeps the last one above 0 and, once
// that text stood, the user is told how to trade without one.
TEST(EngineForm, ArmedPercentagesKeepTheLastTextThatReadAndNameEachSlipOnce) {
    const std::pair<const char*, std::string FormValues::*> fields[] = {
        {"sl_pct", &FormValues::sl_pct},
        {"tp_pct", &FormValues::tp_pct},
        {"leverage", &FormValues::leverage},
        {"symbol", &FormValues::symbol},
    };
    struct Step {
        int at_ms;
        const char* what;  // "arm", "disarm", "tick" (the window's refresh) or a field
        const char* text;
        const char* said;  // the slip of a write or the notice of a tick: the field named and
                           // the value kept; "" for none
        double sl, tp, safety;  // what the engine then reads
    } steps[] = {
        {0, "sl_pct", "0.8", "", 0.8, 0, 0},
        {0, "tp_pct", "1.5", "", 0.8, 1.5, 0},
        {0, "leverage", "9", "", 0.8, 1.5, 9},
        {2000, "sl_pct", "", "", 0, 1.5, 9},  // disarmed: read as the record reads it
        {4000, "tick", "", "", 0, 1.5, 9},    // and nothing said of it
        {4010, "sl_pct", "0,8", "", 0, 1.5, 9},
        {4020, "sl_pct", "0.8", "", 0.8, 1.5, 9},
        {4030, "arm", "", "", 0.8, 1.5, 9},
        // "0,8" typed over the selected 0.8, key by key: back to 0.8, not to the "" or "0" on
        // the way, which passed too fast to be named.
        {4040, "sl_pct", "", "", 0.8, 1.5, 9},
        {4040, "sl_pct", "0", "", 0.8, 1.5, 9},
        {4310, "sl_pct", "0,", "Stop Loss % '0,' -> 0.8", 0.8, 1.5, 9},
        {4410, "sl_pct", "0,8", "", 0.8, 1.5, 9},  // still no number: said once
        {6410, "tick", "", "", 0.8, 1.5, 9},
        // The same typed slowly: "0" stands, is named once, and never becomes the stop-loss.
        {6510, "sl_pct", "", "", 0.8, 1.5, 9},
        {6510, "sl_pct", "0", "", 0.8, 1.5, 9},
        {8509, "tick", "", "", 0.8, 1.5, 9},
        {8510, "tick", "", "Stop Loss % '0' -> 0.8", 0.8, 1.5, 9},
        {8610, "tick", "", "", 0.8, 1.5, 9},
        {8810, "sl_pct", "0,", "Stop Loss % '0,' -> 0.8", 0.8, 1.5, 9},
        {8910, "sl_pct", "0,8", "", 0.8, 1.5, 9},
        {9010, "symbol", "ethusdc", "", 0.8, 1.5, 9},
        {9110, "sl_pct", "1.2", "", 1.2, 1.5, 9},  // above 0: taken at once
        {11110, "sl_pct", "1.2x", "Stop Loss % '1.2x' -> 1.2", 1.2, 1.5, 9},  // 1.2 stood
        {11210, "tp_pct", "inf", "Take Profit % 'inf' -> 1.5", 1.2, 1.5, 9},
        {11310, "leverage", "9%", "Safety % '9%' -> 9.0", 1.2, 1.5, 9},
        // Cleared and left: the engine keeps its stop-loss and says so once the field stood.
        {11410, "sl_pct", "  ", "", 1.2, 1.5, 9},
        {13409, "tick", "", "", 1.2, 1.5, 9},
        {13410, "tick", "", "Stop Loss % vuoto -> 1.2", 1.2, 1.5, 9},
        {14810, "tick", "", "", 1.2, 1.5, 9},
        {14910, "sl_pct", "abc", "Stop Loss % 'abc' -> 1.2", 1.2, 1.5, 9},  // the empty field never read
        {15010, "sl_pct", "-1", "", 1.2, 1.5, 9},
        {17010, "tick", "", "Stop Loss % '-1' (no stop price) -> 1.2", 1.2, 1.5, 9},
        // "1.25" typed, left, then backspaced away: 1.25 stood, the "1" on the way did not.
        {17110, "sl_pct", "1", "", 1, 1.5, 9},
        {17110, "sl_pct", "1.", "", 1, 1.5, 9},
        {17110, "sl_pct", "1.2", "", 1.2, 1.5, 9},
        {17110, "sl_pct", "1.25", "", 1.25, 1.5, 9},
        {19110, "sl_pct", "1.2", "", 1.2, 1.5, 9},
        {19210, "sl_pct", "1.", "", 1, 1.5, 9},
        {19310, "sl_pct", "1", "", 1, 1.5, 9},
        {19410, "sl_pct", "", "", 1.25, 1.5, 9},
        {21410, "tick", "", "Stop Loss % vuoto -> 1.25", 1.25, 1.5, 9},
        {21510, "disarm", "", "", 0, 0, 0},  // the form as it stands: no stop-loss, no number
        {21610, "tp_pct", "2", "", 0, 2, 0},
        {21610, "leverage", "9", "", 0, 2, 9},
        // START with a stop-loss of 0 is the user's choice: kept, and nothing said of it.
        {21710, "sl_pct", "0", "", 0, 2, 9},
        {21810, "arm", "", "", 0, 2, 9},
        {23810, "tick", "", "", 0, 2, 9},
        {23910, "sl_pct", "", "", 0, 2, 9},
        {25910, "tick", "", "", 0, 2, 9},
        // Take Profit % and Safety % empty or 0 are taken at once.
        {26010, "tp_pct", "", "", 0, 0, 9},
        {26110, "leverage", "0", "", 0, 0, 0},
        {28110, "tick", "", "", 0, 0, 0},
        {28210, "sl_pct", "0.5", "", 0.5, 0, 0},
    };
    EngineForm form;
    const EngineForm::Time t0 = std::chrono::steady_clock::now();
    for (const auto& step : steps) {
        const std::string what = step.what;
        SCOPED_TRACE(std::to_string(step.at_ms) + " ms: " + what + " " + step.text);
        const auto at = t0 + std::chrono::milliseconds(step.at_ms);
        std::string said;
        if (what == "arm" || what == "disarm") {
            form.set_armed(what == "arm");
        } else if (what == "tick") {
            if (const auto h = form.held_stop_loss_due(at))
                said = h->named() + (h->no_stop_price ? " (no stop price)" : "") + " -> " + real_text(h->kept);
        } else {
            const auto member =
                std::find_if(std::begin(fields), std::end(fields), [&](const auto& f) { return what == f.first; })
                    ->second;
            if (const auto u = form.write(member, step.text, at)) said = u->named() + " -> " + real_text(u->collected);
            EXPECT_EQ(form.live().*member, step.text);  // the form itself shows what was typed
        }
        EXPECT_EQ(said, step.said);
        const Settings engine = collect_settings(form.engine());
        EXPECT_EQ(engine.sl_pct, step.sl);
        EXPECT_EQ(engine.tp_pct, step.tp);
        EXPECT_EQ(engine.leverage, step.safety);
    }
    EXPECT_EQ(collect_settings(form.engine()).symbol, "ETHUSDC");
    form.write(&FormValues::auto_borrow, false);
    EXPECT_FALSE(form.engine().auto_borrow);
}

// One setting serves both sides, and a long's stop at entry x (1 - fraction) is 0 or below from a
// fraction of 1 on: by the percentage rule "100" and "1e5" give none, "0.99" is 0.99 % and "0.49"
// is 49 %. START refuses such a stop-loss, as it refuses one below 0; once armed, the engine keeps
// the last one that stood and, once the field stood, one line says so.
TEST(FormStopLoss, OneThatPricesNoStopIsRefusedAtStartAndHeldWhileArmed) {
    struct Case {
        const char* text;
        bool refused;
    } cases[] = {
        {"100", true},   {"1e5", true},   {"-5", true},   {"-0.1", true},  {" 100.0 ", true},
        {"0.99", false}, {"99.9", false}, {"0.5", false}, {"0.49", false}, {"0", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        FormValues f;
        f.sl_pct = c.text;
        f.tp_pct = "8%";
        std::vector<std::string> refused;
        for (const auto& r : start_refusals(f)) refused.push_back(refused_as(r));
        std::vector<std::string> want = {"Take Profit % '8%' is no number"};
        if (c.refused) want.push_back("Stop Loss % '" + std::string(c.text) + "' prices no stop");
        EXPECT_EQ(refused, want);

        EngineForm form;
        const EngineForm::Time t0 = std::chrono::steady_clock::now();
        form.write(&FormValues::sl_pct, "0.8", t0);
        form.set_armed(true);
        const auto typed = t0 + std::chrono::seconds(3);
        EXPECT_EQ(form.write(&FormValues::sl_pct, c.text, typed), std::nullopt);
        const bool held = c.refused || read_real_field(c.text) == 0;
        EXPECT_EQ(collect_settings(form.engine()).sl_pct, held ? 0.8 : read_real_field(c.text));
        EXPECT_EQ(form.held_stop_loss_due(typed + EngineForm::SETTLE_TIME - std::chrono::milliseconds(1)),
                  std::nullopt);
        const auto due = form.held_stop_loss_due(typed + EngineForm::SETTLE_TIME);
        EXPECT_EQ(due.has_value(), held);
        if (due) {
            EXPECT_EQ(due->no_stop_price, c.refused);
        }
    }
}

// Tk writes "100" as "1", "10", "100": the first two are taken, "100" never is.
TEST(FormStopLoss, TypedThroughToOneThatPricesNoStopKeepsTheLastThatStood) {
    struct Step {
        int at_ms;
        const char* what;  // "arm", "disarm", "tick" or a Stop Loss % text
        const char* said;  // the notice of a tick: the field named and the value kept
        double sl;         // what the engine then reads
    } steps[] = {
        {0, "0.8", "", 0.8},
        {0, "arm", "", 0.8},
        {3000, "1", "", 1},
        {3010, "10", "", 10},
        {3020, "100", "", 0.8},  // 0.8 stood, "1" and "10" did not
        {5019, "tick", "", 0.8},
        {5020, "tick", "Stop Loss % '100' -> 0.8", 0.8},
        {5500, "tick", "", 0.8},  // once
        {5600, "10", "", 10},
        {7600, "1000", "", 10},  // "10" stood
        {9600, "tick", "Stop Loss % '1000' -> 10.0", 10},
        // Armed with no stop-loss: "100" does not give it one, and that is said too.
        {9700, "disarm", "", 1000},
        {9700, "0", "", 0},
        {9700, "arm", "", 0},
        {9800, "100", "", 0},
        {11800, "tick", "Stop Loss % '100' -> 0.0", 0},
    };
    EngineForm form;
    const EngineForm::Time t0 = std::chrono::steady_clock::now();
    for (const auto& step : steps) {
        const std::string what = step.what;
        SCOPED_TRACE(std::to_string(step.at_ms) + " ms: " + what);
        const auto at = t0 + std::chrono::milliseconds(step.at_ms);
        std::string said;
        if (what == "arm" || what == "disarm") {
            form.set_armed(what == "arm");
        } else if (what == "tick") {
            if (const auto h = form.held_stop_loss_due(at)) {
                EXPECT_TRUE(h->no_stop_price);
                said = h->named() + " -> " + real_text(h->kept);
            }
        } else {
            EXPECT_EQ(form.write(&FormValues::sl_pct, what, at), std::nullopt);
        }
        EXPECT_EQ(said, step.said);
        EXPECT_EQ(collect_settings(form.engine()).sl_pct, step.sl);
    }
}

// "1e-400", or a 1 after 400 zeros, reads as 0: the stop-loss would arm as none. A text is a zero
// only when its digits are all zeros; any other that reads as 0 does not read, in every real
// field: START refuses it, and once armed the engine keeps what it had and says so at once.
// It is a number all the same: the refusal says it is too small to read, not that it is none.
TEST(FormNumbers, ATextThatIsNoZeroButReadsAsZeroDoesNotRead) {
    const std::string zeros(400, '0');
    struct Case {
        std::string text;
        bool reads;  // as 0
        Refusal why = Refusal::too_small;  // when it does not
    } cases[] = {
        {"1e-400", false}, {" 1e-400 ", false}, {"-1e-400", false}, {"0." + zeros + "1", false},
        {"0.1e-999", false}, {"00.0" + zeros + "5E-1", false},
        {"0", true},       {"0.0", true},       {"", true},         {"-0", true},
        {"0e-400", true},  {"000.000e5", true}, {"0." + zeros, true},
        {"0%", false, Refusal::not_a_number},  // a percent sign never reads, as in "8%"
        {"1e-400%", false, Refusal::not_a_number},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.text.substr(0, 12) + "' of " + std::to_string(c.text.size()));
        EXPECT_EQ(real_field_value(c.text), c.reads ? std::optional<double>(0.0) : std::nullopt);

        FormValues f;
        f.sl_pct = f.tp_pct = f.leverage = c.text;
        std::vector<std::string> refused;
        for (const auto& r : start_refusals(f)) refused.push_back(refused_as(r));
        std::vector<std::string> want;
        if (!c.reads)
            for (const char* field : {"Stop Loss %", "Take Profit %", "Safety %"})
                want.push_back(refused_as({std::string(field) + " '" + c.text + "'", c.why}));
        EXPECT_EQ(refused, want);
        for (const auto& u : unreadable_numbers(f)) EXPECT_EQ(u.why, c.why) << u.caption;

        EngineForm form;
        const EngineForm::Time t0 = std::chrono::steady_clock::now();
        form.write(&FormValues::sl_pct, "0.8", t0);
        form.write(&FormValues::tp_pct, "1.5", t0);
        form.set_armed(true);
        const auto typed = t0 + std::chrono::seconds(3);
        const auto slip = form.write(&FormValues::sl_pct, c.text, typed);
        EXPECT_EQ(slip.has_value(), !c.reads);
        if (slip) {
            EXPECT_EQ(slip->named(), "Stop Loss % '" + c.text + "'");
            EXPECT_EQ(slip->collected, 0.8);
            EXPECT_EQ(slip->why, c.why);
        }
        EXPECT_EQ(form.write(&FormValues::tp_pct, c.text, typed).has_value(), !c.reads);
        const Settings engine = collect_settings(form.engine());
        EXPECT_EQ(engine.sl_pct, 0.8);
        EXPECT_EQ(engine.tp_pct, c.reads ? 0.0 : 1.5);  // a take-profit of 0 is no take-profit, taken at once
        // Said once: a 0 once it stood, as a cleared field; any other at the write.
        const auto due = form.held_stop_loss_due(typed + EngineForm::SETTLE_TIME);
        EXPECT_EQ(due.has_value(), c.reads);
    }
}

TEST(FormNumbers, PortAcceptsSignAndDigitsOnly) {
    struct Case {
        const char* text;
        long long want;
    } cases[] = {
        {"465", 465}, {" 587 ", 587}, {"587.0", 0}, {"5 87", 0}, {"", 0}, {"+25", 25},
        {"-1", -1},   {"-", 0},       {"abc", 0},   {"99999999999999999999", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_int_field(c.text), c.want);
    }
}

TEST(FormCollect, TrimsTextsUpperCasesPairAndFillsEmptyChoices) {
    FormValues f;
    f.api_key = "  key ";
    f.api_secret = "\tsecret\n";
    f.symbol = " ethusdc ";
    f.sl_pct = " 1.5 ";
    f.tp_pct = "1,5";
    f.leverage = "";
    f.margin_mode = " Cross";  // kept as typed
    f.email_provider = "";
    f.smtp_host = " smtp.example ";
    f.smtp_port = "465.0";
    f.smtp_user = " u@x ";
    f.smtp_pass = "  ";
    f.mail_to = " to@x ";
    f.auto_borrow = false;
    f.email_enabled = true;

    const Settings s = collect_settings(f);
    EXPECT_EQ(s.api_key, "key");
    EXPECT_EQ(s.api_secret, "secret");
    EXPECT_EQ(s.symbol, "ETHUSDC");
    EXPECT_EQ(s.sl_pct, 1.5);
    EXPECT_EQ(s.tp_pct, 0.0);
    EXPECT_EQ(s.leverage, 0.0);
    EXPECT_EQ(s.margin_mode, " Cross");
    EXPECT_EQ(s.email_provider, "custom");
    EXPECT_EQ(s.smtp_host, "smtp.example");
    EXPECT_EQ(s.smtp_port, 0);
    EXPECT_EQ(s.smtp_user, "u@x");
    EXPECT_EQ(s.smtp_pass, "");
    EXPECT_EQ(s.mail_to, "to@x");
    EXPECT_FALSE(s.auto_borrow);
    EXPECT_TRUE(s.auto_repay);
    EXPECT_TRUE(s.email_enabled);

    f.symbol = "   ";
    f.margin_mode = "";
    EXPECT_EQ(collect_settings(f).symbol, "BTCUSDC");
    EXPECT_EQ(collect_settings(f).margin_mode, "isolated");
}

TEST(FormLoad, EmptyRecordShowsDefaultsAndCollectsThem) {
    const FormValues f = form_from_stored(Json::object());
    EXPECT_EQ(f.symbol, "BTCUSDC");
    EXPECT_EQ(f.sl_pct, "0.8");
    EXPECT_EQ(f.tp_pct, "0");
    EXPECT_EQ(f.leverage, "9");
    EXPECT_EQ(f.margin_mode, "isolated");
    EXPECT_EQ(f.email_provider, "gmail");
    EXPECT_EQ(f.smtp_port, "");
    EXPECT_TRUE(f.auto_borrow && f.auto_repay && f.smtp_secure);
    EXPECT_FALSE(f.email_enabled);
    EXPECT_EQ(f.api_key, "");

    const Settings s = collect_settings(f);
    EXPECT_EQ(s, Settings{});  // the record's own defaults: 0.8, 0.0, 9.0, port 0
}

TEST(FormLoad, PresentMembersKeepTheirOwnValues) {
    const Json stored = Json::parse(R"({
        "symbol": "", "sl_pct": 9.0, "tp_pct": 1e-05, "leverage": 9, "smtp_port": 0,
        "margin_mode": "Cross", "email_provider": "", "auto_repay": 0, "auto_borrow": "false",
        "smtp_secure": [], "email_enabled": 1, "mail_to": "a@b", "api_key": 5
    })");
    const FormValues f = form_from_stored(stored);
    EXPECT_EQ(f.symbol, "");          // present but empty: not the default
    EXPECT_EQ(f.sl_pct, "9.0");       // a real keeps ".0"
    EXPECT_EQ(f.tp_pct, "1e-05");
    EXPECT_EQ(f.leverage, "9");       // an integer stays an integer
    EXPECT_EQ(f.smtp_port, "0");
    EXPECT_EQ(f.margin_mode, "Cross");
    EXPECT_EQ(f.email_provider, "");
    EXPECT_FALSE(f.auto_repay);
    EXPECT_TRUE(f.auto_borrow);       // a non-empty text counts as true
    EXPECT_FALSE(f.smtp_secure);
    EXPECT_TRUE(f.email_enabled);
    EXPECT_EQ(f.mail_to, "a@b");
    EXPECT_EQ(f.api_key, "5");

    const Settings s = collect_settings(f);
    EXPECT_EQ(s.symbol, "BTCUSDC");
    EXPECT_EQ(s.email_provider, "custom");
    EXPECT_EQ(s.margin_mode, "Cross");
}

TEST(FormLoad, RecordThatIsNoObjectFails) {
    for (const char* text : {"[]", "1", "\"x\"", "true", "null"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(form_from_stored(Json::parse(text)), std::runtime_error);
    }
}

}  // namespace
}  // namespace velmora
