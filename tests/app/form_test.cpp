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
        {"1e-999", 0.0},   {"1.7976931348623157e308", 1.7976931348623157e308},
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
TEST(EngineForm, ArmedPercentagesKeepTheLastTextThatReadAndNameEachSlipOnce) {
    const std::pair<const char*, std::string FormValues::*> fields[] = {
        {"sl_pct", &FormValues::sl_pct},
        {"tp_pct", &FormValues::tp_pct},
        {"leverage", &FormValues::leverage},
        {"symbol", &FormValues::symbol},
    };
    struct Step {
        int at_ms;
        const char* what;  // "arm", "disarm" or a field
        const char* text;
        const char* slip;  // the field named and the value kept; "" for none
        double sl, tp, safety;  // what the engine then reads
    } steps[] = {
        {0, "sl_pct", "0.8", "", 0.8, 0, 0},
        {0, "tp_pct", "1.5", "", 0.8, 1.5, 0},
        {0, "leverage", "9", "", 0.8, 1.5, 9},
        {10, "sl_pct", "0,8", "", 0, 1.5, 9},  // disarmed: read as the record reads it
        {20, "sl_pct", "0.8", "", 0.8, 1.5, 9},
        {30, "arm", "", "", 0.8, 1.5, 9},
        // "0,8" typed over the selected 0.8, key by key: back to 0.8, not to the "0" on the way.
        {40, "sl_pct", "", "", 0, 1.5, 9},
        {40, "sl_pct", "0", "", 0, 1.5, 9},
        {300, "sl_pct", "0,", "Stop Loss % '0,' -> 0.8", 0.8, 1.5, 9},
        {600, "sl_pct", "0,8", "", 0.8, 1.5, 9},  // still no number: said once
        {700, "symbol", "ethusdc", "", 0.8, 1.5, 9},
        {800, "sl_pct", "1.2", "", 1.2, 1.5, 9},
        {5000, "sl_pct", "1.2x", "Stop Loss % '1.2x' -> 1.2", 1.2, 1.5, 9},  // 1.2 stood
        {5100, "tp_pct", "inf", "Take Profit % 'inf' -> 1.5", 1.2, 1.5, 9},
        {5200, "leverage", "9%", "Safety % '9%' -> 9.0", 1.2, 1.5, 9},
        {5300, "sl_pct", "  ", "", 0, 1.5, 9},  // empty still means none
        {9000, "sl_pct", "abc", "Stop Loss % 'abc' -> 0.0", 0, 1.5, 9},  // and may stand as such
        {9100, "disarm", "", "", 0, 0, 0},  // the form as it stands: nothing reads
        {9200, "tp_pct", "2", "", 0, 2, 0},
    };
    EngineForm form;
    const EngineForm::Time t0 = std::chrono::steady_clock::now();
    for (const auto& step : steps) {
        const std::string what = step.what;
        SCOPED_TRACE(std::to_string(step.at_ms) + " ms: " + what + " " + step.text);
        std::string slip;
        if (what == "arm" || what == "disarm") {
            form.set_armed(what == "arm");
        } else {
            const auto member =
                std::find_if(std::begin(fields), std::end(fields), [&](const auto& f) { return what == f.first; })
                    ->second;
            const auto at = t0 + std::chrono::milliseconds(step.at_ms);
            if (const auto u = form.write(member, step.text, at)) slip = u->named() + " -> " + real_text(u->collected);
            EXPECT_EQ(form.live().*member, step.text);  // the form itself shows what was typed
        }
        EXPECT_EQ(slip, step.slip);
        const Settings engine = collect_settings(form.engine());
        EXPECT_EQ(engine.sl_pct, step.sl);
        EXPECT_EQ(engine.tp_pct, step.tp);
        EXPECT_EQ(engine.leverage, step.safety);
    }
    EXPECT_EQ(collect_settings(form.engine()).symbol, "ETHUSDC");
    form.write(&FormValues::auto_borrow, false);
    EXPECT_FALSE(form.engine().auto_borrow);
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
