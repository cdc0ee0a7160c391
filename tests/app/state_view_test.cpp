/*
 * Checks how state_view turns a UiState into display labels, each a LabelLook pairing shown text
 * with a theme colour. Decision words are matched regardless of case and coloured by meaning, and
 * any other word is upper-cased but muted. Position has its own fallback to "UNKNOWN". Action,
 * stop-loss/take-profit flags and equity follow separate formatting rules.
 */
#include "app/state_view.h"
#include "app/theme.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmora {
namespace {

// Empty and "-" decisions both become a muted "-", while an unknown decision keeps its own text
// upper-cased. For positions, empty, "-" and unknown words all collapse to "UNKNOWN", and "flat"
// gets a label of its own.
TEST(StateView, DecisionAndPositionTextsAndColours) {
    struct Case {
        const char* decision;
        const char* want_text;
        const char* want_color;
    } decisions[] = {
        {"buy", "BUY", THEME_SUCCESS}, {"SELL", "SELL", THEME_DANGER}, {"hold", "HOLD", THEME_WARNING},
        {"", "-", THEME_MUTED},        {"-", "-", THEME_MUTED},        {"abc", "ABC", THEME_MUTED},
    };
    for (const auto& c : decisions) {
        SCOPED_TRACE(c.decision);
        // A fresh default UiState for each case, so only the field under test differs.
        UiState st;
        st.decision = c.decision;
        EXPECT_EQ(state_view(st).decision, (LabelLook{c.want_text, c.want_color}));
    }
    struct PCase {
        const char* position;
        const char* want_text;
        const char* want_color;
    } positions[] = {
        {"long", "LONG", THEME_SUCCESS}, {"short", "SHORT", THEME_DANGER}, {"flat", "CHIUSA", THEME_MUTED},
        {"unknown", "UNKNOWN", THEME_MUTED}, {"", "UNKNOWN", THEME_MUTED}, {"-", "UNKNOWN", THEME_MUTED},
    };
    for (const auto& c : positions) {
        SCOPED_TRACE(c.position);
        UiState st;
        st.position = c.position;
        EXPECT_EQ(state_view(st).position, (LabelLook{c.want_text, c.want_color}));
    }
}

TEST(StateView, ActionProtectionAndEquity) {
    // The default state fixes the empty look: a placeholder action, both protections OFF in muted
    // colour, and zero equity in text colour.
    UiState st;
    StateView v = state_view(st);
    EXPECT_EQ(v.action, (LabelLook{"-", THEME_TEXT}));
    EXPECT_EQ(v.sltp, (LabelLook{"SL:OFF  TP:OFF", THEME_MUTED}));
    EXPECT_EQ(v.equity, (LabelLook{"0.00", THEME_TEXT}));

    st.last_action = "open buy";  // shown as it is
    st.have_sl = true;
    st.est_equity_quote = -3.456;
    // Turning on just one protection is enough to switch the whole line from muted to THEME_TEXT.
    v = state_view(st);
    EXPECT_EQ(v.action.text, "open buy");
    EXPECT_EQ(v.sltp, (LabelLook{"SL:ON  TP:OFF", THEME_TEXT}));
    // Equity is rounded to two decimals: -3.456 becomes "-3.46".
    EXPECT_EQ(v.equity.text, "-3.46");

    st.last_action = "";
    st.est_equity_quote = 12.5;
    EXPECT_EQ(state_view(st).action.text, "-");
    EXPECT_EQ(state_view(st).equity.text, "12.50");
    st.est_equity_quote = 1234567.891;
    EXPECT_EQ(state_view(st).equity.text, "1234567.89");  // no digit grouping
    // Unlike any finite value, NaN changes the colour as well as the text.
    st.est_equity_quote = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(state_view(st).equity, (LabelLook{"-", THEME_MUTED}));
}

}  // namespace
}  // namespace velmora
