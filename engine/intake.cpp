#include "engine/signal_payload.h"
#include "engine/trader_engine.h"

namespace velmora {

// At most one signal per pass. It leaves the queue whatever happens to it, so signals that
// arrive while disarmed or offline are dropped, never traded later.
void TraderEngine::_tick_signals() {
    std::optional<Json> item = _q.try_pop();
    if (!item) return;

    std::optional<SignalFields> fields = read_signal_fields(*item, [this] { return _get_settings().symbol; });
    if (!fields) return;
    const std::string& signal = fields->signal;
    const std::string& time_text = fields->time_text;
    const std::string& pair = fields->pair;

    // One reading of flag and moment, so a re-arm in between cannot pair a new flag with an old moment.
    const ArmState arm = _arm_state();
    if (!arm.enabled) {
        _log("⏭️ Ignorato: STATO STOP.");
        return;
    }
    if (!_site_connected()) {
        _log("⏭️ Ignorato: SITO NON CONNESSO.");
        return;
    }

    // A signal without a readable time counts as stamped now.
    const IsoDateTime signal_time = read_signal_time(fields->time_value).value_or(IsoDateTime{_utc_now(), {}});
    if (is_pre_arm(arm.armed_at, signal_time)) {
        _log("⏭️ Ignorato: pre-ARM (signal=" + upper_ascii(signal) + " at=" + iso8601_text(signal_time) + ").");
        return;
    }
    if (is_duplicate_time(_last_signal_at, time_text)) {
        _log("⏭️ Ignorato: duplicato at=" + time_text + ".");
        return;
    }
    _last_signal_at = std::move(fields->time_value);

    if (signal == "hold") {
        try {
            LockGuard lock(_state_lock);
            _ui_state.decision = "HOLD";
            _ui_state.last_action = "NO ACTION";
            _ui_state.updated = time_text;
            _ui_state.symbol = pair;
        } catch (...) {
            // The display is best effort; the log line still follows.
        }
        _log("🟡 HOLD " + pair + " (" + time_text + ") — no action");
        return;
    }
    if (signal != "buy" && signal != "sell") {
        _log("⚠️ Signal sconosciuto '" + signal + "' (" + time_text + ") — ignorato");
        return;
    }

    const std::string side_upper = upper_ascii(signal);
    try {
        LockGuard lock(_state_lock);
        _ui_state.decision = side_upper;
        _ui_state.updated = time_text;
        _ui_state.symbol = pair;
    } catch (...) {
        // As above: the trade does not depend on the display.
    }
    _log("📥 Signal RX — " + side_upper + " " + pair + " (" + time_text + ")");
    _execute_trade(pair, signal);
}

}  // namespace velmora
