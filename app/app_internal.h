#pragma once
// Pieces of App shared by its source files; not for use outside app/.
#include "app/app.h"
#include "app/log_file.h"
#include "app/theme.h"
#include "core/fifo_queue.h"
#include "core/thread_annotations.h"
#include "engine/trader_engine.h"
#include "signals/signal_poller.h"

#if VELMORA_HAVE_CHART
#include "app/chart/chart_fetch.h"
#include "app/chart/chart_layout.h"
#include "app/chart/chart_schedule.h"
#endif

#include <atomic>
#include <optional>

namespace velmora {

// Everything the feed's and the engine's threads reach. Members are destroyed bottom up:
// the engine (which joins its thread) before the feed, both before what they call into.
struct App::Shared {
    FifoQueue<std::string> log_q;
    FifoQueue<Json> sig_q;
    LogFile log_file{LOG_FILE};
    mutable Mutex form_mutex;
    EngineForm form GUARDED_BY(form_mutex);  // the UI thread's last completed form values
    std::unique_ptr<SignalPoller> poller;
    std::unique_ptr<TraderEngine> engine;
    bool threads_started = false;  // UI thread only

    void log(const std::string& msg) noexcept;
    void on_signal(Json payload) noexcept;
    Settings runtime_settings() const EXCLUDES(form_mutex);
    bool site_connected() const noexcept;
};

// The chart's state. The queue and the running flag are shared with a fetch thread, which
// holds its own reference to this block; the rest belongs to the UI thread.
struct App::Chart {
#if VELMORA_HAVE_CHART
    FifoQueue<chart::FetchResult> _chart_data_q;
    chart::ChartSchedule schedule;                // UI thread
    std::optional<chart::FetchResult> shown;      // UI thread: the result on screen
    std::string shown_pair;                       // UI thread: chart pair when it was drawn
#endif
    std::atomic<bool> _chart_fetching{false};
    bool first_fetch_done = false;  // UI thread
};

// A form variable's trace: which App and which field.
struct App::VarTrace {
    App* app = nullptr;
    int field = 0;
};

// The 17 form fields in record order: the Tcl variable's field name and where its value
// lives in FormValues (a text or a check button).
struct FormField {
    const char* name;
    std::string FormValues::*text;
    bool FormValues::*flag;
};
extern const FormField FORM_FIELDS[17];

// Tcl command names of the window's actions.
inline constexpr const char* CMD_SAVE = "velmora_save_settings";
inline constexpr const char* CMD_START = "velmora_start_trading";
inline constexpr const char* CMD_STOP = "velmora_stop_trading";
inline constexpr const char* CMD_TEST_EMAIL = "velmora_test_email";
inline constexpr const char* CMD_CLOSE = "velmora_on_close";
inline constexpr const char* CMD_CHART_RESIZE = "velmora_chart_resize";
inline constexpr const char* CMD_BGERROR = "velmora_bgerror";

tk::Obj font_obj(const FontSpec& f);
tk::Obj pad(int before, int after);

}  // namespace velmora
