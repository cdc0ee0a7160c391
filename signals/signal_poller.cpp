/*
 * Runs the site feed. start launches one detached worker that polls the active endpoint, pauses
 * for poll_interval and repeats until the stop flag rises. Each poll either hands a new JSON
 * object to the signal callback, skipping one whose time member equals the last one handed on, or
 * records the error text and moves to the next endpoint. Only _last_ok and the error text under
 * _err_mutex are read by other threads. A shared exit block lets the destructor wait for the
 * detached worker.
 */
#include "signals/signal_poller.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <utility>

namespace velmora {

namespace {

std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Rejects NaN and infinities at construction so the pause and the online test never compute with
// them; finite negative values pass unchanged.
double finite_seconds(double value, const char* what) {
    if (!std::isfinite(value)) throw std::invalid_argument(std::string(what) + " must be a number of seconds");
    return value;
}

// Equality of JSON values: numbers by value whatever their kind, texts exactly, lists in
// order, objects by member whatever the member order (ordered_json's own == is
// order-sensitive for objects).
bool same_json(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !same_json(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (!same_json(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_structured() || b.is_structured()) return false;
    return a == b;
}

// The key is the first of "at", "timestamp_utc" and "ts" whose value is truthy; an object with
// none of them has no key and is always handed on.
std::optional<Json> dedup_key(const Json& payload) {
    for (const char* name : {"at", "timestamp_utc", "ts"}) {
        const auto it = payload.find(name);
        if (it != payload.end() && json_truthy(*it)) return *it;
    }
    return std::nullopt;
}

}  // namespace

SignalPoller::SignalPoller(std::string base_url_, LogCallback on_log, SignalCallback on_signal, double poll_interval_,
                           double ttl_connected_, std::string ca_file, const Clock& clock)
    : base_url(without_trailing_slashes(std::move(base_url_))),
      poll_interval(finite_seconds(poll_interval_, "poll_interval")),
      ttl_connected(finite_seconds(ttl_connected_, "ttl_connected")), _log(std::move(on_log)),
      _on_signal(std::move(on_signal)), _clock(clock), _http(std::move(ca_file)) {}

SignalPoller::~SignalPoller() {
    stop();
    // stop only raises the flag, so this waits for the worker's own exit signal; the loop also
    // absorbs spurious wake-ups.
    LockGuard lock(_exit->mutex);
    while (_exit->running) _exit->cv.wait(_exit->mutex);
}

void SignalPoller::start() {
    {
        LockGuard lock(_exit->mutex);
        // A second start while a worker is still in its loop returns without doing anything.
        if (_exit->running) return;
        _exit->running = true;
    }
    try {
        // Detached: the program never waits for the feed, it ends with the process.
        std::thread([this, exit = _exit] {
            _run();
            {
                LockGuard lock(exit->mutex);
                exit->running = false;
            }
            exit->cv.notify_all();
        }).detach();
    } catch (...) {
        LockGuard lock(_exit->mutex);
        _exit->running = false;
        throw;
    }
}

void SignalPoller::stop() { _stop.store(true); }

// Before the first good answer _last_ok is 0, so the difference is the whole clock reading and the
// site counts as offline.
bool SignalPoller::is_connected() const { return _clock.now() - _last_ok.load() <= ttl_connected; }

std::string SignalPoller::last_error() const {
    LockGuard lock(_err_mutex);
    return _last_err;
}

bool SignalPoller::running() const {
    LockGuard lock(_exit->mutex);
    return _exit->running;
}

std::string SignalPoller::_mk_url(const std::string& endpoint) const {
    if (endpoint.starts_with("http://") || endpoint.starts_with("https://")) return endpoint;
    return base_url + endpoint;
}

// max(1, size) avoids a modulo by zero on an empty list; with the two default endpoints the index
// alternates 0, 1, 0.
void SignalPoller::_next_endpoint() { _active_idx = (_active_idx + 1) % std::max<size_t>(1, _endpoints.size()); }

void SignalPoller::_set_endpoints(std::vector<std::string> endpoints) {
    _endpoints = std::move(endpoints);
    _active_idx = 0;
}

void SignalPoller::_run() {
    try {
        std::string why;
        if (!net::global_init(why)) {
            _set_last_err("http_client_missing");
            _log("❌ SignalPoller: HTTP client (libcurl) not available: " + why);
            return;
        }
        _log("📡 SignalPoller ON — " + base_url);
        while (!_stop.load()) {
            _poll_once();
            _clock.sleep(poll_interval);
        }
    } catch (...) {
        // Only the log callback can throw this far; that ends the feed, never the process.
    }
}

void SignalPoller::_poll_once() {
    std::string failure;
    try {
        _fetch_and_hand_on();
        return;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    _on_failure(failure);
}

void SignalPoller::_fetch_and_hand_on() {
    if (_endpoints.empty()) throw std::runtime_error("no endpoint");
    // The millisecond stamp makes every URL distinct so no cache returns an old answer: now =
    // 1700000000.5 gives nocache=1700000000500.
    const auto ts_ms = static_cast<long long>(_clock.now() * 1000.0);
    std::string url = _mk_url(_endpoints[_active_idx]);
    // Uses "&" when the endpoint already carries a query string.
    url += url.find('?') == std::string::npos ? "?nocache=" : "&nocache=";
    url += std::to_string(ts_ms);

    net::HttpRequest request;
    request.url = std::move(url);
    request.headers = {{"Cache-Control", "no-store"}, {"Pragma", "no-cache"}};
    request.timeout_s = REQUEST_TIMEOUT_S;
    const net::HttpResponse response = _http.perform(request);
    // Any status other than 200, a redirect included, is a failure and moves the poller to the
    // next endpoint.
    if (response.status != 200) throw std::runtime_error("http_" + std::to_string(response.status));
    Json payload = parse_json(response.body);

    // Any JSON answer means the site is up, even one that carries no signal.
    _last_ok.store(_clock.now());
    _set_last_err({});
    if (!payload.is_object()) return;

    std::optional<Json> key = dedup_key(payload);
    // Only a key equal to the last one stops the hand-off. An object without a key resets
    // _last_at, so the next keyed object always goes through.
    if (key && _last_at && same_json(*key, *_last_at)) return;
    // Stored before the hand-off, so an object the callback failed on is not sent again.
    _last_at = std::move(key);
    _on_signal(std::move(payload));
}

void SignalPoller::_on_failure(const std::string& text) {
    _set_last_err(text);
    // The endpoint switches before the message is logged, so the message names the endpoint the
    // next poll will use.
    _next_endpoint();
    // Throttled by wall-clock second so a dead site does not flood the log.
    if (static_cast<long long>(_clock.now()) % 5 == 0) {
        const std::string target = _endpoints.empty() ? "?" : _endpoints[_active_idx];
        _log("⚠️ SignalPoller ERR: " + text + " (switch -> " + target + ")");
    }
}

void SignalPoller::_set_last_err(std::string text) {
    LockGuard lock(_err_mutex);
    _last_err = std::move(text);
}

}  // namespace velmora
