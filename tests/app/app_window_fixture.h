#pragma once
// The window tests' fixture: the real window on a fresh interpreter against local fakes, with
// HOME and the working folder in a temporary folder, and Tk's message boxes answered as they
// appear. Needs an X display (the test run provides one through xvfb-run).
#include "app/app.h"
#include "app/theme.h"
#include "net/http_client.h"
#include "tests/fakes/exchange/fake_exchange.h"
#include "tests/fakes/signal_site/signal_site.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <tcl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace velmora {

// Answers Tk's message boxes as they appear, noting each one's title and text.
inline constexpr const char* kBoxWatcher = R"tcl(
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

// Tests see the window through its interpreter, as the user sees it through the screen.
class AppWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::error_code ec;
        tk::find_executable(std::filesystem::read_symlink("/proc/self/exe", ec).c_str());
        std::string error;
        ASSERT_TRUE(net::global_init(error)) << error;
    }

    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        ASSERT_TRUE(display && *display) << "these tests need an X display: run them under xvfb-run";
        _old_cwd = std::filesystem::current_path();
        std::filesystem::create_directories(_tmp.path() / "home");
        std::filesystem::create_directories(_tmp.path() / "cwd");
        std::filesystem::current_path(_tmp.path() / "cwd");
        setenv("HOME", (_tmp.path() / "home").c_str(), 1);
        exchange.reply("GET", "/api/v3/klines", 200, "[]");
        config.exchange_url = exchange.root();
        config.site_url = site.root();
        interp = std::make_unique<tk::Interp>();
    }

    void TearDown() override {
        app.reset();
        interp.reset();
        std::filesystem::current_path(_old_cwd);
    }

    void start(bool have_plot = true) {
        app = std::make_unique<App>(*interp, config, have_plot);
        ASSERT_EQ(Tcl_Eval(interp->raw(), kBoxWatcher), TCL_OK);
    }

    std::filesystem::path settings_dir() const { return _tmp.path() / "home" / ".velmora_drivix"; }
    std::filesystem::path log_path() const { return _tmp.path() / "cwd" / LOG_FILE; }

    // Runs the event loop until `pred` holds or the deadline passes.
    bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
            }
            if (pred()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
        // Built by appending: gcc 12 takes "\n" + a temporary for an overlapping copy (-Wrestrict).
        std::string view = "\n";
        view += log_view();
        return view.find("\n" + line + "\n") != std::string::npos;
    }
    void set_var(const std::string& field, const tk::Obj& value) { interp->set_var(App::var_name(field), value); }
    std::string boxes() { return interp->get_var("::test_boxes"); }

    testing::TempDir _tmp;
    std::filesystem::path _old_cwd;
    testing::FakeSignalSite site;
    testing::FakeExchange exchange;
    AppConfig config;
    std::unique_ptr<tk::Interp> interp;
    std::unique_ptr<App> app;
};

}  // namespace velmora
