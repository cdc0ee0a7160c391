#pragma once
// App: the main window and the place where the subsystems are wired together. It owns the
// window's Tk state (on the interpreter it is given), the log and signal queues, the settings
// store, the signal feed and the trading engine, and runs the periodic refresh.
//
// Threads: construct, use and destroy on the UI thread. The feed's and the engine's threads
// call back into the state they share with the window (queues, log file, form snapshot),
// which lives in one block that outlives them: the program never destroys the App (it ends
// with std::quick_exit), and the destructor, for tests, stops and waits for both threads.
#include "app/app_config.h"
#include "app/form.h"
#include "app/tk/tcl.h"
#include "core/json_util.h"

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace velmora {

class SettingsStore;
struct Settings;

class App {
public:
    // Builds the window on `interp` (whose main window is the App's root), wires and starts
    // the subsystems and arms the refresh. Throws when an unguarded step fails.
    App(tk::Interp& interp, const AppConfig& config, bool have_plot);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The window manager's close request: stops the engine and the feed, destroys the window.
    void on_close();

    // Tk path of a named widget of the window ("badge_site", "btn_start", "txt_log",
    // "lbl_decision", "chart_canvas", ...); tests and the refresh reach widgets through it.
    static std::string widget(const std::string& name);
    // Tcl name of a form variable ("sl_pct_var", ...).
    static std::string var_name(const std::string& field);

    bool have_plot() const { return _have_plot; }

    // The routines of the window, public so tests can run them as the toolkit would.
    void _log(const std::string& msg);
    void _on_signal_from_site(Json payload);
    Settings _collect_ui_settings();
    // Collects and stores the form; false, with a log line and an error box, when the store
    // fails. Texts that do not read as numbers are stored as 0.0, with a warning line each.
    bool _save_settings();
    Settings _get_runtime_settings() const;
    void _start_trading();
    void _stop_trading();
    void _test_email();
    void _ui_tick();
    void _first_refresh();
    void _refresh_steps(bool draw_chart);

    // Internals shared by the App's source files and its Tcl callbacks.
    struct Shared;
    struct Chart;
    struct VarTrace;
    void _on_var_written(int field) noexcept;

private:

    // Widgets.
    void _build_ui();
    std::string _card(const std::string& path, const std::string& title);
    std::string _badge(const std::string& path, const std::string& text, const char* color);
    void _set_badge(const std::string& badge, const std::string& text, const char* color);
    std::string _btn(const std::string& path, const std::string& text, const std::string& cmd, bool accent = false,
                     bool danger = false);
    std::string _radio(const std::string& path, const std::string& text, const std::string& var,
                       const std::string& value);
    std::string _check(const std::string& path, const std::string& text, const std::string& var);
    std::string _labeled_entry(const std::string& parent, const std::string& label, const std::string& var, int row,
                               const char* show = nullptr);
    std::string _labeled_option(const std::string& parent, const std::string& label, const std::string& var,
                                std::initializer_list<const char*> values, int row);
    void _build_log_card();
    void _build_chart_canvas();
    void _set_label(const std::string& label, const std::string& text, const std::string& color);
    // Tk's modal error box; returns once the user dismissed it.
    void _error_box(const std::string& title, const std::string& text);
    // Sets only the options whose value differs from what this routine last set, so an
    // unchanged badge or label costs no layout and no redraw.
    void _configure_changed(const std::string& widget,
                            std::initializer_list<std::pair<const char*, std::string>> options);

    // Form.
    void _make_form_vars();
    void _load_into_ui(const Json& s);
    FormValues _read_form();

    // Refresh steps.
    void _drain_log();
    void _refresh_site_badge();
    void _refresh_state_labels();
    void _report_held_stop_loss();
    void _chart_schedule();
    void _chart_drain();
    void _chart_paint();
    void _arm_timer();
    void _teardown_tcl() noexcept;

    tk::Interp& _tk;
    const AppConfig _config;
    const bool _have_plot;

    std::unique_ptr<Shared> _shared;  // what the background threads touch
    std::shared_ptr<Chart> _chart;     // the chart state, shared with a running fetch
    std::unique_ptr<SettingsStore> _store;
    Json _settings;  // the record last loaded or saved
    bool _poll_connected = false;
    std::unordered_map<std::string, std::string> _options_set;  // "widget option" -> value

    std::unique_ptr<std::array<VarTrace, 17>> _traces;
    void* _timer = nullptr;  // Tcl_TimerToken of the next refresh
    std::string _icon_img;  // Tk image name; empty without an icon
    tk::Obj _previous_bgerror;  // the interpreter's background-error handler before ours
    bool _closed = false;
};

}  // namespace velmora
