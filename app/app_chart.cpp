// The chart card's canvas: starting the price fetch, taking its results off the queue and
// painting the plotting layer's drawing onto the Tk canvas.
#include "app/app.h"
#include "app/app_internal.h"
#include "core/clock.h"

#include <map>
#include <thread>

namespace velmora {

#if VELMORA_HAVE_CHART

using tk::Obj;

namespace {

Obj chart_font(const chart::Font& f) {
    if (f.bold) return Obj::list({f.family, f.size, "bold"});
    return Obj::list({f.family, f.size});
}

// Text measured with the fonts Tk will draw it in, so the layout's rule holds on screen. One
// painting measures the same few texts many times: each is asked of Tk once.
class TkMetrics final : public chart::TextMetrics {
public:
    explicit TkMetrics(tk::Interp& tk) : _tk(tk) {}
    double width(const std::string& text, const chart::Font& f) const override {
        const std::string key = font_key(f) + '\n' + text;
        const auto it = _widths.find(key);
        if (it != _widths.end()) return it->second;
        double w = 0.0;
        try {
            w = std::stod(_tk.call_text({"font", "measure", chart_font(f), text}));
        } catch (...) {
            w = chart::estimated_metrics().width(text, f);
        }
        return _widths[key] = w;
    }
    double linespace(const chart::Font& f) const override {
        const std::string key = font_key(f);
        const auto it = _linespaces.find(key);
        if (it != _linespaces.end()) return it->second;
        double ls = 0.0;
        try {
            ls = std::stod(_tk.call_text({"font", "metrics", chart_font(f), "-linespace"}));
        } catch (...) {
            ls = chart::estimated_metrics().linespace(f);
        }
        return _linespaces[key] = ls;
    }

private:
    static std::string font_key(const chart::Font& f) {
        return f.family + '\n' + std::to_string(f.size) + (f.bold ? " bold" : "");
    }

    tk::Interp& _tk;
    mutable std::map<std::string, double> _widths;
    mutable std::map<std::string, double> _linespaces;
};

}  // namespace

void App::_build_chart_canvas() {
    const std::string canvas = widget("chart_canvas");
    _tk.call({"canvas", canvas, "-width", 420, "-height", 260});
    _tk.call({"grid", canvas, "-row", 1, "-column", 0, "-sticky", "nsew", "-padx", 10, "-pady", pad(0, 10)});
    try {
        _tk.call({canvas, "configure", "-bg", THEME_CARD_2, "-highlightthickness", 0});
    } catch (...) {
    }
    // The figure follows the canvas's size, as a plotting widget would.
    _tk.create_command(CMD_CHART_RESIZE, [this] { _chart_paint(); });
    _tk.call({"bind", canvas, "<Configure>", Obj::list({CMD_CHART_RESIZE})});
    _chart_paint();
}

void App::_chart_paint() {
    const std::string canvas = widget("chart_canvas");
    int w = std::stoi(_tk.call_text({"winfo", "width", canvas}));
    int h = std::stoi(_tk.call_text({"winfo", "height", canvas}));
    if (w <= 1 || h <= 1) {
        // Not laid out yet: the figure's own size.
        w = 420;
        h = 260;
    }
    const TkMetrics metrics(_tk);
    const chart::Drawing d = _chart->shown ? chart::layout_result(*_chart->shown, _chart->shown_pair, w, h, metrics)
                                           : chart::layout_initial(w, h, metrics);
    _tk.call({canvas, "delete", "all"});
    for (const chart::RectOp& r : d.rects)
        _tk.call({canvas, "create", "rectangle", r.x0, r.y0, r.x1, r.y1, "-fill", r.fill, "-outline", r.outline,
                  "-width", 1, "-tags", r.tag});
    for (const chart::LineOp& l : d.lines) {
        if (l.points.size() < 2) continue;
        std::vector<Obj> coords;
        coords.reserve(l.points.size() * 2);
        for (const chart::Point& p : l.points) {
            coords.emplace_back(p.x);
            coords.emplace_back(p.y);
        }
        _tk.call({canvas, "create", "line", Obj::list(coords), "-fill", l.color, "-width", l.width, "-tags", l.tag});
    }
    for (const chart::TextOp& t : d.texts)
        _tk.call({canvas, "create", "text", t.x, t.y, "-text", t.text, "-fill", t.color, "-font", chart_font(t.font),
                  "-anchor", t.anchor.empty() ? std::string("center") : t.anchor, "-angle", t.angle, "-tags", t.tag});
}

void App::_chart_schedule() {
    const std::string pair = chart::chart_pair(_tk.get_var(var_name("symbol")));
    const std::shared_ptr<Chart> c = _chart;
    const auto start = c->schedule.step(system_clock().now(), pair, c->_chart_fetching.load());
    if (!start) return;
    c->_chart_fetching.store(true);
    // The start-up fetch refuses a bad row; later ones leave such a row out.
    const chart::RowPolicy policy =
        c->first_fetch_done ? chart::RowPolicy::skip_bad_rows : chart::RowPolicy::fail_on_bad_row;
    c->first_fetch_done = true;
    try {
        std::thread([c, root = _config.exchange_url, ca = _config.ca_file, p = *start, policy] {
            try {
                c->_chart_data_q.push(chart::fetch_day(root, p, ca, policy));
            } catch (...) {
            }
            c->_chart_fetching.store(false);
        }).detach();
    } catch (...) {
        // No thread: the schedule tries again at its next turn.
        c->_chart_fetching.store(false);
    }
}

void App::_chart_drain() {
    while (auto item = _chart->_chart_data_q.try_pop()) {
        if (item->held) continue;  // the exchange asked us to wait: what is shown stays
        const bool has_data = item->series && !item->series->close.empty() && !item->series->open_ms.empty();
        try {
            _chart->shown = std::move(*item);
            _chart->shown_pair = chart::chart_pair(_tk.get_var(var_name("symbol")));
            _chart_paint();
        } catch (...) {
            // A chart that cannot be drawn leaves the rest of the queue to the next pass;
            // a notice that cannot be drawn does not hold up the results behind it.
            if (has_data) return;
        }
    }
}

#else  // built without the plotting layer: the card shows its notice and nothing runs here

void App::_build_chart_canvas() {}
void App::_chart_paint() {}
void App::_chart_schedule() {}
void App::_chart_drain() {}

#endif

}  // namespace velmora
