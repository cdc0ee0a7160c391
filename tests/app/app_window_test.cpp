// The real window against local fakes, driven through its Tcl interpreter. Needs a display
// (the test run provides one through xvfb-run).
#include "app/app.h"
#include "app/theme.h"
#include "core/log.h"
#include "core/text.h"
#include "net/http_client.h"
#include "settings/settings.h"
#include "tests/app/app_window_fixture.h"
#include "tests/fakes/exchange/fake_exchange.h"
#include "tests/fakes/signal_site/signal_site.h"
#include "tests/fakes/smtp/fake_smtp_server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <tcl.h>
#include <tk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using velmora::testing::iso_utc_in;
using velmora::testing::read_file;
TEST_F(AppWindow, OpensWithDefaultsBadgesAndFirstRefresh) {
    start();
    EXPECT_EQ(tcl({"wm", "title", "."}), "Velmora Drivix");
    EXPECT_TRUE(pump_until([&] { return tcl({"wm", "geometry", "."}).substr(0, 9) == "1120x780+"; }))
        << tcl({"wm", "geometry", "."});
    EXPECT_EQ(tcl({"wm", "minsize", "."}), "1040 740");

    EXPECT_EQ(badge_text("badge_site"), "SERVER: OFFLINE");
    EXPECT_EQ(badge_color("badge_site"), THEME_WARNING);
    EXPECT_EQ(badge_text("badge_arm"), "STATUS: STOP");
    EXPECT_EQ(cget("badge_arm", "-highlightbackground"), THEME_DANGER);

    // The first refresh already set the state labels.
    const std::pair<const char*, std::pair<const char*, const char*>> labels[] = {
        {"lbl_decision", {"-", THEME_MUTED}},          {"lbl_action", {"-", THEME_TEXT}},
        {"lbl_position", {"UNKNOWN", THEME_MUTED}},    {"lbl_sltp", {"SL:OFF  TP:OFF", THEME_MUTED}},
        {"lbl_equity", {"0.00", THEME_TEXT}},
    };
    for (const auto& [name, look] : labels) {
        SCOPED_TRACE(name);
        EXPECT_EQ(cget(name, "-text"), look.first);
        EXPECT_EQ(cget(name, "-fg"), look.second);
    }

    // The form shows its defaults; secrets are masked.
    EXPECT_EQ(interp->get_var("symbol_var"), "BTCUSDC");
    EXPECT_EQ(interp->get_var("sl_pct_var"), "0.8");
    EXPECT_EQ(interp->get_var("tp_pct_var"), "0");
    EXPECT_EQ(interp->get_var("leverage_var"), "9");
    EXPECT_EQ(interp->get_var("margin_mode_var"), "isolated");
    EXPECT_EQ(interp->get_var("email_provider_var"), "gmail");
    EXPECT_EQ(interp->get_var("auto_repay_var"), "1");
    EXPECT_EQ(interp->get_var("email_enabled_var"), "0");
    const std::string g = App::widget("card_trade") + ".g";
    EXPECT_EQ(tcl({g + ".entry0", "cget", "-show"}), "•");
    EXPECT_EQ(tcl({g + ".entry1", "cget", "-show"}), "•");
    EXPECT_EQ(tcl({g + ".entry2", "cget", "-show"}), "");
    EXPECT_EQ(tcl({App::widget("card_email") + ".eg.entry6", "cget", "-show"}), "•");
    EXPECT_EQ(cget("btn_start", "-highlightbackground"), THEME_ACCENT);
    EXPECT_EQ(cget("btn_stop", "-highlightbackground"), THEME_DANGER);

    // The settings folder is made, the file only by SAVE or START.
    EXPECT_TRUE(fs::is_directory(settings_dir()));
    EXPECT_FALSE(fs::exists(settings_dir() / "settings.json"));

    // The feed's start line is in the file at once and in the view at the first pass.
    EXPECT_NE(read_file(log_path()).find("📡 SignalPoller ON — " + site.root()), std::string::npos);
    EXPECT_TRUE(pump_until([&] { return log_view_has("📡 SignalPoller ON — " + site.root()); }));
}

// A frame draws its ring in -highlightcolor while the focus is anywhere inside it, in
// -highlightbackground otherwise: a card's ring must not change when one of its fields is
// focused. (The X input focus itself is not taken here: tests share one display.)
TEST_F(AppWindow, ACardKeepsItsBorderColourWhileAFieldInsideHasTheFocus) {
    start();
    const std::pair<const char*, std::string> cases[] = {
        {"card_trade", App::widget("card_trade") + ".g.entry3"},
        {"card_email", App::widget("card_email") + ".eg.entry2"},
        {"card_logs", App::widget("txt_log")},
    };
    for (const auto& [card, field] : cases) {
        SCOPED_TRACE(card);
        EXPECT_EQ(cget(card, "-highlightcolor"), THEME_BORDER);
        EXPECT_EQ(cget(card, "-highlightbackground"), THEME_BORDER);
        // The field's own ring still shows where the focus is.
        EXPECT_EQ(tcl({field, "cget", "-highlightcolor"}), THEME_ACCENT);
    }
}

TEST_F(AppWindow, SiteBadgeFollowsTheFeed) {
    site.publish({200, R"({"signal":"hold","at":"2020-01-01T00:00:00Z"})"});
    start();
    EXPECT_TRUE(pump_until([&] { return badge_text("badge_site") == "SERVER: ONLINE"; }));
    EXPECT_EQ(badge_color("badge_site"), THEME_SUCCESS);
    EXPECT_EQ(cget("badge_site", "-highlightbackground"), THEME_SUCCESS);
    EXPECT_EQ(cget("badge_site", "-bg"), THEME_PANEL);

    site.publish({503, "down"});
    // Offline once the last good answer is more than the feed's 5 s old.
    EXPECT_TRUE(pump_until([&] { return badge_text("badge_site") == "SERVER: OFFLINE"; }, 9s));
    EXPECT_EQ(badge_color("badge_site"), THEME_WARNING);
}

// The engine is wired to the feed's view of the site: armed and with keys, it leaves the
// account alone while the site is offline and starts watching it once the site answers.
TEST_F(AppWindow, ArmedEngineWaitsForTheSiteBeforeTouchingTheAccount) {
    site.publish({503, "down"});
    start();
    set_var("api_key", testing::kFakeApiKey);
    set_var("api_secret", testing::kFakeApiSecret);
    tcl({App::widget("btn_start"), "invoke"});
    ASSERT_EQ(badge_text("badge_arm"), "STATUS: ARMED");

    // Two more polls of the feed span over a second: some six engine passes, the first of
    // which would have read the account had the engine taken the site for online.
    const size_t polls = site.request_count();
    ASSERT_TRUE(pump_until([&] { return site.request_count() >= polls + 2; }));
    for (const auto& r : exchange.requests()) EXPECT_EQ(r.path, "/api/v3/klines");  // the chart's only

    site.publish({200, "[]"});
    EXPECT_TRUE(pump_until([&] { return exchange.count("GET", "/sapi/v1/margin/isolated/account") > 0; }));
}

TEST_F(AppWindow, StartSavesAndArmsStopDisarms) {
    site.publish({200, "[]"});  // online, no signal: nothing else logs meanwhile
    start();
    set_var("symbol", " ethusdc ");
    set_var("sl_pct", " 1.5 ");
    set_var("smtp_port", "");
    tcl({App::widget("btn_start"), "invoke"});

    const Json saved = Json::parse(read_file(settings_dir() / "settings.json"));
    EXPECT_EQ(saved["symbol"], "ETHUSDC");
    EXPECT_EQ(saved["sl_pct"], 1.5);
    EXPECT_EQ(saved["smtp_port"], 0);
    EXPECT_EQ(badge_text("badge_arm"), "STATUS: ARMED");
    EXPECT_EQ(badge_color("badge_arm"), THEME_SUCCESS);

    // The save's line, then the engine's own arming line, then START's; other threads may
    // log in between.
    const std::string in_order[] = {"✅ Settings saved (local).",
                                    "🛡️ Armato: ignoro segnali precedenti, attendo il prossimo.", "🟢 START: ARMED."};
    ASSERT_TRUE(pump_until([&] {
        for (const auto& line : in_order)
            if (!log_view_has(line)) return false;
        return true;
    })) << log_view();
    const std::string view = "\n" + log_view();
    std::ptrdiff_t prev = -1;
    for (const auto& line : in_order) {
        const auto at = static_cast<std::ptrdiff_t>(view.find("\n" + line + "\n"));
        EXPECT_GT(at, prev) << line << " out of order in:" << view;
        prev = at;
    }

    tcl({App::widget("btn_stop"), "invoke"});
    EXPECT_EQ(badge_text("badge_arm"), "STATUS: STOP");
    EXPECT_EQ(badge_color("badge_arm"), THEME_DANGER);
    EXPECT_TRUE(pump_until([&] { return log_view_has("🔴 STOP."); }));
}

TEST_F(AppWindow, SignalsReachTheEngineAndTheStateLabelsFollowIt) {
    site.publish({200, R"({"signal":"hold","at":")" + iso_utc_in(3600) + R"(","pair":"BTCUSDC"})"});
    start();
    ASSERT_TRUE(pump_until([&] { return badge_text("badge_site") == "SERVER: ONLINE"; }));
    // Published before arming, the same object is not handed on again: publish a newer one.
    tcl({App::widget("btn_start"), "invoke"});
    site.publish({200, R"({"signal":"hold","at":")" + iso_utc_in(3700) + R"(","pair":"BTCUSDC"})"});
    ASSERT_TRUE(pump_until([&] { return cget("lbl_decision", "-text") == "HOLD"; }));
    EXPECT_EQ(cget("lbl_decision", "-fg"), THEME_WARNING);
    EXPECT_EQ(cget("lbl_action", "-text"), "NO ACTION");
}

// An idle refresh must not reconfigure widgets that show the same: each configure makes Tk lay
// the widget out again and the X server redraw it, eight times a second.
TEST_F(AppWindow, RefreshTouchesOnlyWhatChanged) {
    site.publish({200, "[]"});
    start();
    ASSERT_TRUE(pump_until([&] { return badge_text("badge_site") == "SERVER: ONLINE"; }));
    tcl({App::widget("btn_start"), "invoke"});
    ASSERT_TRUE(pump_until([&] { return cget("lbl_action", "-text") == "ARMED"; }));

    // Every pass reads the form's pair for the chart: that counts the passes.
    ASSERT_EQ(Tcl_Eval(interp->raw(), R"tcl(
        set ::passes 0
        trace add variable ::symbol_var read {apply {args {incr ::passes}}}
        set ::calls {}
        proc ::note_call {w cmd op} { if {[lindex $cmd 1] eq "configure"} { lappend ::calls $w } }
    )tcl"),
              TCL_OK);
    const char* watched[] = {"badge_site", "lbl_decision", "lbl_action", "lbl_position", "lbl_sltp", "lbl_equity"};
    for (const char* name : watched) {
        const std::string w = App::widget(name);
        tcl({"trace", "add", "execution", w, "enter", tk::Obj::list({"::note_call", name})});
    }
    tcl({"trace", "add", "execution", App::widget("badge_site") + ".label", "enter",
         tk::Obj::list({"::note_call", "badge_site.label"})});
    auto passes = [&] { return std::stoi(interp->get_var("::passes")); };

    ASSERT_TRUE(pump_until([&] { return passes() >= 4; }));
    EXPECT_EQ(interp->get_var("::calls"), "");

    site.publish({200, R"({"signal":"hold","at":")" + iso_utc_in(3600) + R"(","pair":"BTCUSDC"})"});
    ASSERT_TRUE(pump_until([&] { return cget("lbl_decision", "-text") == "HOLD"; }));
    const int seen = passes();
    ASSERT_TRUE(pump_until([&] { return passes() >= seen + 3; }));
    // The two labels that changed, once each; the rest untouched.
    EXPECT_EQ(interp->get_var("::calls"), "lbl_decision lbl_action");
    EXPECT_EQ(cget("lbl_decision", "-fg"), THEME_WARNING);
    EXPECT_EQ(cget("lbl_action", "-text"), "NO ACTION");
}

TEST_F(AppWindow, LogMessagesReachTheViewUnchangedAndTheFile) {
    start();
    const std::string msg = "🟢 emoji 📡 and ✅ — à la carte";
    std::thread([&] { app->_log(msg); }).join();
    for (int i = 0; i < 500; ++i) app->_log("line " + std::to_string(i));
    ASSERT_TRUE(pump_until([&] { return log_view_has("line 499"); }));
    const std::string view = "\n" + log_view();
    EXPECT_NE(view.find("\n" + msg + "\n"), std::string::npos) << view.substr(0, 300);
    EXPECT_LT(view.find("line 0\n"), view.find("line 499"));
    EXPECT_NE(read_file(log_path()).find(" " + msg + "\n"), std::string::npos);
    // Scrolled to the end.
    EXPECT_EQ(tcl({"lindex", tk::Obj::adopt(Tcl_NewStringObj(
                                  tcl({App::widget("txt_log"), "yview"}).c_str(), -1)), 1}),
              "1.0");
}

// Tk wraps a log line in time that grows with the square of its length: a reply field of a
// megabyte, shown whole, held the window (and its STOP button) for half a minute.
TEST_F(AppWindow, AMegabyteMessageReachesTheViewCutWithoutHoldingTheWindow) {
    const std::string at = iso_utc_in(3600);
    const std::string pair(1 << 20, 'X');
    site.publish({200, "[]"});
    start();
    ASSERT_TRUE(pump_until([&] { return badge_text("badge_site") == "SERVER: ONLINE"; }));
    tcl({App::widget("btn_start"), "invoke"});
    site.publish({200, R"({"signal":"hold","at":")" + at + R"(","pair":")" + pair + R"("})"});
    const std::string line = one_line("🟡 HOLD " + pair + " (" + at + ") — no action", LOG_LINE_MAX_BYTES);

    // The longest the window goes without serving its events, layout and redraw included.
    std::chrono::steady_clock::duration longest{};
    ASSERT_TRUE(pump_until([&] {
        const auto t0 = std::chrono::steady_clock::now();
        tcl({"update"});
        longest = std::max(longest, std::chrono::steady_clock::now() - t0);
        return log_view_has(line);
    })) << log_view().substr(0, 300);
    EXPECT_LT(longest, 500ms);
    EXPECT_NE(read_file(log_path()).find(" " + line + "\n"), std::string::npos);
}

TEST_F(AppWindow, EngineReadsTheFormsCurrentValuesFromItsThread) {
    start();
    set_var("sl_pct", "2.25");
    set_var("symbol", "solusdc");
    set_var("auto_borrow", 0);
    Settings seen;
    std::thread([&] { seen = app->_get_runtime_settings(); }).join();
    EXPECT_EQ(seen.sl_pct, 2.25);
    EXPECT_EQ(seen.symbol, "SOLUSDC");
    EXPECT_FALSE(seen.auto_borrow);
    EXPECT_EQ(seen, app->_collect_ui_settings());
    // Clicking a widget writes the same variables.
    tcl({App::widget("card_trade") + ".g.row6.cross", "invoke"});
    std::thread([&] { seen = app->_get_runtime_settings(); }).join();
    EXPECT_EQ(seen.margin_mode, "cross");
}

TEST_F(AppWindow, StoredSettingsFillTheForm) {
    fs::create_directories(settings_dir());
    std::ofstream(settings_dir() / "settings.json")
        << R"({"symbol":"","sl_pct":9.0,"auto_repay":0,"auto_borrow":"false","margin_mode":"Cross",)"
        << R"("email_provider":"","smtp_port":0})";
    start();
    EXPECT_EQ(interp->get_var("symbol_var"), "");
    EXPECT_EQ(interp->get_var("sl_pct_var"), "9.0");
    EXPECT_EQ(interp->get_var("auto_repay_var"), "0");
    EXPECT_EQ(interp->get_var("auto_borrow_var"), "1");
    EXPECT_EQ(interp->get_var("margin_mode_var"), "Cross");
    EXPECT_EQ(interp->get_var("smtp_port_var"), "0");
    const Settings s = app->_get_runtime_settings();
    EXPECT_EQ(s.symbol, "BTCUSDC");
    EXPECT_EQ(s.email_provider, "custom");
    EXPECT_EQ(s.margin_mode, "Cross");
}

TEST_F(AppWindow, StoredRecordThatIsNoObjectFailsTheConstruction) {
    fs::create_directories(settings_dir());
    std::ofstream(settings_dir() / "settings.json") << "[1, 2]";
    EXPECT_THROW(App(*interp, config, true), std::runtime_error);
    // Nothing of the half-built window is left to call back into it.
    EXPECT_EQ(tcl({"info", "commands", "velmora_start_trading"}), "");
}

TEST_F(AppWindow, TestEmailRefusesWithoutLoginPasswordOrRecipient) {
    start();
    set_var("smtp_user", "bot@velmora.test");
    set_var("smtp_pass", "   ");
    set_var("mail_to", "to@velmora.test");
    tcl({App::widget("btn_test_email"), "invoke"});
    EXPECT_EQ(boxes(), "{Email {Compila Email/Password/To prima del test.}}");
    pump_until([] { return false; }, 200ms);
    EXPECT_EQ(log_view().find("Test email"), std::string::npos);
}

TEST_F(AppWindow, TestEmailSendsWithTheFormsValuesAndReportsFailures) {
    const auto& pki = testing::test_pki();
    testing::FakeSmtpServer::Options opt;
    opt.mode = testing::FakeSmtpServer::Mode::implicit_tls;
    opt.cert = pki.server_cert;
    opt.key = pki.server_key;
    testing::FakeSmtpServer smtp(opt);
    config.ca_file = pki.ca_cert;
    start();
    set_var("email_provider", "custom");
    set_var("smtp_host", "127.0.0.1");
    set_var("smtp_port", std::to_string(smtp.port()));
    set_var("smtp_secure", 1);
    set_var("email_enabled", 0);  // the test mail does not care
    set_var("smtp_user", " bot@velmora.test ");
    set_var("smtp_pass", "s3cret-Pa55");
    set_var("mail_to", "desk@velmora.test");
    tcl({App::widget("btn_test_email"), "invoke"});
    ASSERT_EQ(smtp.messages().size(), 1u);
    EXPECT_EQ(smtp.messages()[0]["subject"], "Velmora Drivix — Test");
    EXPECT_EQ(boxes(), "");
    EXPECT_TRUE(pump_until([&] { return log_view_has("✅ Test email inviato."); }));

    set_var("smtp_pass", "wrong");
    tcl({App::widget("btn_test_email"), "invoke"});
    ASSERT_TRUE(pump_until([&] { return log_view().find("❌ Test email FAIL: ") != std::string::npos; }));
    const std::string view = log_view();
    const auto at = view.find("❌ Test email FAIL: ") + std::string("❌ Test email FAIL: ").size();
    const std::string reason = view.substr(at, view.find('\n', at) - at);
    EXPECT_FALSE(reason.empty());
    EXPECT_NE(boxes().find("Send error: " + reason), std::string::npos) << boxes();
    EXPECT_EQ(view.find("wrong"), std::string::npos);  // the password is never shown
}

// A day of 5-minute candles as the exchange sends them.
std::string day_of_klines() {
    const std::int64_t t0 = 1'700'000'000'000;
    std::ostringstream rows;
    rows << "[";
    for (int i = 0; i < 288; ++i)
        rows << (i ? "," : "") << "[" << t0 + i * 300'000LL << R"(,"1","2","0.5",")" << 100 + i % 7 << R"(.5","10"])";
    rows << "]";
    return rows.str();
}

TEST_F(AppWindow, ChartFetchesTheFormsPairAndDrawsIt) {
    exchange.reply("GET", "/api/v3/klines", 200, day_of_klines());
    start();
    const std::string canvas = App::widget("chart_canvas");
    ASSERT_TRUE(pump_until([&] { return !tcl({canvas, "find", "withtag", "price"}).empty(); }));
    const auto reqs = exchange.requests("GET", "/api/v3/klines");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].param("symbol"), "BTCUSDC");
    EXPECT_EQ(reqs[0].param("interval"), "5m");
    EXPECT_EQ(reqs[0].param("limit"), "288");

    // A new pair starts a fetch at once; a rejected pair shows NO DATA under it.
    exchange.reply("GET", "/api/v3/klines", 400, R"({"code":-1121,"msg":"Invalid symbol."})");
    set_var("symbol", "nopeusdc");
    ASSERT_TRUE(pump_until([&] { return !tcl({canvas, "find", "withtag", "nodata"}).empty(); }));
    EXPECT_EQ(exchange.requests("GET", "/api/v3/klines").back().param("symbol"), "NOPEUSDC");
    EXPECT_TRUE(tcl({canvas, "find", "withtag", "price"}).empty());
}

// The chart's rule, checked on what Tk drew with the display's own fonts, at the size the window
// opens with and at its minimum: texts whole on the canvas and clear of each other and of the
// plot area, which keeps at least half of the canvas height.
TEST_F(AppWindow, TheChartDrawsOnlyWhatFitsAtTheWindowsOpeningAndMinimumSize) {
    exchange.reply("GET", "/api/v3/klines", 200, day_of_klines());
    start();
    const std::string canvas = App::widget("chart_canvas");
    ASSERT_TRUE(pump_until([&] { return !tcl({canvas, "find", "withtag", "title"}).empty(); }));
    struct Box {
        double x0, y0, x1, y1;
    };
    auto box = [&](const std::string& id) {
        std::istringstream in(tcl({canvas, "bbox", id}));
        Box b{};
        in >> b.x0 >> b.y0 >> b.x1 >> b.y1;
        return b;
    };
    // Tk's boxes round outwards by a pixel.
    auto meet = [](const Box& a, const Box& b) {
        return a.x0 + 1 < b.x1 - 1 && b.x0 + 1 < a.x1 - 1 && a.y0 + 1 < b.y1 - 1 && b.y0 + 1 < a.y1 - 1;
    };
    for (const char* size : {"1120x780", "1040x740"}) {
        SCOPED_TRACE(size);
        tcl({"wm", "geometry", ".", size});
        // Painted for the canvas's new size.
        std::string w, h;
        ASSERT_TRUE(pump_until([&] {
            w = tcl({"winfo", "width", canvas});
            h = tcl({"winfo", "height", canvas});
            std::istringstream in(tcl({canvas, "coords", "figure"}));
            double x0 = -1, y0 = -1, x1 = -1, y1 = -1;
            in >> x0 >> y0 >> x1 >> y1;
            return tcl({"wm", "geometry", "."}).rfind(std::string(size) + "+", 0) == 0 && x1 == std::stod(w) &&
                   y1 == std::stod(h);
        }));
        const double width = std::stod(w), height = std::stod(h);
        SCOPED_TRACE("canvas " + w + "x" + h);

        std::istringstream ids(tcl({canvas, "find", "withtag", "face"}));
        std::string face_id;
        ids >> face_id;
        const bool has_plot = !face_id.empty();
        const Box plot = has_plot ? box(face_id) : Box{};
        if (has_plot) {
            EXPECT_GE(plot.y1 - plot.y0, height / 2 - 2);
        }
        std::vector<std::pair<std::string, Box>> texts;
        std::istringstream all(tcl({canvas, "find", "all"}));
        for (std::string id; all >> id;)
            if (tcl({canvas, "type", id}) == "text")
                texts.emplace_back(tcl({canvas, "itemcget", id, "-text"}) + " (" + tcl({canvas, "gettags", id}) + ")",
                                   box(id));
        ASSERT_FALSE(texts.empty());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const auto& [what, b] = texts[i];
            SCOPED_TRACE(what);
            EXPECT_GE(b.x0, -1);
            EXPECT_GE(b.y0, -1);
            EXPECT_LE(b.x1, width + 1);
            EXPECT_LE(b.y1, height + 1);
            if (has_plot && what.find("nodata") == std::string::npos) {
                EXPECT_FALSE(meet(b, plot));
            }
            for (std::size_t j = 0; j < i; ++j)
                EXPECT_FALSE(meet(b, texts[j].second)) << "runs into " << texts[j].first;
        }
        // Always at least the pair.
        EXPECT_FALSE(tcl({canvas, "find", "withtag", "title"}).empty());
        if (std::string(size) == "1120x780") {
            // Where the window opens, the day's line with its price and time labels.
            EXPECT_FALSE(tcl({canvas, "find", "withtag", "price"}).empty());
            EXPECT_GE(texts.size(), 4u);
        }
    }
}

TEST_F(AppWindow, WithoutPlottingTheCardShowsItsNoticeAndNothingIsFetched) {
    start(false);
    EXPECT_EQ(tcl({"winfo", "exists", App::widget("chart_canvas")}), "0");
    EXPECT_EQ(cget("chart_notice", "-fg"), THEME_WARNING);
    EXPECT_NE(cget("chart_notice", "-text").find("not installed"), std::string::npos);
    pump_until([] { return false; }, 500ms);
    EXPECT_EQ(exchange.count("GET", "/api/v3/klines"), 0u);
}

TEST_F(AppWindow, CloseStopsTheThreadsAndDestroysTheWindow) {
    start();
    // While the window is open the engine takes every signal off its queue; disarmed, it says so.
    const std::string ignored = "⏭️ Ignorato: STATO STOP.";
    auto times_ignored = [&] {
        const std::string logged = read_file(log_path());
        size_t n = 0;
        for (auto at = logged.find(ignored); at != std::string::npos; at = logged.find(ignored, at + 1)) ++n;
        return n;
    };
    app->_on_signal_from_site(Json::parse(R"({"signal":"hold","at":"2020-01-01T00:00:00Z"})"));
    ASSERT_TRUE(pump_until([&] { return times_ignored() == 1; }));

    ASSERT_EQ(Tcl_Eval(interp->raw(), "foreach id [after info] {after cancel $id}"), TCL_OK);
    tcl({"velmora_on_close"});
    EXPECT_EQ(Tk_GetNumMainWindows(), 0);
    const size_t before = site.request_count();
    app->_on_signal_from_site(Json::parse(R"({"signal":"hold","at":"2020-01-01T00:05:00Z"})"));
    // Several of the engine's 0.2 s passes.
    pump_until([] { return false; }, 1500ms);
    // The feed stopped: at most the request in flight at close went out.
    EXPECT_LE(site.request_count(), before + 1);
    // The engine stopped: the signal queued after close stays where it is.
    EXPECT_EQ(times_ignored(), 1u);
}

}  // namespace
}  // namespace velmora
