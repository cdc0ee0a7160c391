// The real window against local fakes, driven through its Tcl interpreter. Needs a display
// (the test run provides one through xvfb-run).
#include "app/app.h"
#include "app/theme.h"
#include "net/http_client.h"
#include "settings/settings.h"
#include "tests/fakes/exchange/fake_exchange.h"
#include "tests/fakes/signal_site/signal_site.h"
#include "tests/fakes/smtp/fake_smtp_server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <tcl.h>
#include <tk.h>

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

// Answers Tk's message boxes as they appear, noting each one's title and text.
constexpr const char* kBoxWatcher = R"tcl(
set ::test_boxes {}
proc ::test_box_watch {} {
    if {[winfo exists .__tk__messagebox] && [winfo ismapped .__tk__messagebox]} {
        lappend ::test_boxes [list [wm title .__tk__messagebox] [.__tk__messagebox.msg cget -text]]
        .__tk__messagebox.ok invoke
    }
    after 20 ::test_box_watch
}
::test_box_watch
)tcl";

class AppWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::error_code ec;
        tk::find_executable(fs::read_symlink("/proc/self/exe", ec).c_str());
        std::string error;
        ASSERT_TRUE(net::global_init(error)) << error;
    }

    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        ASSERT_TRUE(display && *display) << "these tests need an X display: run them under xvfb-run";
        _old_cwd = fs::current_path();
        fs::create_directories(_tmp.path() / "home");
        fs::create_directories(_tmp.path() / "cwd");
        fs::current_path(_tmp.path() / "cwd");
        setenv("HOME", (_tmp.path() / "home").c_str(), 1);
        exchange.reply("GET", "/api/v3/klines", 200, "[]");
        config.exchange_url = exchange.root();
        config.site_url = site.root();
        interp = std::make_unique<tk::Interp>();
    }

    void TearDown() override {
        app.reset();
        interp.reset();
        fs::current_path(_old_cwd);
    }

    void start(bool have_plot = true) {
        app = std::make_unique<App>(*interp, config, have_plot);
        ASSERT_EQ(Tcl_Eval(interp->raw(), kBoxWatcher), TCL_OK);
    }

    fs::path settings_dir() const { return _tmp.path() / "home" / ".velmora_drivix"; }
    fs::path log_path() const { return _tmp.path() / "cwd" / LOG_FILE; }

    // Runs the event loop until `pred` holds or the deadline passes.
    bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
            }
            if (pred()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
    }

    std::string tcl(std::initializer_list<tk::Obj> words) { return interp->call_text(words); }
    std::string cget(const std::string& widget_name, const char* option) {
        return tcl({App::widget(widget_name), "cget", option});
    }
    std::string badge_text(const char* badge) { return tcl({App::widget(badge) + ".label", "cget", "-text"}); }
    std::string badge_color(const char* badge) { return tcl({App::widget(badge) + ".label", "cget", "-fg"}); }
    std::string log_view() { return tcl({App::widget("txt_log"), "get", "1.0", "end-1c"}); }
    bool log_view_has(const std::string& line) {
        return ("\n" + log_view()).find("\n" + line + "\n") != std::string::npos;
    }
    void set_var(const std::string& field, const tk::Obj& value) { interp->set_var(App::var_name(field), value); }
    std::string boxes() { return interp->get_var("::test_boxes"); }

    testing::TempDir _tmp;
    fs::path _old_cwd;
    testing::FakeSignalSite site;
    testing::FakeExchange exchange;
    AppConfig config;
    std::unique_ptr<tk::Interp> interp;
    std::unique_ptr<App> app;
};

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

    // The save's line, then the engine's own arming line, then START's.
    ASSERT_TRUE(pump_until([&] { return log_view_has("🟢 START: ARMED."); }));
    const std::string view = log_view();
    const auto saved_at = view.find("✅ Settings saved (local).\n");
    const auto armed_at = view.find("🟢 START: ARMED.");
    ASSERT_NE(saved_at, std::string::npos);
    const std::string between = view.substr(saved_at, armed_at - saved_at);
    EXPECT_EQ(std::count(between.begin(), between.end(), '\n'), 2) << "engine line expected between:\n" << view;

    tcl({App::widget("btn_stop"), "invoke"});
    EXPECT_EQ(badge_text("badge_arm"), "STATUS: STOP");
    EXPECT_EQ(badge_color("badge_arm"), THEME_DANGER);
    EXPECT_TRUE(pump_until([&] { return log_view_has("🔴 STOP."); }));
}

TEST_F(AppWindow, StartThatCannotSaveLeavesTradingDisarmed) {
    start();
    // A folder in the way of the store's temporary file makes every save fail.
    fs::create_directories(settings_dir() / "settings.tmp");
    EXPECT_THROW(tcl({App::widget("btn_start"), "invoke"}), tk::TclError);
    EXPECT_EQ(badge_text("badge_arm"), "STATUS: STOP");
    pump_until([] { return false; }, 300ms);
    const std::string logged = read_file(log_path());
    EXPECT_EQ(logged.find("START: ARMED"), std::string::npos);
    EXPECT_EQ(logged.find("Settings saved"), std::string::npos);
    EXPECT_FALSE(fs::exists(settings_dir() / "settings.json"));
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

TEST_F(AppWindow, ChartFetchesTheFormsPairAndDrawsIt) {
    const std::int64_t t0 = 1'700'000'000'000;
    std::string rows = "[";
    for (int i = 0; i < 288; ++i) {
        rows += i ? ",[" : "[";
        rows += std::to_string(t0 + i * 300'000LL) + ",\"1\",\"2\",\"0.5\",\"" + std::to_string(100 + i % 7) +
                ".5\",\"10\"]";
    }
    rows += "]";
    exchange.reply("GET", "/api/v3/klines", 200, rows);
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
    ASSERT_EQ(Tcl_Eval(interp->raw(), "foreach id [after info] {after cancel $id}"), TCL_OK);
    tcl({"velmora_on_close"});
    EXPECT_EQ(Tk_GetNumMainWindows(), 0);
    const size_t before = site.request_count();
    pump_until([] { return false; }, 1500ms);
    // The feed stopped: at most the request in flight at close went out.
    EXPECT_LE(site.request_count(), before + 1);
}

}  // namespace
}  // namespace velmora
