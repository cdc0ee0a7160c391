// The window's layout and the factories that give every widget the palette and fonts.
#include "app/app.h"
#include "app/app_internal.h"
#include "app/chart/chart_style.h"

#include <cstdio>
#include <vector>

namespace velmora {

using tk::Obj;

// Builds the Tk font description as a list of family and size, with "bold" appended as a third
// word only when the spec is bold; a non-bold spec gives a two-word list.
Obj font_obj(const FontSpec& f) {
    if (f.bold) return Obj::list({f.family, f.size, "bold"});
    return Obj::list({f.family, f.size});
}

// Gives the two-element list Tk takes for -padx or -pady; for example pad(10, 0) under -pady puts
// 10 pixels above the widget and none below.
Obj pad(int before, int after) { return Obj::list({before, after}); }

// Creates the card frame and packs a title row inside it, but leaves placing the card itself to
// the caller, which is why it returns the path it was given. The title label ends up at path +
// ".title_row.label".
std::string App::_card(const std::string& path, const std::string& title) {
    // A frame draws its ring in -highlightcolor while the focus is inside it: the same
    // colour as the border, so a focused field does not frame its whole card in black.
    _tk.call({"frame", path, "-bg", THEME_CARD, "-highlightthickness", 1, "-highlightbackground", THEME_BORDER,
              "-highlightcolor", THEME_BORDER});
    // The title row is its own frame, so the card's contents can be packed under it while the
    // title stays on its left.
    const std::string row = path + ".title_row";
    _tk.call({"frame", row, "-bg", THEME_CARD});
    _tk.call({"pack", row, "-fill", "x", "-padx", 12, "-pady", pad(10, 0)});
    _tk.call({"label", row + ".label", "-text", title, "-bg", THEME_CARD, "-fg", THEME_TEXT, "-font",
              font_obj(FONT_SUBTITLE)});
    _tk.call({"pack", row + ".label", "-side", "left"});
    return path;
}

// Draws the badge border as a one-pixel highlight ring in the given colour around a panel frame,
// with a child label in the same colour; _set_badge relies on exactly this pair: the frame's
// -highlightbackground and the child named path + ".label".
std::string App::_badge(const std::string& path, const std::string& text, const char* color) {
    _tk.call({"frame", path, "-bg", THEME_PANEL, "-highlightthickness", 1, "-highlightbackground", color});
    const std::string label = path + ".label";
    _tk.call({"label", label, "-text", text, "-bg", THEME_PANEL, "-fg", color, "-font", font_obj(FONT_UI_BOLD),
              "-padx", 10, "-pady", 6});
    _tk.call({"pack", label});
    return path;
}

// Goes through _configure_changed, so repeating an update with the same text and colour sends
// nothing to Tk; only the options whose value differs are reconfigured.
void App::_set_badge(const std::string& badge, const std::string& text, const char* color) {
    _configure_changed(badge, {{"-highlightbackground", color}});
    _configure_changed(badge + ".label", {{"-text", text}, {"-fg", color}});
}

// Keeps the last value sent for each "widget option" key in _options_set and sends only the
// options that differ, all in one configure call. For example, setting a badge to "STATUS: STOP"
// in the danger colour twice: on the second call both keys match, changed stays empty, and Tk is
// never called.
void App::_configure_changed(const std::string& widget,
                             std::initializer_list<std::pair<const char*, std::string>> options) {
    std::vector<Obj> words{widget, "configure"};
    std::vector<std::pair<std::string, std::string>> changed;  // key, value
    for (const auto& [option, value] : options) {
        std::string key = widget + " " + option;
        const auto it = _options_set.find(key);
        // The key is known and its value is unchanged, so this option is left out of the call.
        if (it != _options_set.end() && it->second == value) continue;
        words.emplace_back(option);
        words.emplace_back(value);
        changed.emplace_back(std::move(key), value);
    }
    // Nothing differs, so no configure call is made at all.
    if (changed.empty()) return;
    // Until the call succeeds the widget's state is not known.
    for (const auto& c : changed) _options_set.erase(c.first);
    _tk.call(words);
    // Values are cached only after the call has returned, so the cache never gets ahead of the
    // widget.
    for (auto& c : changed) _options_set[std::move(c.first)] = std::move(c.second);
}

// Makes a flat button whose command is the named Tcl command. The command is passed as a one-word
// list so Tcl always treats the name as a single word.
std::string App::_btn(const std::string& path, const std::string& text, const std::string& cmd, bool accent,
                      bool danger) {
    // Danger takes precedence over accent, so a button marked both gets THEME_DANGER. The same
    // colour is used for focus and non-focus, so the ring does not change when the button takes
    // focus.
    const char* border = danger ? THEME_DANGER : accent ? THEME_ACCENT : THEME_BORDER;
    _tk.call({"button", path, "-text", text, "-command", Obj::list({cmd}), "-bg", THEME_CARD_2, "-fg", THEME_TEXT,
              "-activebackground", THEME_PANEL, "-activeforeground", THEME_TEXT, "-relief", "flat", "-font",
              font_obj(FONT_UI_BOLD), "-padx", 14, "-pady", 8, "-highlightthickness", 1, "-cursor", "hand2",
              "-highlightbackground", border, "-highlightcolor", border});
    return path;
}

// Every radiobutton bound to the same var forms one group: selecting one sets var to its value and
// deselects the others, as the two margin_mode buttons do.
std::string App::_radio(const std::string& path, const std::string& text, const std::string& var,
                        const std::string& value) {
    _tk.call({"radiobutton", path, "-text", text, "-variable", var, "-value", value, "-bg", THEME_CARD, "-fg",
              THEME_TEXT, "-selectcolor", THEME_PANEL, "-activebackground", THEME_CARD, "-activeforeground",
              THEME_TEXT, "-font", font_obj(FONT_UI), "-highlightbackground", THEME_CARD});
    return path;
}

// No -onvalue or -offvalue is given, so Tk's defaults of 1 and 0 are what the bound variable
// holds.
std::string App::_check(const std::string& path, const std::string& text, const std::string& var) {
    _tk.call({"checkbutton", path, "-text", text, "-variable", var, "-bg", THEME_CARD, "-fg", THEME_TEXT,
              "-selectcolor", THEME_PANEL, "-activebackground", THEME_CARD, "-activeforeground", THEME_TEXT, "-font",
              font_obj(FONT_UI), "-highlightbackground", THEME_CARD});
    return path;
}

namespace {

// The first grid row gets no top padding and each later row gets 6 pixels above it, so a form
// starts flush with its frame.
Obj row_pady(int row) { return row == 0 ? pad(0, 0) : pad(6, 0); }

}  // namespace

// Puts a caption in column 0 and an entry in column 1 of the parent's grid at the given row.
// Widget paths are built from the row number, so two calls with the same parent and row would try
// to create the same widgets.
std::string App::_labeled_entry(const std::string& parent, const std::string& label, const std::string& var, int row,
                                const char* show) {
    const std::string cap = parent + ".cap" + std::to_string(row);
    const std::string entry = parent + ".entry" + std::to_string(row);
    _tk.call({"label", cap, "-text", label, "-bg", THEME_CARD, "-fg", THEME_MUTED, "-font", font_obj(FONT_UI)});
    _tk.call({"grid", cap, "-row", row, "-column", 0, "-sticky", "w", "-padx", pad(0, 10), "-pady", row_pady(row)});
    _tk.call({"entry", entry, "-textvariable", var, "-bg", THEME_PANEL, "-fg", THEME_TEXT, "-insertbackground",
              THEME_ACCENT, "-relief", "flat", "-highlightthickness", 1, "-highlightbackground", THEME_BORDER,
              "-highlightcolor", THEME_ACCENT});
    // When show is non-null, the entry displays that character in place of each typed one; the
    // secret fields pass the bullet here.
    if (show) _tk.call({entry, "configure", "-show", show});
    _tk.call({"grid", entry, "-row", row, "-column", 1, "-sticky", "ew", "-pady", row_pady(row)});
    // Weighting column 1 lets the entries stretch with the card; each row sets the same weight
    // again.
    _tk.call({"grid", "columnconfigure", parent, 1, "-weight", 1});
    return entry;
}

// Same layout as _labeled_entry but with a tk_optionMenu in column 1. It returns the menubutton's
// path, not the path of the menu.
std::string App::_labeled_option(const std::string& parent, const std::string& label, const std::string& var,
                                 std::initializer_list<const char*> values, int row) {
    const std::string cap = parent + ".cap" + std::to_string(row);
    const std::string opt = parent + ".option" + std::to_string(row);
    _tk.call({"label", cap, "-text", label, "-bg", THEME_CARD, "-fg", THEME_MUTED, "-font", font_obj(FONT_UI)});
    _tk.call({"grid", cap, "-row", row, "-column", 0, "-sticky", "w", "-padx", pad(0, 10), "-pady", row_pady(row)});
    // tk_optionMenu takes the widget path, the variable, and then the choices, which are appended
    // in the order given.
    std::vector<Obj> words{"tk_optionMenu", opt, var};
    for (const char* v : values) words.emplace_back(v);
    // The returned string is the option menu's dropdown menu, which is coloured by a separate
    // configure call below.
    const std::string menu = _tk.call(words).str();
    _tk.call({opt, "configure", "-bg", THEME_PANEL, "-fg", THEME_TEXT, "-activebackground", THEME_CARD_2,
              "-activeforeground", THEME_TEXT, "-relief", "flat", "-highlightthickness", 1, "-highlightbackground",
              THEME_BORDER});
    _tk.call({menu, "configure", "-bg", THEME_PANEL, "-fg", THEME_TEXT, "-activebackground", THEME_CARD_2,
              "-activeforeground", THEME_TEXT});
    _tk.call({"grid", opt, "-row", row, "-column", 1, "-sticky", "ew", "-pady", row_pady(row)});
    _tk.call({"grid", "columnconfigure", parent, 1, "-weight", 1});
    return opt;
}

// Registers every Tcl command before any button that names one is created, replaces the
// background-error handler, then builds the header, the two form columns and the log card. The
// form variables are made before the first entry, check button or radio button that binds to them.
void App::_build_ui() {
    _tk.create_command(CMD_SAVE, [this] { _save_settings(); });
    _tk.create_command(CMD_START, [this] { _start_trading(); });
    _tk.create_command(CMD_STOP, [this] { _stop_trading(); });
    _tk.create_command(CMD_TEST_EMAIL, [this] { _test_email(); });
    _tk.create_command(CMD_CLOSE, [this] { on_close(); });
    // An error that a button or timer leaves uncaught is reported on standard error (which
    // the installed program discards), never in a dialog; the event loop goes on.
    _tk.create_command(CMD_BGERROR, [](const std::vector<std::string>& args) {
        // Only the first argument, the error message, is printed; an empty argument list prints a
        // fixed text.
        std::fprintf(stderr, "%s\n", args.empty() ? "background error" : args[0].c_str());
    });
    // With no handler argument, interp bgerror returns the current handler, which is kept in
    // _previous_bgerror before it is replaced on the next line.
    _previous_bgerror = _tk.call({"interp", "bgerror", ""});
    _tk.call({"interp", "bgerror", "", Obj::list({CMD_BGERROR})});

    // Header: the product name on the left, the site badge right-most, the arm badge beside it.
    _tk.call({"frame", ".header", "-bg", THEME_BG});
    _tk.call({"pack", ".header", "-fill", "x", "-padx", 14, "-pady", pad(12, 6)});
    _tk.call({"label", ".header.title", "-text", APP_NAME, "-bg", THEME_BG, "-fg", THEME_TEXT, "-font",
              font_obj(FONT_TITLE)});
    _tk.call({"pack", ".header.title", "-side", "left"});
    // Both badges start in their offline and stopped states. The site badge is packed to the right
    // first, so it sits at the right edge, and the arm badge packed after it lands to its left.
    _badge(widget("badge_site"), "SERVER: OFFLINE", THEME_WARNING);
    _tk.call({"pack", widget("badge_site"), "-side", "right", "-padx", pad(10, 0)});
    _badge(widget("badge_arm"), "STATUS: STOP", THEME_DANGER);
    _tk.call({"pack", widget("badge_arm"), "-side", "right", "-padx", pad(10, 0)});

    // Body: two equal columns of form cards over the log card, which takes the spare height.
    _tk.call({"frame", ".body", "-bg", THEME_BG});
    _tk.call({"pack", ".body", "-fill", "both", "-expand", 1, "-padx", 14, "-pady", pad(6, 12)});
    _tk.call({"grid", "columnconfigure", ".body", 0, "-weight", 1});
    _tk.call({"grid", "columnconfigure", ".body", 1, "-weight", 1});
    // Row 0, the form columns, keeps its natural height, while row 1, the log card, has weight 1
    // and takes all the extra height.
    _tk.call({"grid", "rowconfigure", ".body", 0, "-weight", 0});
    _tk.call({"grid", "rowconfigure", ".body", 1, "-weight", 1});
    _tk.call({"frame", ".body.left", "-bg", THEME_BG});
    // The 8-pixel inner paddings of the two columns add up to a 16-pixel gutter between them.
    _tk.call({"grid", ".body.left", "-row", 0, "-column", 0, "-sticky", "nsew", "-padx", pad(0, 8)});
    _tk.call({"frame", ".body.right", "-bg", THEME_BG});
    _tk.call({"grid", ".body.right", "-row", 0, "-column", 1, "-sticky", "nsew", "-padx", pad(8, 0)});

    const std::string trade = _card(widget("card_trade"), "TRADING (Binance Margin)");
    _tk.call({"pack", trade, "-fill", "x", "-pady", pad(0, 12)});
    const std::string email = _card(widget("card_email"), "EMAIL NOTIFY");
    _tk.call({"pack", email, "-fill", "x", "-pady", pad(0, 12)});
    const std::string logs = _card(widget("card_logs"), "ACTION LOG");
    // Spanning both columns of row 1 puts the log card under the two form columns.
    _tk.call({"grid", logs, "-row", 1, "-column", 0, "-columnspan", 2, "-sticky", "nsew"});

    _make_form_vars();

    // Trading form.
    const std::string g = trade + ".g";
    _tk.call({"frame", g, "-bg", THEME_CARD});
    _tk.call({"pack", g, "-fill", "x", "-padx", 12, "-pady", pad(8, 10)});
    // This is the -show character for the key, secret and mail password fields.
    const char* bullet = "•";
    _labeled_entry(g, "API Key", var_name("api_key"), 0, bullet);
    _labeled_entry(g, "API Secret", var_name("api_secret"), 1, bullet);
    _labeled_entry(g, "Pair (e.g. BTCUSDC)", var_name("symbol"), 2);
    _labeled_entry(g, "Stop Loss %", var_name("sl_pct"), 3);
    _labeled_entry(g, "Take Profit %", var_name("tp_pct"), 4);
    _labeled_entry(g, "Safety % (subtracted from maxBorrowable)", var_name("leverage"), 5);

    // A sub-frame that spans both grid columns, so the mode caption and its radio buttons can be
    // packed side by side in one row.
    const std::string row6 = g + ".row6";
    _tk.call({"frame", row6, "-bg", THEME_CARD});
    _tk.call({"grid", row6, "-row", 6, "-column", 0, "-columnspan", 2, "-sticky", "ew", "-pady", pad(12, 0)});
    _tk.call({"label", row6 + ".mode", "-text", "Mode", "-bg", THEME_CARD, "-fg", THEME_MUTED, "-font",
              font_obj(FONT_UI)});
    _tk.call({"pack", row6 + ".mode", "-side", "left"});
    _radio(row6 + ".cross", "Cross", var_name("margin_mode"), "cross");
    _tk.call({"pack", row6 + ".cross", "-side", "left", "-padx", 10});
    _radio(row6 + ".isolated", "Isolated", var_name("margin_mode"), "isolated");
    _tk.call({"pack", row6 + ".isolated", "-side", "left"});

    const std::string row7 = g + ".row7";
    _tk.call({"frame", row7, "-bg", THEME_CARD});
    _tk.call({"grid", row7, "-row", 7, "-column", 0, "-columnspan", 2, "-sticky", "ew", "-pady", pad(10, 0)});
    _check(row7 + ".auto_borrow", "Auto Borrow", var_name("auto_borrow"));
    _tk.call({"pack", row7 + ".auto_borrow", "-side", "left"});
    _check(row7 + ".auto_repay", "Auto Repay", var_name("auto_repay"));
    _tk.call({"pack", row7 + ".auto_repay", "-side", "left", "-padx", 18});

    const std::string btns = trade + ".btns";
    _tk.call({"frame", btns, "-bg", THEME_CARD});
    _tk.call({"pack", btns, "-fill", "x", "-padx", 12, "-pady", pad(0, 12)});
    // START is drawn with the accent border and STOP with the danger border; SAVE has neither.
    _btn(widget("btn_save"), "SAVE", CMD_SAVE);
    _tk.call({"pack", widget("btn_save"), "-side", "left"});
    _btn(widget("btn_start"), "START", CMD_START, true);
    _tk.call({"pack", widget("btn_start"), "-side", "left", "-padx", 10});
    _btn(widget("btn_stop"), "STOP", CMD_STOP, false, true);
    _tk.call({"pack", widget("btn_stop"), "-side", "left"});

    // E-mail form.
    const std::string eg = email + ".eg";
    _tk.call({"frame", eg, "-bg", THEME_CARD});
    _tk.call({"pack", eg, "-fill", "x", "-padx", 12, "-pady", pad(8, 10)});
    // The enable check button takes row 0 and the SSL check button takes row 4, spanning both
    // columns, so the labelled rows are numbered 1–3 and 5–7 around them.
    _check(eg + ".email_enabled", "Abilita email", var_name("email_enabled"));
    _tk.call({"grid", eg + ".email_enabled", "-row", 0, "-column", 0, "-sticky", "w", "-pady", pad(0, 6)});
    _labeled_option(eg, "Provider", var_name("email_provider"), {"gmail", "outlook", "yahoo", "custom"}, 1);
    _labeled_entry(eg, "SMTP Host", var_name("smtp_host"), 2);
    _labeled_entry(eg, "SMTP Port", var_name("smtp_port"), 3);
    _check(eg + ".smtp_secure", "SMTP Secure (SSL)", var_name("smtp_secure"));
    _tk.call({"grid", eg + ".smtp_secure", "-row", 4, "-column", 0, "-columnspan", 2, "-sticky", "w", "-pady",
              pad(8, 6)});
    _labeled_entry(eg, "Email (login)", var_name("smtp_user"), 5);
    _labeled_entry(eg, "Password / App Password", var_name("smtp_pass"), 6, bullet);
    _labeled_entry(eg, "To (Recipient)", var_name("mail_to"), 7);

    const std::string ebtns = email + ".ebtns";
    _tk.call({"frame", ebtns, "-bg", THEME_CARD});
    _tk.call({"pack", ebtns, "-fill", "x", "-padx", 12, "-pady", pad(0, 12)});
    _btn(widget("btn_test_email"), "Test Email", CMD_TEST_EMAIL);
    _tk.call({"pack", widget("btn_test_email"), "-side", "left"});

    _build_log_card();
}

// Splits the card between the log text on the left and a right column that holds the
// decision/position card above the chart card.
void App::_build_log_card() {
    const std::string root = widget("card_logs") + ".lg_root";
    _tk.call({"frame", root, "-bg", THEME_CARD});
    _tk.call({"pack", root, "-fill", "both", "-expand", 1, "-padx", 12, "-pady", pad(0, 12)});
    // Weights of 3 and 2 share any extra width three fifths to the log and two fifths to the right
    // column.
    _tk.call({"grid", "columnconfigure", root, 0, "-weight", 3});
    _tk.call({"grid", "columnconfigure", root, 1, "-weight", 2});
    _tk.call({"grid", "rowconfigure", root, 0, "-weight", 1});

    const std::string left = root + ".lg_left";
    _tk.call({"frame", left, "-bg", THEME_CARD});
    _tk.call({"grid", left, "-row", 0, "-column", 0, "-sticky", "nsew", "-padx", pad(0, 10)});
    _tk.call({"label", left + ".caption", "-text", "(log file: VelmoraDrivix.log)", "-bg", THEME_CARD, "-fg",
              THEME_MUTED, "-font", font_obj(FONT_SMALL)});
    _tk.call({"pack", left + ".caption", "-anchor", "w", "-pady", pad(10, 4)});
    const std::string txt = widget("txt_log");
    _tk.call({"text", txt, "-bg", THEME_PANEL, "-fg", THEME_TEXT, "-insertbackground", THEME_ACCENT, "-font",
              font_obj(FONT_MONO), "-relief", "flat", "-highlightthickness", 1, "-highlightbackground", THEME_BORDER,
              "-highlightcolor", THEME_ACCENT, "-wrap", "word"});
    _tk.call({"pack", txt, "-fill", "both", "-expand", 1});

    const std::string right = root + ".lg_right";
    _tk.call({"frame", right, "-bg", THEME_CARD});
    _tk.call({"grid", right, "-row", 0, "-column", 1, "-sticky", "nsew"});
    // Row 1 of the right column, the chart card, gets weight 1 and so takes the height left under
    // the state card.
    _tk.call({"grid", "rowconfigure", right, 1, "-weight", 1});
    _tk.call({"grid", "columnconfigure", right, 0, "-weight", 1});

    // Decision and position card: captions left, values at the right edge.
    const std::string state = widget("card_state");
    _tk.call({"frame", state, "-bg", THEME_CARD_2, "-highlightthickness", 1, "-highlightbackground", THEME_BORDER});
    _tk.call({"grid", state, "-row", 0, "-column", 0, "-sticky", "ew", "-pady", pad(10, 10)});
    _tk.call({"grid", "columnconfigure", state, 1, "-weight", 1});
    _tk.call({"label", state + ".title", "-text", "DECISION / POSITION", "-bg", THEME_CARD_2, "-fg", THEME_TEXT,
              "-font", font_obj(FONT_SMALL_B)});
    _tk.call({"grid", state + ".title", "-row", 0, "-column", 0, "-columnspan", 2, "-sticky", "w", "-padx", 10,
              "-pady", pad(10, 6)});
    struct Row {
        const char* caption;
        const char* label;
        const char* text;
        const char* color;
    };
    const Row rows[] = {
        {"Decision", "lbl_decision", "-", THEME_WARNING},
        {"Action", "lbl_action", "-", THEME_TEXT},
        {"Position (DEBT)", "lbl_position", "UNKNOWN", THEME_MUTED},
        {"SL / TP", "lbl_sltp", "-", THEME_MUTED},
        {"Estimated equity (Quote)", "lbl_equity", "-", THEME_MUTED},
    };
    // Grid rows start at 1 because row 0 holds the card's title.
    for (int i = 0; i < 5; ++i) {
        const Row& r = rows[i];
        const int row = i + 1;
        // A single number pads both sides by 2 pixels; the last row also gets 10 pixels below it
        // to close the card.
        const Obj pady = row == 5 ? pad(2, 10) : Obj(2);
        const std::string cap = state + ".cap" + std::to_string(row);
        _tk.call({"label", cap, "-text", r.caption, "-bg", THEME_CARD_2, "-fg", THEME_MUTED, "-font",
                  font_obj(FONT_SMALL)});
        _tk.call({"grid", cap, "-row", row, "-column", 0, "-sticky", "w", "-padx", 10, "-pady", pady});
        // Value labels are created under widget() names so other code can update them by name.
        // Sticky "e" together with the weight on column 1 pushes them to the right edge.
        const std::string lbl = widget(r.label);
        _tk.call({"label", lbl, "-text", r.text, "-bg", THEME_CARD_2, "-fg", r.color, "-font",
                  font_obj(FONT_UI_BOLD)});
        _tk.call({"grid", lbl, "-row", row, "-column", 1, "-sticky", "e", "-padx", 10, "-pady", pady});
    }

    // Chart card: takes the height left under the state card.
    const std::string chart = widget("card_chart");
    _tk.call({"frame", chart, "-bg", THEME_CARD_2, "-highlightthickness", 1, "-highlightbackground", THEME_BORDER});
    _tk.call({"grid", chart, "-row", 1, "-column", 0, "-sticky", "nsew"});
    _tk.call({"grid", "rowconfigure", chart, 1, "-weight", 1});
    _tk.call({"grid", "columnconfigure", chart, 0, "-weight", 1});
    _tk.call({"label", chart + ".title", "-text", "1-DAY CHART", "-bg", THEME_CARD_2, "-fg", THEME_TEXT, "-font",
              font_obj(FONT_SMALL_B)});
    _tk.call({"grid", chart + ".title", "-row", 0, "-column", 0, "-sticky", "w", "-padx", 10, "-pady", pad(10, 6)});

    // With plotting available the chart canvas goes into row 1; otherwise a warning label with
    // CHART_NOTICE takes that row.
    if (_have_plot) {
        _build_chart_canvas();
    } else {
        const std::string notice = widget("chart_notice");
        _tk.call({"label", notice, "-text", std::string(chart::style::CHART_NOTICE), "-bg",
                  THEME_CARD_2, "-fg", THEME_WARNING, "-font", font_obj(FONT_SMALL)});
        _tk.call({"grid", notice, "-row", 1, "-column", 0, "-sticky", "w", "-padx", 10, "-pady", pad(0, 10)});
    }
}

}  // namespace velmora
