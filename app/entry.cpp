#include "app/entry.h"

#include "app/app.h"
#include "app/fatal.h"
#include "app/theme.h"
#include "net/http_client.h"

#include <tk.h>

#include <cstdlib>
#include <memory>

namespace velmora {

namespace {

// The plotting layer is our own drawing on a Tk canvas: it is up when it was built in, is
// allowed, and the canvas widget exists.
bool bring_up_plotting(tk::Interp& tk, const AppConfig& config) {
#if VELMORA_HAVE_CHART
    if (!config.plot_allowed) return false;
    try {
        return tk.call_text({"info", "commands", "canvas"}) == "canvas";
    } catch (...) {
        return false;
    }
#else
    (void)tk;
    (void)config;
    return false;
#endif
}

int fatal_path(tk::Interp& tk, const std::string& report, const std::string& error_text) {
    append_fatal_report(report);
    const std::string msg = fatal_error_message(error_text);
    try {
        const bool have_root = tk.call_text({"winfo", "exists", "."}) == "1";
        if (!have_root) throw tk::TclError("no main window");
        tk.call({"tk_messageBox", "-icon", "error", "-type", "ok", "-title", APP_NAME, "-message", msg, "-parent",
                 "."});
    } catch (...) {
        _fatal(msg);
    }
    return 1;
}

}  // namespace

int run_program(const AppConfig& config, const char* argv0, const std::function<void(tk::Interp&)>& toolkit_ready) {
    tk::find_executable(argv0);

    // Facilities the program cannot run without.
    std::unique_ptr<tk::Interp> interp;
    bool have_plot = false;
    try {
        interp = std::make_unique<tk::Interp>();
        if (interp->call_text({"info", "commands", "tk_messageBox"}).empty() &&
            interp->call_text({"auto_load", "tk_messageBox"}) != "1")
            throw tk::TclError("Tk's message boxes (tk_messageBox) cannot be loaded");
        have_plot = bring_up_plotting(*interp, config);
        std::string error;
        if (!net::global_init(error)) throw std::runtime_error("HTTP client: " + error);
    } catch (const tk::NoDisplayError& e) {
        // Tk is installed: advice to install it would send the user the wrong way.
        _fatal(no_display_message(e.what(), std::getenv("DISPLAY")));
        return 1;
    } catch (const std::exception& e) {
        _fatal(toolkit_missing_message(e.what()));
        return 1;
    }
    tk::Interp& tk = *interp;
    // The window and the interpreter live until the process ends (see the header).
    (void)interp.release();

    if (!config.allow_send) {
        // Any X client on the display could otherwise run Tcl inside a trading program.
        try {
            tk.call({"rename", "send", ""});
        } catch (...) {
        }
    }
    if (toolkit_ready) toolkit_ready(tk);

    std::string stage = "the main window's construction";
    try {
        App* app = new App(tk, config, have_plot);
        (void)app;
        tk.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", tk::Obj::list({"velmora_on_close"})});
        stage = "the event loop";
        Tk_MainLoop();
        return 0;
    } catch (const std::exception& e) {
        return fatal_path(tk, error_report(e, stage), e.what());
    } catch (...) {
        const std::runtime_error unknown("unknown error");
        return fatal_path(tk, error_report(unknown, stage), unknown.what());
    }
}

}  // namespace velmora
