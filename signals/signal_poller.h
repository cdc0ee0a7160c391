#pragma once
// SignalPoller: polls the signal site's latest-signal endpoint on a thread of its own,
// hands each new signal object once to a callback, switches endpoints after every failed
// request and tells whether the site answered recently.
//
// Threads: construct, start, stop and destroy on one owner thread; is_connected and
// last_error may be called from any thread. Both callbacks run on the worker thread.
// The worker is never joined (stop only raises the flag), so the poller, its clock and
// whatever the callbacks touch must outlive it; the destructor waits for it to leave.
#include "core/clock.h"
#include "core/json_util.h"
#include "core/log.h"
#include "core/thread_annotations.h"
#include "net/http_client.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// Receives each new signal object from the site (the parsed JSON object itself).
using SignalCallback = std::function<void(Json)>;

class SignalPoller {
public:
    static constexpr double REQUEST_TIMEOUT_S = 8.0;

    // `base_url` is the site root; `ca_file` replaces the system's trusted roots (tests
    // only). Throws std::invalid_argument when an interval is not a finite number.
    // Starts no thread and sends nothing.
    SignalPoller(std::string base_url, LogCallback on_log, SignalCallback on_signal, double poll_interval = 1.2,
                 double ttl_connected = 5.0, std::string ca_file = {}, const Clock& clock = system_clock());
    // Stops the worker and waits until it has left: up to one request time-out plus one
    // pause. The program never gets here while the feed runs; it ends with the process.
    ~SignalPoller();
    SignalPoller(const SignalPoller&) = delete;
    SignalPoller& operator=(const SignalPoller&) = delete;

    // Starts the worker unless one is still running. A stopped poller stays stopped: a
    // worker started after stop() logs its start line and ends.
    void start();
    // Raises the stop flag and returns; the worker ends after its current poll and pause.
    void stop();
    // Whether the last good answer is at most `ttl_connected` seconds old. Never waits.
    bool is_connected() const;
    std::string last_error() const EXCLUDES(_err_mutex);
    // Whether a worker thread is still inside its loop.
    bool running() const;

    const std::string base_url;  // without trailing "/"
    const double poll_interval;  // seconds of pause after every poll
    const double ttl_connected;  // seconds a good answer keeps the site online

    // Internals, public so tests can drive them. `_poll_once` and `_set_endpoints` touch
    // worker-only state: call them only while no worker runs.
    std::string _mk_url(const std::string& endpoint) const;
    void _next_endpoint();
    void _poll_once();
    void _set_endpoints(std::vector<std::string> endpoints);

private:
    // Lets the owner wait for a detached worker without the worker touching freed memory:
    // the worker keeps its own reference to this block until it has signalled.
    struct WorkerExit {
        Mutex mutex;
        std::condition_variable_any cv;
        bool running GUARDED_BY(mutex) = false;
    };

    void _run();
    void _fetch_and_hand_on();
    void _on_failure(const std::string& text) EXCLUDES(_err_mutex);
    void _set_last_err(std::string text) EXCLUDES(_err_mutex);

    const LogCallback _log;
    const SignalCallback _on_signal;
    const Clock& _clock;

    std::atomic<bool> _stop{false};
    // Wall-clock seconds of the last good answer; written by the worker, read anywhere.
    std::atomic<double> _last_ok{0.0};
    mutable Mutex _err_mutex;
    std::string _last_err GUARDED_BY(_err_mutex);
    const std::shared_ptr<WorkerExit> _exit = std::make_shared<WorkerExit>();

    // Worker thread only.
    net::HttpClient _http;
    std::optional<Json> _last_at;
    std::vector<std::string> _endpoints{"/api/latest", "/.netlify/functions/latest"};
    size_t _active_idx = 0;
};

}  // namespace velmora
