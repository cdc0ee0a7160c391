#include "app/chart/chart_layout.h"

#include "app/chart/chart_style.h"
#include "app/chart/chart_ticks.h"

#include <algorithm>
#include <cmath>
#include <limits>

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
// Below this height (a short window, large system fonts) tilted labels and a title above the
// plot would leave almost no plot: labels go flat, showing the time only, and the title moves
// into the plot's corner.
constexpr double kCompactHeight = 160.0;

Font font(style::FontSpec f, int size) { return Font{std::string(f.family), size, f.bold}; }
Font font(style::FontSpec f) { return font(f, f.size); }

// A rough width of `text` in the tick font, enough to keep labels inside the figure.
double text_width(const std::string& text, int size_pt) {
    return static_cast<double>(text.size()) * pt(size_pt) * 0.62;
}

enum class Grid { on, off };
enum class XKind { unit, time };

struct Axes {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    Range xr, yr;
    XKind xkind = XKind::unit;
    bool compact = false;
    std::vector<Tick> xticks, yticks;

    double px(double v) const { return x0 + xr.frac(v) * (x1 - x0); }
    double py(double v) const { return y1 - yr.frac(v) * (y1 - y0); }
};

// Places the plot area and picks the ticks for the given ranges.
Axes make_axes(int w, int h, Range xr, Range yr, XKind xkind) {
    Axes a;
    a.xr = xr;
    a.yr = yr;
    a.xkind = xkind;
    a.compact = h < kCompactHeight;
    a.y0 = a.compact ? std::min(pt(3.0), 0.1 * h) : (1.0 - kTop) * h;
    double bottom = kBottom * h;
    if (a.compact) {
        bottom = kTickLen + kTickPad + pt(style::TICK_LABEL_SIZE) * 1.4 + 2.0;
    } else if (xkind == XKind::time) {
        // Room for the tilted date labels, so their lower ends stay on the figure.
        const double tilt = kDateLabelAngle * 3.14159265358979 / 180.0;
        const double extent = text_width("00-00 00:00", style::TICK_LABEL_SIZE) * std::sin(tilt) +
                              pt(style::TICK_LABEL_SIZE) * 1.2 * std::cos(tilt);
        bottom = std::max(kBottomDates * h, kTickLen + kTickPad + extent + 2.0);
    }
    a.y1 = std::max(a.y0, h - bottom);
    const int max_y = std::clamp(static_cast<int>((a.y1 - a.y0) / 28.0) + 1, 2, 9);
    a.yticks = value_ticks(yr, max_y);

    // Wide price labels push the plot area right rather than off the figure's edge.
    double widest = 0.0;
    for (const auto& t : a.yticks) widest = std::max(widest, text_width(t.label, style::TICK_LABEL_SIZE));
    a.x1 = kRight * w;
    a.x0 = std::min(std::max(kLeft * w, widest + kTickLen + kTickPad + 2.0), a.x1);

    const int max_x = std::max(1, static_cast<int>((a.x1 - a.x0) / (a.compact ? 55.0 : 40.0)));
    a.xticks = xkind == XKind::time ? time_ticks(xr, max_x) : value_ticks(xr, max_x);
    return a;
}

Drawing figure(int w, int h) {
    Drawing d;
    d.width = std::max(w, 1);
    d.height = std::max(h, 1);
    d.background = std::string(style::THEME_CARD_2);
    d.rects.push_back({0, 0, static_cast<double>(d.width), static_cast<double>(d.height), d.background, "", "figure"});
    return d;
}

void draw_axes(Drawing& d, const Axes& a, Grid grid) {
    d.plot = {a.x0, a.y0, a.x1, a.y1, std::string(style::THEME_CARD_2), "", "face"};
    d.rects.push_back(d.plot);

    if (grid == Grid::on) {
        const std::string color = blend_color(style::THEME_BORDER, style::THEME_CARD_2, style::GRID_ALPHA);
        for (const auto& t : a.xticks)
            d.lines.push_back({{{a.px(t.value), a.y0}, {a.px(t.value), a.y1}}, color, kThin, "grid"});
        for (const auto& t : a.yticks)
            d.lines.push_back({{{a.x0, a.py(t.value)}, {a.x1, a.py(t.value)}}, color, kThin, "grid"});
    }
}

void draw_frame_and_ticks(Drawing& d, const Axes& a) {
    const std::string border(style::THEME_BORDER);
    d.lines.push_back({{{a.x0, a.y0}, {a.x1, a.y0}, {a.x1, a.y1}, {a.x0, a.y1}, {a.x0, a.y0}}, border, kThin, "frame"});

    const std::string muted(style::THEME_MUTED);
    const Font tick_font = font(style::DEFAULT_TEXT_FONT, style::TICK_LABEL_SIZE);
    for (const auto& t : a.yticks) {
        const double y = a.py(t.value);
        d.lines.push_back({{{a.x0 - kTickLen, y}, {a.x0, y}}, muted, kThin, "tick"});
        d.texts.push_back({a.x0 - kTickLen - kTickPad, y, t.label, muted, tick_font, "e", 0.0, "ticklabel"});
    }
    for (const auto& t : a.xticks) {
        const double x = a.px(t.value);
        d.lines.push_back({{{x, a.y1}, {x, a.y1 + kTickLen}}, muted, kThin, "tick"});
        if (a.xkind == XKind::time && a.compact) {
            const auto space = t.label.rfind(' ');
            const std::string clock = space == std::string::npos ? t.label : t.label.substr(space + 1);
            d.texts.push_back({x, a.y1 + kTickLen + kTickPad, clock, muted, tick_font, "n", 0.0, "ticklabel"});
        } else if (a.xkind == XKind::time)
            d.texts.push_back(
                {x, a.y1 + kTickLen + kTickPad, t.label, muted, tick_font, "ne", kDateLabelAngle, "ticklabel"});
        else
            d.texts.push_back({x, a.y1 + kTickLen + kTickPad, t.label, muted, tick_font, "n", 0.0, "ticklabel"});
    }
}

void draw_title(Drawing& d, const Axes& a, const std::string& title) {
    if (title.empty()) return;
    if (a.compact) {
        d.texts.push_back({a.x0 + kTickPad, a.y0 + kTickPad, title, std::string(style::DEFAULT_TEXT_COLOR),
                           font(style::DEFAULT_TITLE_FONT, style::TICK_LABEL_SIZE + 1), "nw", 0.0, "title"});
        return;
    }
    d.texts.push_back({(a.x0 + a.x1) / 2.0, a.y0 - kTitlePad, title, std::string(style::DEFAULT_TEXT_COLOR),
                       font(style::DEFAULT_TITLE_FONT), "s", 0.0, "title"});
}

const Range kUnit{0.5, 0.5};

} // namespace

Drawing layout_initial(int width_px, int height_px) {
    Drawing d = figure(width_px, height_px);
    const Axes a = make_axes(d.width, d.height, kUnit, kUnit, XKind::unit);
    draw_axes(d, a, Grid::on);
    draw_frame_and_ticks(d, a);
    return d;
}

Drawing layout_no_data(const std::string& title_pair, int width_px, int height_px) {
    Drawing d = figure(width_px, height_px);
    const Axes a = make_axes(d.width, d.height, kUnit, kUnit, XKind::unit);
    draw_axes(d, a, Grid::off);
    draw_frame_and_ticks(d, a);
    draw_title(d, a, title_pair);
    d.texts.push_back({a.px(0.5), a.py(0.5), std::string(style::NO_DATA_TEXT), std::string(style::THEME_MUTED),
                       font(style::DEFAULT_TEXT_FONT), "center", 0.0, "nodata"});
    return d;
}

Drawing layout_chart(const Series& series, const std::string& pair, int width_px, int height_px) {
    const std::size_t n = std::min(series.open_ms.size(), series.close.size());
    if (n == 0) return layout_no_data(pair, width_px, height_px);

    // Ranges over the points that can be drawn; non-finite prices leave gaps in the line.
    double tmin = std::numeric_limits<double>::infinity(), tmax = -tmin;
    double vmin = tmin, vmax = -tmin;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(series.close[i])) continue;
        const double t = static_cast<double>(series.open_ms[i]) / 1000.0;
        tmin = std::min(tmin, t), tmax = std::max(tmax, t);
        vmin = std::min(vmin, series.close[i]), vmax = std::max(vmax, series.close[i]);
    }
    Range yr = kUnit;
    if (vmin <= vmax) {
        yr = data_range(vmin, vmax, kDataMargin);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(series.open_ms[i]) / 1000.0;
            tmin = std::min(tmin, t), tmax = std::max(tmax, t);
        }
    }
    // Candles closer than a second (one candle) get an hour either side, so ticks show.
    const Range xr = tmax - tmin >= 1.0 ? data_range(tmin, tmax, kDataMargin) : Range{tmin * 0.5 + tmax * 0.5, 3600.0};

    Drawing d = figure(width_px, height_px);
    const Axes a = make_axes(d.width, d.height, xr, yr, XKind::time);
    draw_axes(d, a, Grid::on);

    LineOp segment{{}, std::string(style::DEFAULT_LINE_COLOR), pt(style::DEFAULT_LINE_WIDTH_PT), "price"};
    auto flush = [&] {
        if (segment.points.size() >= 2) d.lines.push_back(segment);
        segment.points.clear();
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(series.close[i])) {
            flush();
            continue;
        }
        segment.points.push_back({a.px(static_cast<double>(series.open_ms[i]) / 1000.0), a.py(series.close[i])});
    }
    flush();

    draw_frame_and_ticks(d, a);
    draw_title(d, a, pair);
    return d;
}

Drawing layout_result(const FetchResult& result, const std::string& current_chart_pair, int width_px, int height_px) {
    const ResultView view = view_for_result(result, current_chart_pair);
    return view.has_data ? layout_chart(*result.series, view.title, width_px, height_px)
                         : layout_no_data(view.title, width_px, height_px);
}

ResultView view_for_result(const FetchResult& result, const std::string& current_chart_pair) {
    const bool has_data = result.series && !result.series->open_ms.empty() && !result.series->close.empty();
    return has_data ? ResultView{true, result.pair} : ResultView{false, current_chart_pair};
}

} // namespace velmora::chart
