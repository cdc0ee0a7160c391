/*
 * Maps one UiState to the five label looks. Each text is normalised, uppercased where it names a
 * state, and paired with a palette colour chosen by its value.
 */
#include "app/state_view.h"

#include "core/text.h"

#include "app/theme.h"
#include "core/json_util.h"

#include <cctype>
#include <cmath>

namespace velmora {

namespace {

}  // namespace

StateView state_view(const UiState& st) {
    StateView v;

    // An empty decision shows as "-". Case is ignored, so "buy" shows as BUY in the success
    // colour, and any other text keeps its uppercased form in the muted colour.
    const std::string decision = upper_ascii(st.decision.empty() ? "-" : st.decision);
    if (decision == "BUY")
        v.decision = {decision, THEME_SUCCESS};
    else if (decision == "SELL")
        v.decision = {decision, THEME_DANGER};
    else if (decision == "HOLD")
        v.decision = {decision, THEME_WARNING};
    else
        v.decision = {decision, THEME_MUTED};

    v.action = {st.last_action.empty() ? "-" : st.last_action, THEME_TEXT};

    // Both empty and "-" read as unknown, which shows as UNKNOWN in the muted colour; FLAT is
    // shown as CHIUSA.
    std::string position = st.position.empty() || st.position == "-" ? "unknown" : st.position;
    position = upper_ascii(position);
    if (position == "LONG")
        v.position = {position, THEME_SUCCESS};
    else if (position == "SHORT")
        v.position = {position, THEME_DANGER};
    else if (position == "FLAT")
        v.position = {"CHIUSA", THEME_MUTED};
    else
        v.position = {position, THEME_MUTED};

    const std::string sltp =
        std::string("SL:") + (st.have_sl ? "ON" : "OFF") + "  TP:" + (st.have_tp ? "ON" : "OFF");
    // The muted colour is used only when neither stop-loss nor take-profit is set, as in "SL:OFF
    // TP:OFF".
    v.sltp = {sltp, (st.have_sl || st.have_tp) ? THEME_TEXT : THEME_MUTED};

    // A value that is no number cannot be shown as an amount.
    if (std::isfinite(st.est_equity_quote))
        v.equity = {fixed_text(st.est_equity_quote, 2), THEME_TEXT};
    else
        v.equity = {"-", THEME_MUTED};
    return v;
}

}  // namespace velmora
