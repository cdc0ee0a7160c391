// SAVE and START in the real window when the form or the settings folder is not as it should
// be: what the user is shown, what is logged, what is stored and whether trading arms.
#include "tests/app/app_window_fixture.h"

#include "settings/settings.h"

#include <gtest/gtest.h>
#include <tcl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_file;

constexpr const char* ARMED_LINE = "🟢 START: ARMED.";
constexpr const char* ENGINE_ARMED_LINE = "🛡️ Armato: ignoro segnali precedenti, attendo il prossimo.";
constexpr const char* SAVED_LINE = "✅ Settings saved (local).";
const std::string SAVE_FAIL = "❌ Settings save FAIL: ";

using Boxes = std::vector<std::pair<std::string, std::string>>;  // title, text

class SettingsActions : public AppWindow {
protected:
    void press(const char* button) { tcl({App::widget(button), "invoke"}); }

    // The message boxes shown so far, as title and text, oldest first; forgets them.
    Boxes take_boxes() {
        Boxes out;
        const int n = std::stoi(tcl({"llength", interp->call({"set", "::test_boxes"})}));
        for (int i = 0; i < n; ++i) {
            const tk::Obj box = interp->call({"lindex", interp->call({"set", "::test_boxes"}), i});
            out.emplace_back(tcl({"lindex", box, 0}), tcl({"lindex", box, 1}));
        }
        interp->set_var("::test_boxes", "");
        return out;
    }

    // The log file's messages without their time stamps.
    std::vector<std::string> logged() {
        std::vector<std::string> lines;
        const std::string text = read_file(log_path());
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(text.substr(at + 20, nl - at - 20));  // after "YYYY-MM-DD HH:MM:SS "
        return lines;
    }
    bool logged_has(const std::string& line) {
        const auto lines = logged();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    size_t logged_count_prefix(const std::string& prefix) {
        size_t n = 0;
        for (const auto& l : logged()) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    size_t logged_count(const std::string& line) {
        const auto lines = logged();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
    size_t view_count(const std::string& line) {
        std::istringstream view(log_view());
        size_t n = 0;
        for (std::string l; std::getline(view, l);) n += l == line;
        return n;
    }

    // Types over the whole Stop Loss % entry key by key, as Tk's entry writes it.
    void type_stop_loss(const std::string& keys) {
        const std::string entry = App::widget("card_trade") + ".g.entry3";
        tcl({entry, "selection", "range", 0, "end"});
        if (keys.empty()) tcl({entry, "delete", "sel.first", "sel.last"});
        for (char k : keys) tcl({"::tk::EntryInsert", entry, std::string(1, k)});
        EXPECT_EQ(interp->get_var("sl_pct_var"), keys);
    }
    // The window with trading armed at this Stop Loss %.
    void armed_at(const char* stop_loss) {
        start();
        set_var("sl_pct", stop_loss);
        press("btn_start");
        EXPECT_EQ(badge_text("badge_arm"), "STATUS: ARMED");
    }
    // A line said once a field stood: a few more refreshes while it stands add nothing.
    void expect_said_once(const std::string& line) {
        pump_until([] { return false; }, std::chrono::milliseconds(500));
        EXPECT_EQ(logged_count(line), 1u);
        EXPECT_EQ(view_count(line), 1u);
    }
    // The stop-loss the engine reads, from a thread of its own as the engine does.
    double engine_sl() {
        Settings seen;
        std::thread([&] { seen = app->_get_runtime_settings(); }).join();
        return seen.sl_pct;
    }
};

const std::string NUMBER_HINT = "\nScrivi i numeri con il punto (es. 0.8) o lascia il campo vuoto.";
const std::string SMALL_HINT = "\nScrivi un numero più grande di 0 (es. 0.8), oppure 0 o il campo vuoto per nessuno.";
const std::string STOP_HINT =
    "\nStop Loss % va da 0 (nessuno stop-loss) a meno del 100 %; sotto 0.5 è una frazione (0.3 = 30 %).";

// A stop-loss that gives no stop price ("100" is a long's stop at 0) is refused with the
// numbers that do not read: one START says all of them.
TEST_F(SettingsActions, StartRefusesNumbersThatDoNotReadOrPriceNoStopWithABoxAndALogLine) {
    start();
    struct Case {
        std::vector<std::pair<const char*, const char*>> typed;  // form variable, text
        std::string box_lines;
        std::string log_line;
        std::string hints = NUMBER_HINT;
    } cases[] = {
        {{{"sl_pct", "0,8"}}, "Stop Loss % '0,8' non è un numero.\n",
         "⛔ START non armato — non è un numero: Stop Loss % '0,8'."},
        {{{"tp_pct", "8%"}}, "Take Profit % '8%' non è un numero.\n",
         "⛔ START non armato — non è un numero: Take Profit % '8%'."},
        {{{"leverage", "1e999"}}, "Safety % '1e999' non è un numero.\n",
         "⛔ START non armato — non è un numero: Safety % '1e999'."},
        // A number, but no zero though it reads as 0: asking for a number written with a point
        // would not help.
        {{{"sl_pct", "1e-400"}}, "Stop Loss % '1e-400' è troppo piccolo per essere letto.\n",
         "⛔ START non armato — è troppo piccolo per essere letto: Stop Loss % '1e-400'.", SMALL_HINT},
        {{{"sl_pct", " abc "}}, "Stop Loss % ' abc ' non è un numero.\n",
         "⛔ START non armato — non è un numero: Stop Loss % ' abc '."},
        {{{"sl_pct", "inf"}, {"leverage", "nan"}},
         "Stop Loss % 'inf' non è un numero.\nSafety % 'nan' non è un numero.\n",
         "⛔ START non armato — non è un numero: Stop Loss % 'inf', Safety % 'nan'."},
        {{{"sl_pct", "100"}}, "Stop Loss % '100' non dà un prezzo di stop.\n",
         "⛔ START non armato — non dà un prezzo di stop: Stop Loss % '100'.", STOP_HINT},
        {{{"sl_pct", "-5"}, {"tp_pct", "8%"}, {"leverage", "x"}},
         "Take Profit % '8%' non è un numero.\nSafety % 'x' non è un numero.\nStop Loss % '-5' non dà un prezzo di "
         "stop.\n",
         "⛔ START non armato — non è un numero: Take Profit % '8%', Safety % 'x'; non dà un prezzo di stop: Stop "
         "Loss % '-5'.",
         NUMBER_HINT + STOP_HINT},
        {{{"sl_pct", "-5"}, {"tp_pct", "1e-400"}, {"leverage", "x"}},
         "Safety % 'x' non è un numero.\nTake Profit % '1e-400' è troppo piccolo per essere letto.\nStop Loss % '-5' "
         "non dà un prezzo di stop.\n",
         "⛔ START non armato — non è un numero: Safety % 'x'; è troppo piccolo per essere letto: Take Profit % "
         "'1e-400'; non dà un prezzo di stop: Stop Loss % '-5'.",
         NUMBER_HINT + SMALL_HINT + STOP_HINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log_line);
        set_var("sl_pct", "0.8");
        set_var("tp_pct", "0");
        set_var("leverage", "9");
        for (const auto& [var, text] : c.typed) set_var(var, text);
        press("btn_start");
        EXPECT_EQ(take_boxes(), (Boxes{{"START", "Trading NON armato.\n\n" + c.box_lines + c.hints}}));
        EXPECT_TRUE(logged_has(c.log_line));
        EXPECT_TRUE(pump_until([&] { return log_view_has(c.log_line); }));
        EXPECT_EQ(badge_text("badge_arm"), "STATUS: STOP");
        EXPECT_FALSE(fs::exists(settings_dir() / "settings.json"));
    }
    for (const auto& line : {ARMED_LINE, ENGINE_ARMED_LINE, SAVED_LINE}) EXPECT_FALSE(logged_has(line)) << line;

    // Empty and padded numbers read: START then saves and arms.
    set_var("sl_pct", " 0.8 ");
    set_var("tp_pct", "");
    set_var("leverage", "  ");
    press("btn_start");
    EXPECT_TRUE(take_boxes().empty());
    EXPECT_EQ(badge_text("badge_arm"), "STATUS: ARMED");
    const Json saved = Json::parse(read_file(settings_dir() / "settings.json"));
    EXPECT_EQ(saved["sl_pct"], 0.8);
    EXPECT_EQ(saved["tp_pct"], 0.0);
    EXPECT_EQ(saved["leverage"], 0.0);
    EXPECT_TRUE(pump_until([&] { return logged_has(ARMED_LINE) && logged_has(ENGINE_ARMED_LINE); }));
}

// Armed at 0.8, the user retypes the stop-loss with a comma, key by key as Tk's entry writes
// it: the engine keeps 0.8 and one line says so; typed right, the engine takes the new value.
// Cleared and left, the field would trade with no stop-loss: the engine keeps 0.8 and, once the
// field stood, one line says how to trade without one.
TEST_F(SettingsActions, ArmedStopLossSurvivesATypedNumberThatDoesNotRead) {
    armed_at("0.8");
    const std::string slip = "⚠️ Stop Loss % '0,' non è un numero: il trading armato usa ancora 0.8.";

    type_stop_loss("0,8");
    EXPECT_EQ(engine_sl(), 0.8);
    EXPECT_TRUE(logged_has(slip));
    EXPECT_EQ(logged_count(slip), 1u);
    EXPECT_TRUE(pump_until([&] { return log_view_has(slip); }));

    const std::string held =
        "⚠️ Stop Loss % vuoto: il trading armato usa ancora 0.8. Per operare senza stop-loss: STOP, poi START "
        "con il nuovo valore.";
    type_stop_loss("");
    EXPECT_EQ(engine_sl(), 0.8);
    EXPECT_TRUE(pump_until([&] { return log_view_has(held); }));
    EXPECT_EQ(engine_sl(), 0.8);
    expect_said_once(held);

    type_stop_loss("1.2");
    EXPECT_EQ(engine_sl(), 1.2);

    // Disarmed, the field reads as the record reads it; START refuses it.
    type_stop_loss("0.8");
    press("btn_stop");
    type_stop_loss("0,8");
    EXPECT_EQ(engine_sl(), 0.0);
    EXPECT_EQ(logged_count(slip), 1u);
    EXPECT_EQ(logged_count(held), 1u);
    EXPECT_EQ(logged_count_prefix("⚠️ Stop Loss % "), 2u);
}

// Pasted whole over an armed 0.8: the engine keeps 0.8, and the one line says why the text was
// not taken, as START would have said it.
TEST_F(SettingsActions, ArmedStopLossSaysWhyAPastedTextDoesNotRead) {
    armed_at("0.8");
    struct Case {
        std::string pasted;
        std::string said;
    } cases[] = {
        {"0,8", "⚠️ Stop Loss % '0,8' non è un numero: il trading armato usa ancora 0.8."},
        {"1e-400", "⚠️ Stop Loss % '1e-400' è troppo piccolo per essere letto: il trading armato usa ancora 0.8."},
        {" -1E-999 ", "⚠️ Stop Loss % ' -1E-999 ' è troppo piccolo per essere letto: il trading armato usa ancora 0.8."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pasted);
        set_var("sl_pct", c.pasted);
        EXPECT_EQ(engine_sl(), 0.8);
        EXPECT_TRUE(pump_until([&] { return log_view_has(c.said); }));
        EXPECT_EQ(logged_count(c.said), 1u);
        set_var("sl_pct", "0.8");
    }
    EXPECT_EQ(logged_count_prefix("⚠️ Stop Loss % "), std::size(cases));
}

// Armed at 0.8, the user types "100", a long's stop at 0: the "1" and "10" on the way reach the
// engine, "100" never does. Once it stood, one line says what the engine keeps.
TEST_F(SettingsActions, ArmedStopLossKeepsTheLastThatStoodForOneThatPricesNoStop) {
    armed_at("0.8");
    const std::string held = "⚠️ Stop Loss % '100' non dà un prezzo di stop: il trading armato usa ancora 0.8.";
    type_stop_loss("100");
    EXPECT_EQ(engine_sl(), 0.8);
    EXPECT_TRUE(pump_until([&] { return log_view_has(held); }));
    EXPECT_EQ(engine_sl(), 0.8);
    expect_said_once(held);
    EXPECT_EQ(logged_count_prefix("⚠️ Stop Loss % "), 1u);
}

TEST_F(SettingsActions, SaveStoresNumbersThatDoNotReadAsZeroWithAWarningEach) {
    start();
    set_var("sl_pct", "0,8");
    set_var("tp_pct", "1.5");
    set_var("leverage", "1e999");
    press("btn_save");
    EXPECT_TRUE(take_boxes().empty());
    const Json saved = Json::parse(read_file(settings_dir() / "settings.json"));
    EXPECT_EQ(saved["sl_pct"], 0.0);
    EXPECT_EQ(saved["tp_pct"], 1.5);
    EXPECT_EQ(saved["leverage"], 0.0);  // not null: it loads back as a number
    // After the save's line; the feed's thread may log between them.
    const auto lines = logged();
    const auto saved_at = std::find(lines.begin(), lines.end(), SAVED_LINE);
    ASSERT_NE(saved_at, lines.end());
    std::vector<std::string> warnings;
    std::copy_if(saved_at, lines.end(), std::back_inserter(warnings),
                 [](const std::string& l) { return l.rfind("⚠️ ", 0) == 0 && l.find("numero") != std::string::npos; });
    EXPECT_EQ(warnings, (std::vector<std::string>{"⚠️ Stop Loss % '0,8' non è un numero: salvato come 0.0.",
                                                  "⚠️ Safety % '1e999' non è un numero: salvato come 0.0."}));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("numero") != std::string::npos; }),
              2);
    EXPECT_EQ(badge_text("badge_arm"), "STATUS: STOP");

    // A number too small to read is stored as 0 too, and said as what it is.
    set_var("sl_pct", "1e-400");
    set_var("leverage", "9");
    press("btn_save");
    EXPECT_EQ(Json::parse(read_file(settings_dir() / "settings.json"))["sl_pct"], 0.0);
    EXPECT_TRUE(logged_has("⚠️ Stop Loss % '1e-400' è troppo piccolo per essere letto: salvato come 0.0."));
    EXPECT_EQ(logged_count_prefix("⚠️ Stop Loss % '1e-400'"), 1u);
}

TEST_F(SettingsActions, FailedSaveShowsTheErrorAndStartDoesNotArm) {
    start();
    struct Case {
        const char* name;
        std::function<std::unique_ptr<testing::ReadOnlyFolder>(const fs::path& folder)> spoil;
    } cases[] = {
        {"folder in place of the settings file",
         [](const fs::path& f) {
             fs::create_directories(f / "settings.json" / "occupied");
             return nullptr;
         }},
        {"folder in place of the temporary file",
         [](const fs::path& f) {
             fs::create_directories(f / "settings.tmp");
             return nullptr;
         }},
        {"read-only settings folder",
         [](const fs::path& f) { return std::make_unique<testing::ReadOnlyFolder>(f); }},
    };
    size_t failures = 0;
    for (const auto& c : cases) {
        for (const char* button : {"btn_save", "btn_start"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + button);
            const auto read_only = c.spoil(settings_dir());
            if (read_only && !read_only->holds())
                GTEST_SKIP() << "this system cannot make a folder read-only for this process";
            press(button);
            ++failures;
            // The same error text in the box and in the log line.
            ASSERT_EQ(logged_count_prefix(SAVE_FAIL), failures);
            std::string reason;
            for (const auto& l : logged())
                if (l.rfind(SAVE_FAIL, 0) == 0) reason = l.substr(SAVE_FAIL.size());
            EXPECT_FALSE(reason.empty());
            EXPECT_EQ(take_boxes(), (Boxes{{"Settings", "Save error: " + reason}}));
            EXPECT_EQ(badge_text("badge_arm"), "STATUS: STOP");
            EXPECT_FALSE(fs::is_regular_file(settings_dir() / "settings.json"));
        }
        fs::remove_all(settings_dir() / "settings.json");
        fs::remove_all(settings_dir() / "settings.tmp");
    }
    // Every line of the actions is written before the button returns.
    for (const auto& line : {ARMED_LINE, ENGINE_ARMED_LINE, SAVED_LINE}) EXPECT_FALSE(logged_has(line)) << line;
}

TEST_F(SettingsActions, UnreadableFileIsKeptAtTheFirstStartAndSaidInTheLog) {
    fs::create_directories(settings_dir());
    const std::string torn = "{\n  \"api_key\": \"velmora-protected:v1:AAAA";
    std::ofstream(settings_dir() / "settings.json") << torn;
    start();
    EXPECT_EQ(interp->get_var("symbol_var"), "BTCUSDC");  // defaults, as for a missing file
    EXPECT_EQ(read_file(settings_dir() / "settings.json"), torn);  // loading never rewrites

    press("btn_start");
    EXPECT_EQ(badge_text("badge_arm"), "STATUS: ARMED");
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(settings_dir()))
        if (e.path().filename().string().rfind("settings.json.unreadable-", 0) == 0) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), torn);
    const std::string kept_line = "⚠️ Settings illeggibili: il vecchio file resta come " + kept[0].string();
    const auto lines = logged();
    const auto kept_at = std::find(lines.begin(), lines.end(), kept_line);
    ASSERT_NE(kept_at, lines.end());
    EXPECT_NE(std::find(kept_at, lines.end(), SAVED_LINE), lines.end());  // before the save's line
    EXPECT_TRUE(pump_until([&] { return log_view_has(kept_line); }));
}

}  // namespace
}  // namespace velmora
