#include "app/chart/chart_layout.h"

#include "app/chart/chart_style.h"
#include "app/chart/chart_ticks.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

namespace velmora::chart {

namespace {

// Sizes are given in points of the 100-dpi figure, as the plotting defaults are.
constexpr double kPxPerPt = style::FIGURE_DPI / 72.0;
constexpr double pt(double points) { return points * kPxPerPt; }

constexpr double kTickLen = pt(3.5);
constexpr double kTickPad = pt(3.5);
constexpr double kThin = pt(0.8); // frame, grid and tick lines
constexpr double kTitlePad = pt(6.0);

// The single plot cell's share of the figure; the bottom grows for tilted date labels.
constexpr double kLeft = 0.125, kRight = 0.9, kTop = 0.88, kBottom = 0.11, kBottomDates = 0.2;
constexpr double kDataMargin = 0.05; // of the data span, on each side of both axes
constexpr double kDateLabelAngle = 30.0;

// A short canvas spends fewer pixels on ticks and gaps, and titles one size above the ticks.
constexpr double kShortTick = 3.0;
constexpr double kGap = 2.0;
constexpr int kSmallTitleSize = style::TICK_LABEL_SIZE + 1;

Font font(style::FontSpec f, int size) { return Font{std::string(f.family), size, f.bold}; }
Font font(style::FontSpec f) { return font(f, f.size); }
Font tick_font() { return font(style::DEFAULT_TEXT_FONT, style::TICK_LABEL_SIZE); }
Font note_font() { return font(style::DEFAULT_TEXT_FONT); }

class EstimatedMetrics final : public TextMetrics {
public:
    // Capitals are wider than digits and small letters; the factors err on the wide side.
    double width(const std::string& text, const Font& f) const override {
        double em = 0.0;
        for (const unsigned char c : text) {
            if ((c & 0xC0) == 0x80) continue; // UTF-8 continuation byte
            em += c == ' ' ? 0.35 : std::isupper(c) ? 0.75 : 0.62;
        }
        return em * pt(f.size) * (f.bold ? 1.1 : 1.0);
    }
    double linespace(const Font& f) const override { return pt(f.size) * 1.26; }
};

enum class Grid { on, off };
enum class XKind { unit, time };

// What a drawing shows, whatever the canvas leaves room for.
struct Content {
    Range xr, yr;
    XKind xkind = XKind::unit;
    Grid grid = Grid::on;
    std::string title;              // none when empty
    bool no_data = false;           // "NO DATA" in the middle of the plot
    const Series* series = nullptr; // the price line
};

struct Axes {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    Range xr, yr;

    double px(double v) const { return x0 + xr.frac(v) * (x1 - x0); }
    double py(double v) const { return y1 - yr.frac(v) * (y1 - y0); }
};

Drawing figure(int w, int h) {
    Drawing d;
    d.width = std::max(w, 1);
    d.height = std::max(h, 1);
    d.background = std::string(style::THEME_CARD_2);
    d.rects.push_back({0, 0, static_cast<double>(d.width), static_cast<double>(d.height), d.background, "", "figure"});
    return d;
}

// ---- geometry of text boxes --------------------------------------------------------------

constexpr double kEps = 1e-6;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Every corner within the rectangle x0..x1, y0..y1.
bool within(const std::vector<Point>& quad, double x0, double y0, double x1, double y1) {
    for (const Point& p : quad)
        if (p.x < x0 - kEps || p.y < y0 - kEps || p.x > x1 + kEps || p.y > y1 + kEps) return false;
    return true;
}

double project(const Point& p, double nx, double ny) { return p.x * nx + p.y * ny; }

// Separating-axis test for two convex quadrilaterals; touching edges do not count.
bool overlap(const std::vector<Point>& a, const std::vector<Point>& b) {
    for (const auto* q : {&a, &b}) {
        for (std::size_t i = 0; i < q->size(); ++i) {
            const Point& p0 = (*q)[i];
            const Point& p1 = (*q)[(i + 1) % q->size()];
            const double nx = p0.y - p1.y, ny = p1.x - p0.x;
            if (nx == 0.0 && ny == 0.0) continue;
            double amin = kInf, amax = -kInf, bmin = kInf, bmax = -kInf;
            for (const Point& p : a)
                amin = std::min(amin, project(p, nx, ny)), amax = std::max(amax, project(p, nx, ny));
            for (const Point& p : b)
                bmin = std::min(bmin, project(p, nx, ny)), bmax = std::max(bmax, project(p, nx, ny));
            const double slack = kEps * (std::fabs(nx) + std::fabs(ny));
            if (amax <= bmin + slack || bmax <= amin + slack) return false;
        }
    }
    return true;
}

std::vector<Point> rect_quad(double x0, double y0, double x1, double y1) {
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// Whether any two of the texts run into each other.
bool any_overlap(const std::vector<TextOp>& texts, const TextMetrics& m) {
    std::vector<std::vector<Point>> outlines;
    for (const auto& t : texts) outlines.push_back(text_outline(t, m));
    for (std::size_t i = 0; i < outlines.size(); ++i)
        for (std::size_t j = i + 1; j < outlines.size(); ++j)
            if (overlap(outlines[i], outlines[j])) return true;
    return false;
}

// ---- one attempt at a plot of the given detail -------------------------------------------

struct TickLabels {
    std::vector<Tick> ticks; // the ticks that keep a label
    std::vector<TextOp> labels;
};

// Price ticks: the most that fit the plot's height, each label whole on the canvas and clear
// of its neighbours. Nothing when not even one fits.
TickLabels price_ticks(const Content& c, const Axes& a, int max_ticks, double label_right, double h,
                       const TextMetrics& m) {
    const Font f = tick_font();
    const std::string muted(style::THEME_MUTED);
    for (int n = max_ticks; n >= 1; --n) {
        TickLabels out;
        for (const Tick& t : value_ticks(c.yr, n)) {
            TextOp label{label_right, a.py(t.value), t.label, muted, f, "e", 0.0, "ticklabel"};
            if (!within(text_outline(label, m), -kInf, 0.0, kInf, h)) continue;
            out.ticks.push_back(t);
            out.labels.push_back(std::move(label));
        }
        if (!out.labels.empty() && !any_overlap(out.labels, m)) return out;
    }
    return {};
}

// Time (or unit) ticks along the bottom: the most that fit the plot's width, each label whole
// on the canvas and clear of its neighbours; at least two, or nothing.
TickLabels bottom_ticks(const Content& c, const Axes& a, Detail level, double w, double h, double label_top,
                        const TextMetrics& m) {
    const Font f = tick_font();
    const std::string muted(style::THEME_MUTED);
    const bool time = c.xkind == XKind::time;
    const bool tilted = time && level == Detail::full;
    const double pitch = level == Detail::full ? 40.0 : m.width(time ? "00:00" : "0.0", f) + 4.0 * kGap;
    const int most = std::max(2, static_cast<int>((a.x1 - a.x0) / pitch));
    for (int n = most; n >= 2; --n) {
        TickLabels out;
        for (const Tick& t : time ? time_ticks(c.xr, n) : value_ticks(c.xr, n)) {
            std::string text = t.label;
            if (time && !tilted) {
                // A short canvas shows the clock only: the day is the last one.
                const auto space = text.rfind(' ');
                if (space != std::string::npos) text = text.substr(space + 1);
            }
            TextOp label{a.px(t.value), label_top, text, muted, f, tilted ? "ne" : "n", tilted ? kDateLabelAngle : 0.0,
                         "ticklabel"};
            if (!within(text_outline(label, m), 0.0, 0.0, w, h)) continue;
            out.ticks.push_back(t);
            out.labels.push_back(std::move(label));
        }
        if (out.labels.size() >= 2 && !any_overlap(out.labels, m)) return out;
    }
    return {};
}

// How far below its anchor a tilted date label reaches.
double tilted_label_depth(const TextMetrics& m) {
    const Font f = tick_font();
    const double tilt = kDateLabelAngle * std::numbers::pi / 180.0;
    return m.width("00-00 00:00", f) * std::sin(tilt) + m.linespace(f) * std::cos(tilt);
}

std::optional<Drawing> plot_layout(const Content& c, Detail level, int width_px, int height_px, const TextMetrics& m) {
    Drawing d = figure(width_px, height_px);
    d.detail = level;
    const double w = d.width, h = d.height;
    const bool full = level == Detail::full;
    const bool x_labels = level != Detail::no_x_labels;
    const bool beside = level == Detail::title_beside || level == Detail::no_x_labels;
    const bool titled = !c.title.empty();
    const double tick_len = full ? kTickLen : kShortTick;
    const double tick_pad = full ? kTickPad : kGap;

    const Font tf = tick_font();
    const double tick_ls = m.linespace(tf);
    const Font title_font = full ? font(style::DEFAULT_TITLE_FONT) : font(style::DEFAULT_TITLE_FONT, kSmallTitleSize);
    const double title_ls = titled ? m.linespace(title_font) : 0.0;
    const double title_w = titled ? m.width(c.title, title_font) : 0.0;

    // Rows: the title above (unless beside), the plot, the bottom labels.
    const double label_room = x_labels ? tick_len + tick_pad + tick_ls + kGap : tick_ls / 2.0 + kGap;
    double top = titled && !beside ? title_ls + (full ? kTitlePad : kGap) + kGap : tick_ls / 2.0 + kGap;
    double bottom = label_room;
    if (full) {
        top = std::max((1.0 - kTop) * h, top);
        bottom = c.xkind == XKind::time ? std::max(kBottomDates * h, tick_len + tick_pad + tilted_label_depth(m) + kGap)
                                        : std::max(kBottom * h, label_room);
    }
    Axes a;
    a.xr = c.xr;
    a.yr = c.yr;
    a.y0 = top;
    a.y1 = h - bottom;
    const double plot_h = a.y1 - a.y0;
    const double least = c.series ? 2.0 * tick_ls : c.no_data ? m.linespace(note_font()) + 2.0 * kGap : tick_ls;
    if (plot_h < h / 2.0 || plot_h < least) return std::nullopt;

    // Columns: price labels, the plot, the title when beside. The price labels are chosen
    // first, as their width sets the plot's left edge.
    const int max_y = full ? std::clamp(static_cast<int>(plot_h / 28.0) + 1, 2, 9)
                           : std::clamp(static_cast<int>(plot_h / (1.6 * tick_ls)) + 1, 1, 9);
    TickLabels ys = price_ticks(c, a, max_y, 0.0, h, m);
    if (ys.labels.empty()) return std::nullopt;
    double widest = 0.0;
    for (const auto& l : ys.labels) widest = std::max(widest, m.width(l.text, tf));
    a.x1 = beside && titled ? w - title_w - 3.0 * kGap : kRight * w;
    a.x0 = std::max(full ? kLeft * w : kGap, widest + tick_len + tick_pad + kGap);
    if (a.x1 - a.x0 < w / 2.0) return std::nullopt;
    for (auto& l : ys.labels) l.x = a.x0 - tick_len - tick_pad;

    TickLabels xs;
    if (x_labels) {
        xs = bottom_ticks(c, a, level, w, h, a.y1 + tick_len + tick_pad, m);
        if (xs.labels.empty()) return std::nullopt;
    } else if (c.xkind == XKind::time) {
        // Grid lines still mark the hours.
        xs.ticks = time_ticks(c.xr, std::max(1, static_cast<int>((a.x1 - a.x0) / 60.0)));
    }

    d.plot = {a.x0, a.y0, a.x1, a.y1, std::string(style::THEME_CARD_2), "", "face"};
    d.rects.push_back(d.plot);
    if (c.grid == Grid::on) {
        const std::string color = blend_color(style::THEME_BORDER, style::THEME_CARD_2, style::GRID_ALPHA);
        for (const auto& t : xs.ticks)
            d.lines.push_back({{{a.px(t.value), a.y0}, {a.px(t.value), a.y1}}, color, kThin, "grid"});
        for (const auto& t : ys.ticks)
            d.lines.push_back({{{a.x0, a.py(t.value)}, {a.x1, a.py(t.value)}}, color, kThin, "grid"});
    }

    if (c.series) {
        const Series& s = *c.series;
        const std::size_t n = std::min(s.open_ms.size(), s.close.size());
        LineOp segment{{}, std::string(style::DEFAULT_LINE_COLOR), pt(style::DEFAULT_LINE_WIDTH_PT), "price"};
        auto flush = [&] {
            if (segment.points.size() >= 2) d.lines.push_back(segment);
            segment.points.clear();
        };
        for (std::size_t i = 0; i < n; ++i) {
            if (!std::isfinite(s.close[i])) {
                flush(); // non-finite prices leave gaps in the line
                continue;
            }
            segment.points.push_back({a.px(static_cast<double>(s.open_ms[i]) / 1000.0), a.py(s.close[i])});
        }
        flush();
    }

    const std::string border(style::THEME_BORDER);
    const std::string muted(style::THEME_MUTED);
    d.lines.push_back({{{a.x0, a.y0}, {a.x1, a.y0}, {a.x1, a.y1}, {a.x0, a.y1}, {a.x0, a.y0}}, border, kThin, "frame"});
    for (const auto& t : ys.ticks) {
        const double y = a.py(t.value);
        d.lines.push_back({{{a.x0 - tick_len, y}, {a.x0, y}}, muted, kThin, "tick"});
    }
    for (const auto& t : xs.ticks) {
        const double x = a.px(t.value);
        d.lines.push_back({{{x, a.y1}, {x, a.y1 + tick_len}}, muted, kThin, "tick"});
    }
    d.texts = ys.labels;
    d.texts.insert(d.texts.end(), xs.labels.begin(), xs.labels.end());

    if (titled) {
        const std::string color(style::DEFAULT_TEXT_COLOR);
        if (beside)
            d.texts.push_back({a.x1 + 2.0 * kGap, a.y0, c.title, color, title_font, "nw", 0.0, "title"});
        else
            d.texts.push_back(
                {(a.x0 + a.x1) / 2.0, a.y0 - (full ? kTitlePad : kGap), c.title, color, title_font, "s", 0.0, "title"});
    }
    if (c.no_data)
        d.texts.push_back(
            {a.px(0.5), a.py(0.5), std::string(style::NO_DATA_TEXT), muted, note_font(), "center", 0.0, "nodata"});

    // Whatever the sizes, the rule holds or this detail does not fit.
    const auto plot_quad = rect_quad(a.x0, a.y0, a.x1, a.y1);
    for (const auto& t : d.texts) {
        const auto q = text_outline(t, m);
        if (!within(q, 0.0, 0.0, w, h)) return std::nullopt;
        const bool placed_right = t.tag == "nodata" ? within(q, a.x0, a.y0, a.x1, a.y1) : !overlap(q, plot_quad);
        if (!placed_right) return std::nullopt;
    }
    if (any_overlap(d.texts, m)) return std::nullopt;
    return d;
}

// No room for a plot: the title, and "NO DATA" after it for a failed fetch, on one row.
Drawing row_layout(const Content& c, int width_px, int height_px, const TextMetrics& m) {
    Drawing d = figure(width_px, height_px);
    d.detail = Detail::empty;
    const double w = d.width, h = d.height;
    struct Piece {
        std::string text;
        Font font;
        std::string color;
        std::string tag;
    };
    std::vector<Piece> pieces;
    if (!c.title.empty())
        pieces.push_back({c.title, font(style::DEFAULT_TITLE_FONT, kSmallTitleSize),
                          std::string(style::DEFAULT_TEXT_COLOR), "title"});
    if (c.no_data)
        pieces.push_back({std::string(style::NO_DATA_TEXT), tick_font(), std::string(style::THEME_MUTED), "nodata"});
    double x = 2.0 * kGap;
    for (const Piece& p : pieces) {
        const double pw = m.width(p.text, p.font);
        if (m.linespace(p.font) > h || x + pw > w - kGap) continue;
        d.texts.push_back({x, h / 2.0, p.text, p.color, p.font, "w", 0.0, p.tag});
        d.detail = Detail::title_only;
        x += pw + 4.0 * kGap;
    }
    return d;
}

Drawing lay_out(const Content& c, int width_px, int height_px, const TextMetrics& m) {
    for (const Detail level : {Detail::full, Detail::compact, Detail::title_beside, Detail::no_x_labels})
        if (auto d = plot_layout(c, level, width_px, height_px, m)) return *std::move(d);
    return row_layout(c, width_px, height_px, m);
}

const Range kUnit{0.5, 0.5};

} // namespace

const TextMetrics& estimated_metrics() {
    static const EstimatedMetrics metrics;
    return metrics;
}

std::vector<Point> text_outline(const TextOp& t, const TextMetrics& m) {
    const double w = m.width(t.text, t.font);
    const double h = m.linespace(t.font);
    // The box's top-left corner relative to the anchor point, before turning.
    const std::string& a = t.anchor;
    const bool left = a == "w" || a == "nw" || a == "sw";
    const bool right = a == "e" || a == "ne" || a == "se";
    const bool top = a == "n" || a == "ne" || a == "nw";
    const bool bottom = a == "s" || a == "se" || a == "sw";
    const double dx = left ? 0.0 : right ? -w : -w / 2.0;
    const double dy = top ? 0.0 : bottom ? -h : -h / 2.0;
    const double r = t.angle * std::numbers::pi / 180.0;
    const double cs = std::cos(r), sn = std::sin(r);
    std::vector<Point> out;
    for (const auto& [cx, cy] : {std::pair{dx, dy}, {dx + w, dy}, {dx + w, dy + h}, {dx, dy + h}})
        // Anticlockwise on the screen, whose y axis points down.
        out.push_back({t.x + cx * cs + cy * sn, t.y - cx * sn + cy * cs});
    return out;
}

Drawing layout_initial(int width_px, int height_px, const TextMetrics& metrics) {
    Content c;
    c.xr = c.yr = kUnit;
    return lay_out(c, width_px, height_px, metrics);
}

Drawing layout_no_data(const std::string& title_pair, int width_px, int height_px, const TextMetrics& metrics) {
    Content c;
    c.xr = c.yr = kUnit;
    c.grid = Grid::off;
    c.title = title_pair;
    c.no_data = true;
    return lay_out(c, width_px, height_px, metrics);
}

Drawing layout_chart(const Series& series, const std::string& pair, int width_px, int height_px,
                     const TextMetrics& metrics) {
    const std::size_t n = std::min(series.open_ms.size(), series.close.size());
    if (n == 0) return layout_no_data(pair, width_px, height_px, metrics);

    // Ranges over the points that can be drawn.
    double tmin = std::numeric_limits<double>::infinity(), tmax = -tmin;
    double vmin = tmin, vmax = -tmin;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(series.close[i])) continue;
        const double t = static_cast<double>(series.open_ms[i]) / 1000.0;
        tmin = std::min(tmin, t), tmax = std::max(tmax, t);
        vmin = std::min(vmin, series.close[i]), vmax = std::max(vmax, series.close[i]);
    }
    Content c;
    c.yr = kUnit;
    if (vmin <= vmax) {
        c.yr = data_range(vmin, vmax, kDataMargin);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(series.open_ms[i]) / 1000.0;
            tmin = std::min(tmin, t), tmax = std::max(tmax, t);
        }
    }
    // Candles closer than a second (one candle) get an hour either side, so ticks show.
    c.xr = tmax - tmin >= 1.0 ? data_range(tmin, tmax, kDataMargin) : Range{tmin * 0.5 + tmax * 0.5, 3600.0};
    c.xkind = XKind::time;
    c.title = pair;
    c.series = &series;
    return lay_out(c, width_px, height_px, metrics);
}

Drawing layout_result(const FetchResult& result, const std::string& current_chart_pair, int width_px, int height_px,
                      const TextMetrics& metrics) {
    const ResultView view = view_for_result(result, current_chart_pair);
    return view.has_data ? layout_chart(*result.series, view.title, width_px, height_px, metrics)
                         : layout_no_data(view.title, width_px, height_px, metrics);
}

ResultView view_for_result(const FetchResult& result, const std::string& current_chart_pair) {
    const bool has_data = result.series && !result.series->open_ms.empty() && !result.series->close.empty();
    return has_data ? ResultView{true, result.pair} : ResultView{false, current_chart_pair};
}

} // namespace velmora::chart
