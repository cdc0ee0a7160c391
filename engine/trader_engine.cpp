#include "engine/trader_engine.h"

#include <exception>
#include <stdexcept>

namespace velmora {

namespace {

constexpr double PASS_SLEEP_S = 0.2;

}  // namespace

TraderEngine::TraderEngine(SettingsGetter settings_getter, LogCallback log_cb, FifoQueue<Json>& signal_queue,
                           SiteConnectedGetter site_connected_getter, std::string base_url, std::string ca_file,
                           const Clock& clock, ExchangeWait& wait)
    : _get_settings(std::move(settings_getter)),
      _log(std::move(log_cb)),
      _q(signal_queue),
      _site_connected(std::move(site_connected_getter)),
      _base_url(std::move(base_url)),
      _ca_file(std::move(ca_file)),
      _clock(clock),
      _wait(wait) {}

TraderEngine::~TraderEngine() {
    // The program never gets here while the thread runs (the App lives until the process
    // ends); tests do, and the thread must not outlive the object it works on.
    _stop.store(true);
    if (_thr.joinable()) _thr.join();
}

void TraderEngine::start() {
    if (_running.load()) return;
    // A finished thread still has to be reaped before the handle is reused.
    if (_thr.joinable()) _thr.join();
    _running.store(true);
    _thr = std::thread([this] { _run(); });
}

void TraderEngine::stop() { _stop.store(true); }

void TraderEngine::enable_trading(bool enabled) {
    const UtcTime now = _utc_now();
    {
        LockGuard lock(_arm_lock);
        _enabled = enabled;
        if (enabled) _armed_at = now;
    }
    try {
        LockGuard lock(_state_lock);
        _ui_state.last_action = enabled ? "ARMED" : "STOP";
    } catch (...) {
    }
    _log(enabled ? "🛡️ Armato: ignoro segnali precedenti, attendo il prossimo." : "🛑 Disarmato.");
}

UiState TraderEngine::get_ui_state() const noexcept {
    try {
        LockGuard lock(_state_lock);
        return _ui_state;
    } catch (...) {
        return UiState{};  // the reader shows start values for it
    }
}

TraderEngine::ArmState TraderEngine::_arm_state() const {
    LockGuard lock(_arm_lock);
    return ArmState{_enabled, _armed_at};
}

void TraderEngine::_run_pass() {
    try {
        _tick_scheduler();
        _tick_position_monitor();
        _tick_signals();
    } catch (const std::exception& e) {
        _log("❌ Engine error: " + std::string(e.what()));
    } catch (...) {
        _log("❌ Engine error: unknown error");
    }
}

void TraderEngine::_run() {
    try {
        while (!_stop.load()) {
            _run_pass();
            _clock.sleep(PASS_SLEEP_S);
        }
    } catch (...) {
        // Only a throwing log callback gets here; it ends the thread, not the process.
    }
    _running.store(false);
}

BinanceMarginClient TraderEngine::_new_client(const Settings& s) const {
    return BinanceMarginClient(s.api_key, s.api_secret, _log, _base_url, _ca_file, _clock, _wait);
}

}  // namespace velmora
