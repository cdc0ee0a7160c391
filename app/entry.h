#pragma once
// The program from start to end: brings up Tk, the plotting layer and the HTTP client,
// builds the window, runs the event loop and reports what escapes it. Main thread only.
#include "app/app_config.h"
#include "app/tk/tcl.h"

#include <functional>

namespace velmora {

// Runs the program and returns its exit status: 0 after the window was closed, 1 after a
// failed bring-up or an error that escaped the window's construction or the event loop.
// `toolkit_ready` runs once Tk is up (the test host announces its Tk name there).
// The window and its threads are never torn down: end the process right after this returns
// (std::quick_exit), so nothing is destroyed under a running thread.
int run_program(const AppConfig& config, const char* argv0,
                const std::function<void(tk::Interp&)>& toolkit_ready = {});

}  // namespace velmora
