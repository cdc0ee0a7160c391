/*
 * Builds the main window and links the Tk interpreter to the background signal poller and trading
 * engine. Those threads only ever touch the Shared block: its log and signal queues, its log file,
 * and a form snapshot guarded by form_mutex. The window side keeps each Tcl variable of
 * FORM_FIELDS mirrored into that snapshot through variable traces, and drains the queues on a 120
 * ms one-shot timer that re-arms itself until on_close. Construction order matters: Shared first,
 * then store, poller and engine, then the widgets and form variables, and only then are the
 * threads started.
 */
#include "app/app.h"

#include "app/app_internal.h"
#include "app/state_view.h"
#include "core/log.h"
#include "core/text.h"
#include "notify/emailer.h"
#include "settings/settings_store.h"

#include <tcl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <vector>

namespace velmora {

// Each entry sets exactly one of the text or flag member pointers, and that pointer picks how its
// Tcl variable is read and written. An entry's index is also the VarTrace field number, so
// reordering entries changes which trace belongs to which field.
const FormField FORM_FIELDS[17] = {
    {"api_key", &FormValues::api_key, nullptr},
    {"api_secret", &FormValues::api_secret, nullptr},
    {"symbol", &FormValues::symbol, nullptr},
    {"sl_pct", &FormValues::sl_pct, nullptr},
    {"tp_pct", &FormValues::tp_pct, nullptr},
    {"leverage", &FormValues::leverage, nullptr},
    {"margin_mode", &FormValues::margin_mode, nullptr},
    {"auto_borrow", nullptr, &FormValues::auto_borrow},
    {"auto_repay", nullptr, &FormValues::auto_repay},
    {"email_enabled", nullptr, &FormValues::email_enabled},
    {"email_provider", &FormValues::email_provider, nullptr},
    {"smtp_host", &FormValues::smtp_host, nullptr},
    {"smtp_port", &FormValues::smtp_port, nullptr},
    {"smtp_secure", nullptr, &FormValues::smtp_secure},
    {"smtp_user", &FormValues::smtp_user, nullptr},
    {"smtp_pass", &FormValues::smtp_pass, nullptr},
    {"mail_to", &FormValues::mail_to, nullptr},
};

// ---- state shared with the background threads -------------------------------------------

// Messages carry outside text (error bodies, exception texts, reply fields): written as one
// line each, so none can forge a line of its own in the view or the file, and cut short, so
// none holds the window while Tk wraps it or fills the queue and the file.
void App::Shared::log(const std::string& msg) noexcept {
    // The outer try covers building the escaped line. The inner try means a failed queue push
    // still lets the line reach the log file.
    try {
        const std::string line = one_line(msg, LOG_LINE_MAX_BYTES);
        try {
            log_q.push(line);
        } catch (...) {
        }
        log_file.append(line);
    } catch (...) {
        // Out of memory for the escaped copy: the message is lost, the caller goes on.
    }
}

// Payloads that are not JSON objects are dropped here, so the engine's queue only ever holds
// objects.
void App::Shared::on_signal(Json payload) noexcept {
    try {
        if (payload.is_object()) sig_q.push(std::move(payload));
    } catch (...) {
    }
}

// The snapshot is copied under the lock and turned into Settings after the lock is released, so
// the UI thread's trace writes never wait on that conversion.
Settings App::Shared::runtime_settings() const {
    FormValues copy;
    {
        LockGuard lock(form_mutex);
        copy = form.engine();
    }
    return collect_settings(copy);
}

// The engine's connectivity callback can run before poller is assigned or after it is gone; a null
// poller counts as disconnected.
bool App::Shared::site_connected() const noexcept {
    try {
        return poller && poller->is_connected();
    } catch (...) {
        return false;
    }
}

// ---- construction and shutdown ------------------------------------------------------------

namespace {

// Declared ahead because _teardown_tcl must pass this exact function to Tcl_UntraceVar2 before its
// definition further down.
char* var_trace_proc(ClientData cd, Tcl_Interp* interp, const char* name1, const char*, int flags) noexcept;

template <class F>
void guarded(F&& step) noexcept {
    try {
        step();
    } catch (...) {
    }
}

// On error this returns an empty path, so the icon is then looked up as "assets/velmora_icon.png"
// relative to the working directory.
std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

// The callbacks given to the store, poller and engine capture the Shared pointer, not this. That
// keeps them valid if Shared is deliberately leaked on a failed start.
App::App(tk::Interp& interp, const AppConfig& config, bool have_plot)
    : _tk(interp), _config(config), _have_plot(have_plot) {
    _tk.call({"wm", "title", ".", APP_NAME});

    // The icon is a nicety: a missing or damaged file leaves the system's default.
    try {
        const auto icon = executable_dir() / "assets" / "velmora_icon.png";
        std::error_code ec;
        if (!icon.empty() && std::filesystem::exists(icon, ec)) {
            const std::string img = _tk.call_text({"image", "create", "photo", "-file", icon.string()});
            _icon_img = img;
            _tk.call({"wm", "iconphoto", ".", img});
        }
    } catch (...) {
    }

    _tk.call({".", "configure", "-bg", THEME_BG});
    _tk.call({"wm", "geometry", ".", "1120x780"});
    _tk.call({"wm", "minsize", ".", 1040, 740});

    // Shared must exist before the store, whose log callback writes into it.
    _shared = std::make_unique<Shared>();
    _chart = std::make_shared<Chart>();
    Shared* sh = _shared.get();
    _store = std::make_unique<SettingsStore>("velmora_drivix", [sh](const std::string& m) { sh->log(m); });
    _settings = _store->load();

    sh->poller = std::make_unique<SignalPoller>(
        _config.site_url, [sh](const std::string& m) { sh->log(m); }, [sh](Json p) { sh->on_signal(std::move(p)); },
        1.2, 5.0, _config.ca_file);
    sh->engine = std::make_unique<TraderEngine>([sh] { return sh->runtime_settings(); },
                                                [sh](const std::string& m) { sh->log(m); }, sh->sig_q,
                                                [sh] { return sh->site_connected(); }, _config.exchange_url,
                                                _config.ca_file);
    try {
        _build_ui();
        _load_into_ui(_settings);
        // Set before either start call. If a start throws, Shared is treated as possibly in use
        // and leaked rather than freed under a running thread.
        sh->threads_started = true;
        sh->poller->start();
        sh->engine->start();
        _first_refresh();
        _arm_timer();
    } catch (...) {
        // Widgets, commands and traces are removed before rethrowing, so no Tcl callback is left
        // pointing at an App that was never fully built.
        _teardown_tcl();
        // Threads already running keep using the shared block until the process ends.
        if (sh->threads_started) (void)_shared.release();
        throw;
    }
}

// Both threads are stopped before Shared is reset, so neither can reach freed queues. Teardown
// comes between those two steps.
App::~App() {
    if (_shared) {
        try {
            _shared->engine->stop();
            _shared->poller->stop();
        } catch (...) {
        }
    }
    _teardown_tcl();
    _shared.reset();
}

// Used by both the destructor and a failed constructor. It only removes what exists: the timer if
// armed, commands that Tcl_DeleteCommand ignores when absent, and traces only when _traces was
// made.
void App::_teardown_tcl() noexcept {
    Tcl_Interp* ip = _tk.raw();
    if (_timer) {
        Tcl_DeleteTimerHandler(static_cast<Tcl_TimerToken>(_timer));
        _timer = nullptr;
    }
    // Once the interpreter is being deleted, no Tcl call may be made; only the timer removal above
    // is still safe.
    if (Tcl_InterpDeleted(ip)) return;
    // First what names the window's commands (widgets with their bindings and button commands,
    // the close handler, the background-error handler), then the commands: an event that
    // arrives later, such as the message box of a failed start mapping the window, finds
    // nothing that calls into a command that is gone.
    try {
        // Only the children of "." are destroyed, not "." itself, so the interpreter's main window
        // survives for the caller.
        if (_tk.call_text({"winfo", "exists", "."}) == "1") {
            _tk.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", ""});
            const tk::Obj children = _tk.call({"winfo", "children", "."});
            int n = 0;
            Tcl_Obj** items = nullptr;
            if (Tcl_ListObjGetElements(nullptr, children.get(), &n, &items) == TCL_OK) {
                std::vector<tk::Obj> words{"destroy"};
                for (int i = 0; i < n; ++i) words.push_back(tk::Obj::adopt(items[i]));
                _tk.call(words);
            }
        }
    } catch (...) {
    }
    try {
        // The handler saved when ours was installed is put back; if none was saved, the current
        // one is left.
        if (!_previous_bgerror.str().empty()) _tk.call({"interp", "bgerror", "", _previous_bgerror});
    } catch (...) {
    }
    for (const char* cmd : {CMD_SAVE, CMD_START, CMD_STOP, CMD_TEST_EMAIL, CMD_CLOSE, CMD_CHART_RESIZE, CMD_BGERROR})
        Tcl_DeleteCommand(ip, cmd);
    if (_traces) {
        // Tcl removes a trace only when variable, flags, proc and client data all match how it was
        // set. The array is freed only after untracing, because the client data points into it.
        for (auto& t : *_traces)
            Tcl_UntraceVar2(ip, var_name(FORM_FIELDS[t.field].name).c_str(), nullptr,
                            TCL_GLOBAL_ONLY | TCL_TRACE_WRITES | TCL_TRACE_UNSETS, var_trace_proc, &t);
        _traces.reset();
    }
}

// _closed stops _arm_timer from re-arming. The pending timer is deleted here, so no tick runs
// against a destroyed window.
void App::on_close() {
    try {
        _shared->engine->stop();
        _shared->poller->stop();
    } catch (...) {
    }
    _closed = true;
    if (_timer) {
        Tcl_DeleteTimerHandler(static_cast<Tcl_TimerToken>(_timer));
        _timer = nullptr;
    }
    _tk.call({"destroy", "."});
}

// ---- names --------------------------------------------------------------------------------

std::string App::widget(const std::string& name) {
    // Built once on first call. at() throws std::out_of_range for an unknown name, which a guarded
    // refresh step swallows.
    static const std::map<std::string, std::string> paths = [] {
        const std::string trade = ".body.left.card_trade";
        const std::string email = ".body.right.card_email";
        const std::string logs = ".body.card_logs";
        const std::string state = logs + ".lg_root.lg_right.card_state";
        const std::string chart = logs + ".lg_root.lg_right.card_chart";
        return std::map<std::string, std::string>{
            {"badge_site", ".header.badge_site"},
            {"badge_arm", ".header.badge_arm"},
            {"card_trade", trade},
            {"card_email", email},
            {"card_logs", logs},
            {"btn_save", trade + ".btns.save"},
            {"btn_start", trade + ".btns.start"},
            {"btn_stop", trade + ".btns.stop"},
            {"btn_test_email", email + ".ebtns.test_email"},
            {"txt_log", logs + ".lg_root.lg_left.txt_log"},
            {"card_state", state},
            {"lbl_decision", state + ".lbl_decision"},
            {"lbl_action", state + ".lbl_action"},
            {"lbl_position", state + ".lbl_position"},
            {"lbl_sltp", state + ".lbl_sltp"},
            {"lbl_equity", state + ".lbl_equity"},
            {"card_chart", chart},
            {"chart_canvas", chart + ".canvas"},
            {"chart_notice", chart + ".notice"},
        };
    }();
    return paths.at(name);
}

// For example, "sl_pct" gives "sl_pct_var".
std::string App::var_name(const std::string& field) { return field + "_var"; }

// ---- log channel and signal hand-off ------------------------------------------------------

void App::_log(const std::string& msg) { _shared->log(msg); }

void App::_on_signal_from_site(Json payload) { _shared->on_signal(std::move(payload)); }

// ---- form binding -------------------------------------------------------------------------

namespace {

// Runs on the UI thread on every write or unset of a traced form variable. cd is the VarTrace set
// up in _make_form_vars.
char* var_trace_proc(ClientData cd, Tcl_Interp* interp, const char*, const char*, int flags) noexcept {
    auto* t = static_cast<App::VarTrace*>(cd);
    // During interpreter deletion the App may already be gone, so nothing is touched.
    if (flags & TCL_INTERP_DESTROYED) return nullptr;
    if (flags & TCL_TRACE_UNSETS) {
        // An unset drops the trace; put it back so later writes still reach the copy.
        if (flags & TCL_TRACE_DESTROYED)
            Tcl_TraceVar2(interp, App::var_name(FORM_FIELDS[t->field].name).c_str(), nullptr,
                          TCL_GLOBAL_ONLY | TCL_TRACE_WRITES | TCL_TRACE_UNSETS, var_trace_proc, cd);
        // An unset is not a value change and does not reach _on_var_written.
        return nullptr;
    }
    t->app->_on_var_written(t->field);
    return nullptr;
}

// What the armed engine trades by in place of a field it does not take as typed.
std::string armed_still_uses(double kept) { return "il trading armato usa ancora " + real_text(kept) + "."; }

// Why START refuses a number, and what the box then asks of the user; in Refusal's order.
struct RefusalText {
    const char* why;
    const char* hint;
};
// Entries are indexed by the Refusal enumerator, so their order must match the enum's order.
constexpr RefusalText REFUSAL_TEXTS[] = {
    {"non è un numero", "Scrivi i numeri con il punto (es. 0.8) o lascia il campo vuoto."},
    {"è troppo piccolo per essere letto",
     "Scrivi un numero più grande di 0 (es. 0.8), oppure 0 o il campo vuoto per nessuno."},
    {"non dà un prezzo di stop",
     "Stop Loss % va da 0 (nessuno stop-loss) a meno del 100 %; sotto 0.5 è una frazione (0.3 = 30 %)."},
};
// Fails the build if a Refusal value is added without a matching text.
static_assert(std::size(REFUSAL_TEXTS) == static_cast<size_t>(Refusal::no_stop_price) + 1, "one text per Refusal");
// Returns a reference into the array itself. _start_trading relies on that and compares addresses
// to group refusals by reason.
const RefusalText& refusal_text(Refusal why) { return REFUSAL_TEXTS[static_cast<size_t>(why)]; }

// A check button's value; anything that is no Tcl boolean counts as unticked.
bool tcl_truth(Tcl_Obj* v) {
    // Tcl booleans include 1/0, true/false, yes/no and on/off; for example "yes" counts as ticked
    // and "maybe" as unticked.
    int b = 0;
    if (Tcl_GetBooleanFromObj(nullptr, v, &b) != TCL_OK) return false;
    return b != 0;
}

}  // namespace

// The variables are set before any trace exists, so these first writes do not reach the snapshot;
// it is reset to a default EngineForm instead.
void App::_make_form_vars() {
    // Values before the stored settings are filled in.
    const FormValues initial;
    for (const FormField& f : FORM_FIELDS) {
        if (f.text)
            _tk.set_var(var_name(f.name), tk::Obj(initial.*(f.text)));
        else
            _tk.set_var(var_name(f.name), tk::Obj(initial.*(f.flag) ? 1 : 0));
    }
    {
        LockGuard lock(_shared->form_mutex);
        _shared->form = EngineForm();
    }
    // Heap-allocated once so every VarTrace keeps a fixed address while Tcl holds it as client
    // data.
    _traces = std::make_unique<std::array<VarTrace, 17>>();
    for (int i = 0; i < 17; ++i) {
        (*_traces)[static_cast<size_t>(i)] = VarTrace{this, i};
        Tcl_TraceVar2(_tk.raw(), var_name(FORM_FIELDS[i].name).c_str(), nullptr,
                      TCL_GLOBAL_ONLY | TCL_TRACE_WRITES | TCL_TRACE_UNSETS, var_trace_proc,
                      &(*_traces)[static_cast<size_t>(i)]);
    }
}

// Reads the variable's current value rather than using the trace arguments. A missing variable (an
// unset) is ignored.
void App::_on_var_written(int field) noexcept {
    try {
        const FormField& f = FORM_FIELDS[field];
        Tcl_Obj* v = Tcl_GetVar2Ex(_tk.raw(), var_name(f.name).c_str(), nullptr, TCL_GLOBAL_ONLY);
        if (!v) return;
        if (f.text) {
            std::string text = tk::to_utf8(v);
            std::optional<UnreadableNumber> slip;
            {
                LockGuard lock(_shared->form_mutex);
                // write returns a report only when the new text cannot be read as a number. The
                // warning is logged after the lock is released.
                slip = _shared->form.write(f.text, std::move(text), std::chrono::steady_clock::now());
            }
            if (slip)
                _log("⚠️ " + slip->named() + " " + refusal_text(slip->why).why + ": " +
                     armed_still_uses(slip->collected));
        } else {
            const bool b = tcl_truth(v);
            LockGuard lock(_shared->form_mutex);
            _shared->form.write(f.flag, b);
        }
    } catch (...) {
    }
}

// Asked at each refresh: a cleared stop-loss just stands, with no write to say it at.
void App::_report_held_stop_loss() {
    // The due check runs under the form lock. Logging happens outside it, and only when write-time
    // checking in held_stop_loss_due says a report is due.
    std::optional<HeldStopLoss> held;
    {
        LockGuard lock(_shared->form_mutex);
        held = _shared->form.held_stop_loss_due(std::chrono::steady_clock::now());
    }
    if (!held) return;
    if (held->no_stop_price)
        _log("⚠️ " + held->named() + " " + refusal_text(Refusal::no_stop_price).why + ": " +
             armed_still_uses(held->kept));
    else
        _log("⚠️ " + held->named() + ": " + armed_still_uses(held->kept) +
             " Per operare senza stop-loss: STOP, poi START con il nuovo valore.");
}

// TCL_LEAVE_ERR_MSG leaves Tcl's message in the interpreter result, which becomes the text of the
// thrown TclError.
FormValues App::_read_form() {
    FormValues out;
    for (const FormField& f : FORM_FIELDS) {
        Tcl_Obj* v = Tcl_GetVar2Ex(_tk.raw(), var_name(f.name).c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
        if (!v) throw tk::TclError(tk::to_utf8(Tcl_GetObjResult(_tk.raw())));
        if (f.text)
            out.*(f.text) = tk::to_utf8(v);
        else
            out.*(f.flag) = tcl_truth(v);
    }
    return out;
}

// Each set_var fires that variable's trace, so loading also updates the shared snapshot.
void App::_load_into_ui(const Json& s) {
    const FormValues f = form_from_stored(s);
    for (const FormField& field : FORM_FIELDS) {
        if (field.text)
            _tk.set_var(var_name(field.name), tk::Obj(f.*(field.text)));
        else
            _tk.set_var(var_name(field.name), tk::Obj(f.*(field.flag) ? 1 : 0));
    }
}

Settings App::_collect_ui_settings() { return collect_settings(_read_form()); }

// Only the store's exceptions are caught here. A TclError from _read_form propagates to the
// caller, and _settings changes only after a successful save.
bool App::_save_settings() {
    const FormValues form = _read_form();
    const Settings s = collect_settings(form);
    try {
        _store->save(s);
    } catch (const std::exception& e) {
        // The user pressed a button: a save that did not happen must not look as if it did.
        _log(std::string("❌ Settings save FAIL: ") + e.what());
        _error_box("Settings", std::string("Save error: ") + e.what());
        return false;
    }
    _settings = settings_to_json(s);
    _log("✅ Settings saved (local).");
    for (const auto& u : unreadable_numbers(form))
        _log("⚠️ " + u.named() + " " + refusal_text(u.why).why + ": salvato come " + real_text(u.collected) + ".");
    return true;
}

Settings App::_get_runtime_settings() const { return _shared->runtime_settings(); }

// ---- actions ------------------------------------------------------------------------------

void App::_start_trading() {
    // A stop-loss typed "0,8" or "100" would arm with no stop-loss at all: nothing is saved or
    // armed until every number reads and the stop-loss gives a stop price.
    if (const auto bad = start_refusals(_read_form()); !bad.empty()) {
        // Two bad fields A (not a number) and C (no stop price) give "non è un numero: A; non dà
        // un prezzo di stop: C". lines gets one line per field, and hints gets one hint per reason
        // that occurred.
        std::string said;  // per reason: non è un numero: A, B; non dà un prezzo di stop: C
        std::string lines;
        std::string hints;
        for (const RefusalText& reason : REFUSAL_TEXTS) {
            std::string listed;
            for (const auto& r : bad) {
                if (&refusal_text(r.why) != &reason) continue;
                listed += (listed.empty() ? "" : ", ") + r.named;
                lines += r.named + " " + reason.why + ".\n";
            }
            if (listed.empty()) continue;
            said += (said.empty() ? "" : "; ") + std::string(reason.why) + ": " + listed;
            hints += std::string("\n") + reason.hint;
        }
        _log("⛔ START non armato — " + said + ".");
        _error_box("START", "Trading NON armato.\n\n" + lines + hints);
        return;
    }
    // Trading is armed only after the form is stored, so a failed save leaves it disarmed.
    if (!_save_settings()) return;
    {
        LockGuard lock(_shared->form_mutex);
        _shared->form.set_armed(true);
    }
    _shared->engine->enable_trading(true);
    _set_badge(widget("badge_arm"), "STATUS: ARMED", THEME_SUCCESS);
    _log("🟢 START: ARMED.");
}

void App::_stop_trading() {
    // Arming goes in the opposite order: form first, then engine.
    _shared->engine->enable_trading(false);
    {
        LockGuard lock(_shared->form_mutex);
        _shared->form.set_armed(false);
    }
    _set_badge(widget("badge_arm"), "STATUS: STOP", THEME_DANGER);
    _log("🔴 STOP.");
}

// Blocks in Tk's modal loop, during which timer ticks and traces can still run.
void App::_error_box(const std::string& title, const std::string& text) {
    _tk.call({"tk_messageBox", "-icon", "error", "-type", "ok", "-title", title, "-message", text});
}

// Settings are read straight from the form, so the test uses the typed values even if they are
// unsaved.
void App::_test_email() {
    const Settings s = _collect_ui_settings();
    // The test is refused without user, password and recipient, and no connection is attempted.
    if (s.smtp_user.empty() || s.smtp_pass.empty() || s.mail_to.empty()) {
        _error_box("Email", "Compila Email/Password/To prima del test.");
        return;
    }
    try {
        EmailSender::from_settings(s).send("Velmora Drivix — Test", "Test OK. Se leggi questa email, SMTP funziona.",
                                           _config.ca_file);
        _log("✅ Test email inviato.");
    } catch (const std::exception& e) {
        _log(std::string("❌ Test email FAIL: ") + e.what());
        _error_box("Email", std::string("Send error: ") + e.what());
    }
}

// ---- periodic refresh ---------------------------------------------------------------------

void App::_arm_timer() {
    // The timer is one-shot and re-armed after each tick. The callback clears _timer first because
    // the token is already spent and must not be deleted in teardown.
    if (_closed) return;
    _timer = Tcl_CreateTimerHandler(
        120,
        [](ClientData cd) noexcept {
            auto* app = static_cast<App*>(cd);
            app->_timer = nullptr;
            app->_ui_tick();
        },
        this);
}

// Log draining is guarded separately, so a failure there does not skip the badge, label and chart
// steps.
void App::_ui_tick() {
    guarded([this] { _drain_log(); });
    _refresh_steps(true);
    _arm_timer();
}

// The first refresh neither moves log messages nor draws the chart.
void App::_first_refresh() { _refresh_steps(false); }

// Each step catches its own failure, so a failing step ends only itself.
void App::_refresh_steps(bool draw_chart) {
    // Each step is guarded on its own, so a failed step does not stop the ones after it.
    guarded([this] { _refresh_site_badge(); });
    guarded([this] { _refresh_state_labels(); });
    guarded([this] { _report_held_stop_loss(); });
    if (_have_plot)
        guarded([this, draw_chart] {
            _chart_schedule();
            if (draw_chart) _chart_drain();
        });
}

void App::_drain_log() {
    const std::string txt = widget("txt_log");
    bool moved = false;
    // Moves every queued message on each tick. Scrolling to the end happens once, and only if at
    // least one line was inserted.
    while (auto msg = _shared->log_q.try_pop()) {
        _tk.call({txt, "insert", "end", *msg + "\n"});
        moved = true;
    }
    if (moved) _tk.call({txt, "see", "end"});
}

void App::_refresh_site_badge() {
    // Also kept in _poll_connected for the rest of the window.
    _poll_connected = _shared->poller->is_connected();
    if (_poll_connected)
        _set_badge(widget("badge_site"), "SERVER: ONLINE", THEME_SUCCESS);
    else
        _set_badge(widget("badge_site"), "SERVER: OFFLINE", THEME_WARNING);
}

// _configure_changed skips options whose value is unchanged, so calling this on every 120 ms tick
// redraws nothing when the text and color stay the same.
void App::_set_label(const std::string& label, const std::string& text, const std::string& color) {
    _configure_changed(label, {{"-text", text}, {"-foreground", color}});
}

// Action and equity have their own guards; equity falls back to a muted "-". A failure on the
// other labels ends the step, and later labels keep their old text.
void App::_refresh_state_labels() {
    const StateView v = state_view(_shared->engine->get_ui_state());
    _set_label(widget("lbl_decision"), v.decision.text, v.decision.color);
    try {
        _set_label(widget("lbl_action"), v.action.text, v.action.color);
    } catch (...) {
    }
    _set_label(widget("lbl_position"), v.position.text, v.position.color);
    _set_label(widget("lbl_sltp"), v.sltp.text, v.sltp.color);
    try {
        _set_label(widget("lbl_equity"), v.equity.text, v.equity.color);
    } catch (...) {
        _set_label(widget("lbl_equity"), "-", THEME_MUTED);
    }
}

}  // namespace velmora
