/*
 * Tests the chart layout. layout_chart, layout_no_data, layout_initial and layout_result turn a
 * Series, or its absence, into a Drawing of tagged rects, lines and texts for a canvas of a given
 * size; value_ticks, blend_color and text_outline are checked on their own. The helpers select
 * drawing parts by tag and apply two rules to any Drawing: expect_sound for finite coordinates and
 * a price line inside the plot area, and expect_readable for texts that stay on the canvas, off
 * the plot and clear of each other. Time labels follow the process's local zone, so tests fix one
 * with LocalZone before laying out.
 */
#include "app/chart/chart_layout.h"
#include "app/chart/chart_style.h"
#include "app/chart/chart_ticks.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

using namespace velmora::chart;
using velmora::testing::LocalZone;
namespace st = velmora::chart::style;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kDayStartMs = 1718323200000; // 2024-06-14 00:00:00 UTC
// A range widened by 5 % each side spans 1.1 times the data, so each extreme lies 0.05/1.1 ≈
// 0.0455 of the plot span in from its edge.
constexpr double kEdge = 0.05 / 1.1;                // where the data's extremes sit: a 5 % margin each side

// Returns pointers into the Drawing, valid only while it lives, in drawing order.
std::vector<const LineOp*> lines(const Drawing& d, const std::string& tag) {
    std::vector<const LineOp*> out;
    for (const auto& l : d.lines)
        if (l.tag == tag) out.push_back(&l);
    return out;
}

std::vector<const TextOp*> texts(const Drawing& d, const std::string& tag) {
    std::vector<const TextOp*> out;
    for (const auto& t : d.texts)
        if (t.tag == tag) out.push_back(&t);
    return out;
}

// Tick labels of the y axis stand left of it ("e"), those of the x axis below it.
std::vector<const TextOp*> y_labels(const Drawing& d) {
    std::vector<const TextOp*> out;
    for (const auto* t : texts(d, "ticklabel"))
        if (t->anchor == "e") out.push_back(t);
    return out;
}
// Anything not anchored "e" counts as an x label, tilted "ne" labels and flat ones alike.
std::vector<const TextOp*> x_labels(const Drawing& d) {
    std::vector<const TextOp*> out;
    for (const auto* t : texts(d, "ticklabel"))
        if (t->anchor != "e") out.push_back(t);
    return out;
}

// Every coordinate finite, every shape inside (or, for ticks and labels, around) the figure.
void expect_sound(const Drawing& d) {
    // Even a zero or negative requested size must yield a drawing at least one pixel each way.
    EXPECT_GE(d.width, 1);
    EXPECT_GE(d.height, 1);
    auto ok = [](double v) { return std::isfinite(v); };
    for (const auto& r : d.rects) EXPECT_TRUE(ok(r.x0) && ok(r.y0) && ok(r.x1) && ok(r.y1)) << r.tag;
    for (const auto& l : d.lines) {
        // A line needs two points; a lone point must be left out, not drawn.
        EXPECT_GE(l.points.size(), 2u) << l.tag;
        EXPECT_TRUE(ok(l.width)) << l.tag;
        for (const auto& p : l.points) EXPECT_TRUE(ok(p.x) && ok(p.y)) << l.tag;
    }
    for (const auto& t : d.texts) EXPECT_TRUE(ok(t.x) && ok(t.y)) << t.tag << " " << t.text;
    EXPECT_LE(d.plot.x0, d.plot.x1);
    EXPECT_LE(d.plot.y0, d.plot.y1);
    EXPECT_GE(d.plot.x0, 0.0);
    EXPECT_GE(d.plot.y0, 0.0);
    EXPECT_LE(d.plot.x1, d.width);
    EXPECT_LE(d.plot.y1, d.height);
    // The tolerance grows with canvas size; at 420x260 it is 1e-9 × 681 ≈ 6.8e-7.
    const double slack = 1e-9 * (1.0 + d.width + d.height);
    // Only the price line must stay inside the plot; frame, ticks and labels may stand around it.
    for (const auto* l : lines(d, "price"))
        for (const auto& p : l->points) {
            EXPECT_GE(p.x, d.plot.x0 - slack);
            EXPECT_LE(p.x, d.plot.x1 + slack);
            EXPECT_GE(p.y, d.plot.y0 - slack);
            EXPECT_LE(p.y, d.plot.y1 + slack);
        }
}

// An upright box in canvas pixels, with y growing downwards.
struct Box {
    double x0, y0, x1, y1;
};

// A text's box on the canvas from its anchor, worked out here independently of the layout.
// A turned text gets the upright box around its turned outline.
Box box_of(const TextOp& t, const TextMetrics& m) {
    const double w = m.width(t.text, t.font), h = m.linespace(t.font);
    // "center" has to be mapped to no letters first: it contains both 'e' and 'n', which the
    // searches below would otherwise take as right and top.
    const std::string a = t.anchor == "center" ? "" : t.anchor;
    // Offsets of the box's left and top from the anchor point: "w" puts the point at the left
    // edge, "e" at the right, and neither centres it; "n" and "s" do the same vertically.
    const double left = a.find('w') != std::string::npos ? 0.0 : a.find('e') != std::string::npos ? -w : -w / 2;
    const double top = a.find('n') != std::string::npos ? 0.0 : a.find('s') != std::string::npos ? -h : -h / 2;
    // The corners turn about the anchor point. Because y points down, the minus on sin makes a
    // positive angle turn anticlockwise on screen.
    const double r = t.angle * std::numbers::pi / 180.0;
    // Starts inverted, so the first corner sets the box.
    Box b{kInf, kInf, -kInf, -kInf};
    for (const double cx : {left, left + w})
        for (const double cy : {top, top + h}) {
            const double x = t.x + cx * std::cos(r) + cy * std::sin(r);
            const double y = t.y - cx * std::sin(r) + cy * std::cos(r);
            b = {std::min(b.x0, x), std::min(b.y0, y), std::max(b.x1, x), std::max(b.y1, y)};
        }
    return b;
}

bool boxes_meet(const Box& a, const Box& b) {
    // Boxes that only touch, or overlap by less than 1e-6, do not count as meeting.
    constexpr double e = 1e-6;
    return a.x0 < b.x1 - e && b.x0 < a.x1 - e && a.y0 < b.y1 - e && b.y0 < a.y1 - e;
}

// The rule for every canvas size: texts whole on the canvas and clear of each other, none but
// "NO DATA" over the plot area, and a plot (when there is one) at least half the canvas high.
void expect_readable(const Drawing& d, const TextMetrics& m) {
    // title_only and empty drawings carry no plot; every other detail level must have one with
    // tick labels.
    const bool has_plot = d.detail != Detail::title_only && d.detail != Detail::empty;
    if (has_plot) {
        EXPECT_GE(d.plot.y1 - d.plot.y0, d.height / 2.0);
        EXPECT_EQ(texts(d, "ticklabel").empty(), false);
    } else {
        EXPECT_TRUE(lines(d, "price").empty());
        EXPECT_TRUE(texts(d, "ticklabel").empty());
    }
    const Box plot{d.plot.x0, d.plot.y0, d.plot.x1, d.plot.y1};
    for (std::size_t i = 0; i < d.texts.size(); ++i) {
        const TextOp& t = d.texts[i];
        SCOPED_TRACE(t.tag + " " + t.text);
        const Box b = box_of(t, m);
        EXPECT_GE(b.x0, -1e-6);
        EXPECT_GE(b.y0, -1e-6);
        EXPECT_LE(b.x1, d.width + 1e-6);
        EXPECT_LE(b.y1, d.height + 1e-6);
        // "NO DATA" must lie wholly inside the plot when there is one; every other text must keep
        // off the plot.
        if (t.tag == "nodata") {
            EXPECT_TRUE(!has_plot || (b.x0 >= plot.x0 && b.x1 <= plot.x1 && b.y0 >= plot.y0 && b.y1 <= plot.y1));
        } else if (has_plot) {
            EXPECT_FALSE(boxes_meet(b, plot));
        }
        // Each text is compared with every earlier one, so every pair is checked once.
        for (std::size_t j = 0; j < i; ++j) {
            const TextOp& u = d.texts[j];
            // Same-angle tilted labels have overlapping upright boxes even when the text is clear,
            // so the perpendicular gap between their baselines is checked instead. At 30°, sin is
            // 0.5, so labels must stand two line heights apart horizontally.
            if (t.angle != 0.0 && u.angle == t.angle) {
                // Parallel turned labels: their lines stand a line's height apart.
                EXPECT_GE(std::fabs(t.x - u.x) * std::sin(t.angle * std::numbers::pi / 180.0),
                          m.linespace(t.font) - 1e-6)
                    << u.text;
            } else {
                EXPECT_FALSE(boxes_meet(b, box_of(u, m))) << "runs into " << u.tag << " " << u.text;
            }
        }
    }
}

// One day of 5-minute closes that wander between two known extremes.
Series day_series() {
    // 288 closes, 300000 ms apart, starting at kDayStartMs: a sine of amplitude 400 on a trend
    // rising 1.5 per step, so the prices neither rise nor fall throughout.
    Series s;
    for (int i = 0; i < 288; ++i) {
        s.open_ms.push_back(kDayStartMs + i * 300'000LL);
        s.close.push_back(67000.0 + 400.0 * std::sin(i / 20.0) + i * 1.5);
    }
    return s;
}

// "MM-DD HH:MM" read back as a wall-clock time in June 2024, as seconds since the epoch
// of that wall clock (i.e. UTC when the zone is UTC).
double wall_seconds(const std::string& label) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    // All four fields must be read, or the label is not in the dated format.
    EXPECT_EQ(std::sscanf(label.c_str(), "%2d-%2d %2d:%2d", &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min), 4)
        << label;
    // tm_mon counts from 0. timegm then treats the fields as UTC whatever the zone, so the result
    // is local wall time counted as if it were UTC.
    tm.tm_mon -= 1;
    return static_cast<double>(timegm(&tm));
}

} // namespace

// Lays out at the style's default size and checks the size, the face painted first as the opening
// rect, the frame and grid colours, tick and label styling, the title centred above the plot, and
// the order of drawing.
TEST(ChartLayout, TheFigureHasTheStyledLook) {
    LocalZone zone("UTC0");
    const Drawing d = layout_chart(day_series(), "BTCUSDC", st::FIGURE_WIDTH_PX, st::FIGURE_HEIGHT_PX);
    expect_sound(d);
    EXPECT_EQ(d.width, 420);
    EXPECT_EQ(d.height, 260);
    EXPECT_EQ(d.background, st::THEME_CARD_2);
    ASSERT_FALSE(d.rects.empty());
    EXPECT_EQ(d.rects.front().fill, st::THEME_CARD_2); // figure face, painted first
    EXPECT_EQ(d.rects.front().x1, 420);
    EXPECT_EQ(d.rects.front().y1, 260);
    EXPECT_EQ(d.plot.fill, st::THEME_CARD_2);
    EXPECT_GT(d.plot.x1 - d.plot.x0, 200.0); // the plot area is most of the figure
    EXPECT_GT(d.plot.y1 - d.plot.y0, 120.0);

    const auto frame = lines(d, "frame");
    ASSERT_EQ(frame.size(), 1u);
    EXPECT_EQ(frame[0]->color, st::THEME_BORDER);

    const auto grid = lines(d, "grid");
    ASSERT_FALSE(grid.empty());
    for (const auto* g : grid) EXPECT_EQ(g->color, "#182444"); // THEME_BORDER at 0.6 over the face

    ASSERT_FALSE(lines(d, "tick").empty());
    for (const auto* t : lines(d, "tick")) EXPECT_EQ(t->color, st::THEME_MUTED);
    for (const auto* t : texts(d, "ticklabel")) {
        EXPECT_EQ(t->color, st::THEME_MUTED);
        EXPECT_EQ(t->font.size, 8);
    }

    const auto title = texts(d, "title");
    ASSERT_EQ(title.size(), 1u);
    EXPECT_EQ(title[0]->text, "BTCUSDC");
    EXPECT_LT(title[0]->y, d.plot.y0);
    EXPECT_NEAR(title[0]->x, (d.plot.x0 + d.plot.x1) / 2, 1e-9);
    EXPECT_TRUE(texts(d, "nodata").empty());

    // Grid under the price line, frame and ticks over it.
    std::size_t last_grid = 0, first_price = d.lines.size(), first_frame = d.lines.size();
    for (std::size_t i = 0; i < d.lines.size(); ++i) {
        if (d.lines[i].tag == "grid") last_grid = i;
        if (d.lines[i].tag == "price") first_price = std::min(first_price, i);
        if (d.lines[i].tag == "frame") first_frame = std::min(first_frame, i);
    }
    EXPECT_LT(last_grid, first_price);
    EXPECT_LT(first_price, first_frame);
}

// The line must keep one point per close, strictly rightwards in time order, with y ranked by
// price for every pair. The first and last times and the lowest and highest prices sit kEdge
// inside the plot.
TEST(ChartLayout, PricesMapIntoThePlotAreaByTimeAndPrice) {
    LocalZone zone("UTC0");
    const Series s = day_series();
    const Drawing d = layout_chart(s, "BTCUSDC", 420, 260);
    expect_sound(d);
    const auto price = lines(d, "price");
    ASSERT_EQ(price.size(), 1u);
    const auto& pts = price[0]->points;
    ASSERT_EQ(pts.size(), s.close.size());

    for (std::size_t i = 1; i < pts.size(); ++i) EXPECT_GT(pts[i].x, pts[i - 1].x) << i;
    // Higher price, higher on screen (smaller y), for every pair of points.
    for (std::size_t i = 0; i < pts.size(); ++i)
        for (std::size_t j = i + 1; j < pts.size(); ++j)
            if (s.close[i] != s.close[j]) {
                // ASSERT ends the test at the first inverted pair instead of reporting every one
                // of the pairs that follow.
                ASSERT_EQ(s.close[i] > s.close[j], pts[i].y < pts[j].y) << i << "," << j;
            }

    // The extremes sit at the 5 % margins of the plot area.
    const double w = d.plot.x1 - d.plot.x0, h = d.plot.y1 - d.plot.y0;
    EXPECT_NEAR(pts.front().x, d.plot.x0 + kEdge * w, 1e-6);
    EXPECT_NEAR(pts.back().x, d.plot.x1 - kEdge * w, 1e-6);
    double ymin = kInf, ymax = -kInf;
    for (const auto& p : pts) ymin = std::min(ymin, p.y), ymax = std::max(ymax, p.y);
    EXPECT_NEAR(ymin, d.plot.y0 + kEdge * h, 1e-6);
    EXPECT_NEAR(ymax, d.plot.y1 - kEdge * h, 1e-6);
}

// Each label's value is mapped through the line's own lowest and highest points, so a label's y
// must match where the line draws that price. Steps must be even, with a mantissa of 1, 2, 2.5 or
// 5.
TEST(ChartLayout, PriceTicksAreNiceOrderedAndWhereTheLineSaysThePriceIs) {
    LocalZone zone("UTC0");
    const Series s = day_series();
    const Drawing d = layout_chart(s, "BTCUSDC", 420, 260);
    const auto& pts = lines(d, "price")[0]->points;
    // Pixel row of a price, from the line's own lowest and highest point.
    std::size_t lo = 0, hi = 0;
    for (std::size_t i = 0; i < s.close.size(); ++i) {
        if (s.close[i] < s.close[lo]) lo = i;
        if (s.close[i] > s.close[hi]) hi = i;
    }
    // Linear interpolation between the rows of the lowest and highest closes.
    auto row_of = [&](double v) {
        return pts[lo].y + (v - s.close[lo]) * (pts[hi].y - pts[lo].y) / (s.close[hi] - s.close[lo]);
    };

    const auto labels = y_labels(d);
    ASSERT_GE(labels.size(), 3u);
    ASSERT_LE(labels.size(), 9u);
    std::vector<double> values;
    for (const auto* t : labels) {
        std::size_t used = 0;
        // With used, stod must consume the whole label, so labels carry no units or separators.
        values.push_back(std::stod(t->text, &used));
        EXPECT_EQ(used, t->text.size()) << t->text;
        EXPECT_NEAR(t->y, row_of(values.back()), 1e-6) << t->text;
        EXPECT_GE(t->y, d.plot.y0 - 1e-9);
        EXPECT_LE(t->y, d.plot.y1 + 1e-9);
        EXPECT_LT(t->x, d.plot.x0);
    }
    const double step = values[1] - values[0];
    EXPECT_GT(step, 0.0);
    for (std::size_t i = 1; i < values.size(); ++i) EXPECT_NEAR(values[i] - values[i - 1], step, 1e-9);
    // The step divided by its power of ten: 250 gives 2.5 and 200 gives 2.
    const double mant = step / std::pow(10.0, std::floor(std::log10(step)));
    EXPECT_TRUE(std::fabs(mant - 1) < 1e-9 || std::fabs(mant - 2) < 1e-9 || std::fabs(mant - 2.5) < 1e-9 ||
                std::fabs(mant - 5) < 1e-9)
        << step;
}

// Covers zones with whole-hour, half-hour and negative offsets. Each label's wall time, shifted to
// UTC, must sit where the line puts that instant; labels must step evenly and fall on a whole-hour
// step that divides 24 h.
TEST(ChartLayout, TimeTicksFallOnWholeLocalHoursWithDateLabels) {
    struct Zone {
        const char* tz;
        double offset_s; // local minus UTC
    };
    for (const Zone z :
         {Zone{"UTC0", 0.0}, Zone{"CET-1", 3600.0}, Zone{"IST-5:30", 19800.0}, Zone{"<-0930>9:30", -34200.0}}) {
        SCOPED_TRACE(z.tz);
        LocalZone zone(z.tz);
        const Series s = day_series();
        const Drawing d = layout_chart(s, "BTCUSDC", 420, 260);
        const auto& pts = lines(d, "price")[0]->points;
        // Maps a UTC second to x by interpolating between the first and last points' positions.
        auto x_of = [&](double t) {
            const double t0 = s.open_ms.front() / 1000.0, t1 = s.open_ms.back() / 1000.0;
            return pts.front().x + (t - t0) * (pts.back().x - pts.front().x) / (t1 - t0);
        };

        const auto labels = x_labels(d);
        ASSERT_GE(labels.size(), 4u);
        double prev_x = -kInf, prev_t = -kInf, step = 0.0;
        std::vector<double> walls;
        for (const auto* t : labels) {
            SCOPED_TRACE(t->text);
            EXPECT_EQ(t->anchor, "ne"); // tilted, right end at the tick
            EXPECT_EQ(t->angle, 30.0);
            EXPECT_GT(t->y, d.plot.y1);
            // The tilted text's lower end (characters 0.6 em wide, tilted 30 degrees) stays on the figure.
            const double em = 8 * 100 / 72.0;
            EXPECT_LT(t->y + 0.5 * 0.6 * em * t->text.size() + 0.87 * em, d.height);
            const double wall = wall_seconds(t->text);
            walls.push_back(wall);
            // offset_s is local minus UTC, so subtracting it turns wall time back into UTC.
            const double utc = wall - z.offset_s;
            EXPECT_NEAR(t->x, x_of(utc), 1e-6);
            EXPECT_GE(t->x, d.plot.x0);
            EXPECT_LE(t->x, d.plot.x1);
            EXPECT_GT(t->x, prev_x);
            if (prev_t > -kInf) {
                // The step is taken from the first pair; every later pair must match it exactly.
                if (step == 0.0) step = utc - prev_t;
                EXPECT_EQ(utc - prev_t, step);
            }
            prev_x = t->x, prev_t = utc;
        }
        // Whole-hour steps that divide the day, counted on the local clock: 00:00, 04:00, ...
        EXPECT_EQ(std::fmod(step, 3600.0), 0.0) << step;
        EXPECT_EQ(std::fmod(86400.0, step), 0.0) << step;
        // wall counts local time from the epoch, so zero remainders mean ticks sit on multiples of
        // the step counted from local midnight.
        for (double wall : walls) EXPECT_EQ(std::fmod(wall, step), 0.0) << wall;
    }
}

// With no data there is no price line or grid, only the frame. The title uses text colour, and a
// muted "NO DATA" sits at the plot's centre.
TEST(ChartLayout, NoDataShowsTheEmptiedPlotAreaUnderTheGivenTitle) {
    const Drawing d = layout_no_data("ETHUSDC", 420, 260);
    expect_sound(d);
    EXPECT_TRUE(lines(d, "price").empty());
    EXPECT_TRUE(lines(d, "grid").empty());
    ASSERT_EQ(lines(d, "frame").size(), 1u);

    const auto title = texts(d, "title");
    ASSERT_EQ(title.size(), 1u);
    EXPECT_EQ(title[0]->text, "ETHUSDC");
    EXPECT_EQ(title[0]->color, st::THEME_TEXT);

    const auto note = texts(d, "nodata");
    ASSERT_EQ(note.size(), 1u);
    EXPECT_EQ(note[0]->text, "NO DATA");
    EXPECT_EQ(note[0]->color, st::THEME_MUTED);
    EXPECT_EQ(note[0]->anchor, "center");
    EXPECT_NEAR(note[0]->x, (d.plot.x0 + d.plot.x1) / 2, 1e-9);
    EXPECT_NEAR(note[0]->y, (d.plot.y0 + d.plot.y1) / 2, 1e-9);

    // The emptied axes keep their unit ranges.
    std::vector<std::string> ys, xs;
    for (const auto* t : y_labels(d)) ys.push_back(t->text);
    for (const auto* t : x_labels(d)) xs.push_back(t->text);
    // Both empty axes read 0.0 to 1.0 in steps of 0.2, the same labels value_ticks gives for 0..1
    // with room for eight.
    const std::vector<std::string> unit{"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"};
    EXPECT_EQ(ys, unit);
    EXPECT_EQ(xs, unit);
}

// The drawing before any fetch has a grid but no title, note or line.
TEST(ChartLayout, TheFigureAsBuiltHasGridAndNoTitle) {
    const Drawing d = layout_initial(420, 260);
    expect_sound(d);
    EXPECT_FALSE(lines(d, "grid").empty());
    EXPECT_TRUE(texts(d, "title").empty());
    EXPECT_TRUE(texts(d, "nodata").empty());
    EXPECT_TRUE(lines(d, "price").empty());
}

// Data is drawn under the pair it was fetched for, even after the current pair has changed. A
// missing series, an empty one, or one with times but no closes falls back to the current pair's
// title with "NO DATA".
TEST(ChartLayout, AResultIsDrawnUnderItsOwnPairAFailureUnderTheCurrentOne) {
    LocalZone zone("UTC0");
    struct Case {
        const char* name;
        FetchResult result;
        bool line;
        const char* title;
    };
    const Case cases[] = {
        {"data for the current pair", {"BTCUSDC", day_series()}, true, "BTCUSDC"},
        {"data for the pair before a change", {"ETHUSDC", day_series()}, true, "ETHUSDC"},
        {"failed fetch for an earlier pair", {"ETHUSDC", std::nullopt}, false, "BTCUSDC"},
        {"empty reply", {"ETHUSDC", Series{}}, false, "BTCUSDC"},
        {"times without closes", {"ETHUSDC", Series{{kDayStartMs}, {}}}, false, "BTCUSDC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto view = view_for_result(c.result, "BTCUSDC");
        EXPECT_EQ(view.has_data, c.line);
        EXPECT_EQ(view.title, c.title);

        const Drawing d = layout_result(c.result, "BTCUSDC", 420, 260);
        expect_sound(d);
        EXPECT_EQ(lines(d, "price").empty(), !c.line);
        EXPECT_EQ(texts(d, "nodata").size(), c.line ? 0u : 1u);
        ASSERT_EQ(texts(d, "title").size(), 1u);
        EXPECT_EQ(texts(d, "title")[0]->text, c.title);
    }
}

// Every odd series at every canvas size must stay sound and readable. price_points counts the
// points that survive, bounded by the shorter list. One point draws no line, and in the NaN and
// inf case only the run 1, 2 remains, because 3 stands between non-finite closes.
TEST(ChartLayout, DegenerateInputsGiveASoundDrawing) {
    LocalZone zone("UTC0");
    const std::int64_t t0 = kDayStartMs;
    struct Case {
        const char* name;
        Series s;
        std::size_t price_points; // points over all price lines
    };
    const Case cases[] = {
        {"empty", {}, 0},
        {"one point", {{t0}, {100.0}}, 0},
        {"two points", {{t0, t0 + 300'000}, {100.0, 101.0}}, 2},
        {"all prices equal", {{t0, t0 + 300'000, t0 + 600'000}, {5.0, 5.0, 5.0}}, 3},
        {"all prices zero", {{t0, t0 + 300'000}, {0.0, 0.0}}, 2},
        {"same open time", {{t0, t0, t0}, {1.0, 2.0, 3.0}}, 3},
        {"times out of order", {{t0 + 600'000, t0, t0 + 300'000, t0}, {1.0, 2.0, 3.0, 4.0}}, 4},
        {"gaps of NaN and inf", {{t0, t0 + 1, t0 + 2, t0 + 3, t0 + 4, t0 + 5}, {1.0, 2.0, kNaN, 3.0, kInf, -kInf}}, 2},
        {"only non-finite", {{t0, t0 + 1}, {kNaN, kInf}}, 0},
        {"extreme prices", {{t0, t0 + 1, t0 + 2}, {-1.7e308, 1.7e308, 0.0}}, 3},
        {"tiny prices", {{t0, t0 + 300'000}, {1e-12, 3e-12}}, 2},
        {"near-equal huge prices", {{t0, t0 + 300'000}, {1e20, 1e20 + 1e6}}, 2},
        {"extreme times",
         {{std::numeric_limits<std::int64_t>::min(), 0, std::numeric_limits<std::int64_t>::max()}, {1.0, 2.0, 3.0}},
         3},
        {"lists of different length", {{t0, t0 + 1, t0 + 2}, {1.0, 2.0}}, 2},
    };
    // The line is drawn where a plot fits; canvases too small for one draw less.
    const struct {
        // plot marks whether the line may be drawn: zero, negative, tiny and very thin canvases
        // draw none.
        int w, h;
        bool plot;
    } sizes[] = {{420, 260, true}, {1200, 800, true}, {0, 0, false},    {1, 1, false},
                 {3, 2, false},    {-5, -5, false},   {5000, 8, false}, {8, 5000, false}};
    for (const auto& c : cases) {
        for (const auto& z : sizes) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(z.w) + "x" + std::to_string(z.h));
            const Drawing d = layout_chart(c.s, "BTCUSDC", z.w, z.h);
            expect_sound(d);
            expect_readable(d, estimated_metrics());
            std::size_t n = 0;
            for (const auto* l : lines(d, "price")) n += l->points.size();
            EXPECT_EQ(n, z.plot ? c.price_points : 0u);
            // A tick label is never an empty string, even for extreme or degenerate ranges.
            for (const auto* t : texts(d, "ticklabel")) EXPECT_FALSE(t->text.empty());
        }
    }
}

// A zero-height price range is centred, so the line runs at the plot's mid-height, and 5.0 itself
// appears among the labels.
TEST(ChartLayout, EqualPricesDrawAFlatLineAcrossTheMiddle) {
    const Series s{{kDayStartMs, kDayStartMs + 300'000, kDayStartMs + 600'000}, {5.0, 5.0, 5.0}};
    const Drawing d = layout_chart(s, "BTCUSDC", 420, 260);
    const auto price = lines(d, "price");
    ASSERT_EQ(price.size(), 1u);
    for (const auto& p : price[0]->points) EXPECT_NEAR(p.y, (d.plot.y0 + d.plot.y1) / 2, 1e-9);
    // The price itself is among the labels, so the flat line reads.
    bool found = false;
    for (const auto* t : y_labels(d)) found = found || std::stod(t->text) == 5.0;
    EXPECT_TRUE(found);
}

// Range is built as midpoint and half-span: 0..1 gives {0.5, 0.5}. max_ticks caps the count, so
// 0..1 with 3 steps by 0.5. Ticks stay within the range: 66650..67700 by 200 gives 66800..67600.
// Decimals follow the step: 0.25 needs two places, 0.000002 needs six.
TEST(ChartTicks, ValueTicksPickNiceStepsAndEnoughDecimals) {
    struct Case {
        double lo, hi;
        int max_ticks;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {0.0, 1.0, 8, {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}},
        {0.0, 1.0, 3, {"0.0", "0.5", "1.0"}},
        {66650, 67700, 7, {"66800", "67000", "67200", "67400", "67600"}},
        {0.9, 1.6, 3, {"1.00", "1.25", "1.50"}},
        {-0.3, 0.3, 7, {"-0.3", "-0.2", "-0.1", "0.0", "0.1", "0.2", "0.3"}},
        {0.000012, 0.000019, 5, {"0.000012", "0.000014", "0.000016", "0.000018"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lo) + ".." + std::to_string(c.hi));
        const Range r{c.lo * 0.5 + c.hi * 0.5, c.hi * 0.5 - c.lo * 0.5};
        std::vector<std::string> got;
        for (const auto& t : value_ticks(r, c.max_ticks)) got.push_back(t.label);
        EXPECT_EQ(got, c.want);
    }
}

// The weight applies to the first colour: 1.0 gives the first unchanged, 0.0 gives the second.
TEST(ChartTicks, GridColourIsTheBorderBlendedIntoTheFace) {
    EXPECT_EQ(blend_color(st::THEME_BORDER, st::THEME_CARD_2, 0.6), "#182444");
    EXPECT_EQ(blend_color("#FFFFFF", "#000000", 1.0), "#FFFFFF");
    EXPECT_EQ(blend_color("#FFFFFF", "#000000", 0.0), "#000000");
}

// Text measured as a font one size up would be, as with large system fonts.
class LargeFonts final : public TextMetrics {
public:
    double width(const std::string& text, const Font& f) const override {
        return estimated_metrics().width(text, f) * 1.25;
    }
    double linespace(const Font& f) const override { return estimated_metrics().linespace(f) * 1.3; }
};

// The window gives the chart's canvas about 407 x 62 pixels where it opens (1120 x 780), 375 x 22
// at its minimum size (1040 x 740) and 596 x 257 at 1590 x 975; the layout keeps to the rule at
// those sizes and everywhere between, for every kind of drawing, with any font size.
TEST(ChartLayout, EveryCanvasSizeGetsAReadableFigureOrLess) {
    // At each size, under both metrics, all three kinds of drawing must pass both rules. The sizes
    // include short wide canvases (1000x30, 375x12) and a tall narrow one (160x300).
    LocalZone zone("UTC0");
    const Series day = day_series();
    const LargeFonts large;
    const std::pair<const char*, const TextMetrics*> metrics[] = {{"usual fonts", &estimated_metrics()},
                                                                  {"large fonts", &large}};
    const std::pair<int, int> sizes[] = {{407, 62},  {375, 22}, {596, 257}, {420, 260}, {410, 85}, {410, 120},
                                         {410, 159}, {300, 40}, {1000, 30}, {375, 12},  {160, 300}};
    for (const auto& [mname, m] : metrics)
        for (const auto& [w, h] : sizes) {
            SCOPED_TRACE(std::string(mname) + " at " + std::to_string(w) + "x" + std::to_string(h));
            const Drawing drawings[] = {layout_chart(day, "BTCUSDC", w, h, *m), layout_no_data("BTCUSDC", w, h, *m),
                                        layout_initial(w, h, *m)};
            for (const Drawing& d : drawings) {
                expect_sound(d);
                expect_readable(d, *m);
            }
        }
}

// What the window shows at the sizes it opens with, its minimum and a roomy one.
TEST(ChartLayout, TheWindowsSizesShowWhatFits) {
    // Pins what each size shows. 407x62 gets flat "HH:MM" clock labels and a title. 375x22 gets
    // the title only, even when there is no data. 375x8 gets only its face. Heights 85 to 159 keep
    // flat labels, and 596x257 gets full detail with 30° dated labels.
    LocalZone zone("UTC0");
    const Series day = day_series();
    auto texts_of = [](const Drawing& d, const char* tag) {
        std::vector<std::string> out;
        for (const auto* t : texts(d, tag)) out.push_back(t->text);
        return out;
    };

    // Where the window opens: the line with price and clock labels, the title beside the plot.
    const Drawing opening = layout_chart(day, "BTCUSDC", 407, 62);
    EXPECT_EQ(lines(opening, "price").size(), 1u);
    EXPECT_GE(y_labels(opening).size(), 1u);
    const auto clock = x_labels(opening);
    ASSERT_GE(clock.size(), 3u);
    for (const auto* t : clock) {
        EXPECT_EQ(t->angle, 0.0) << t->text;
        EXPECT_EQ(t->text.size(), 5u) << t->text; // "HH:MM"
    }
    EXPECT_EQ(texts_of(opening, "title"), std::vector<std::string>{"BTCUSDC"});

    // At the minimum size: no plot would be readable, the title alone says what the card is.
    const Drawing least = layout_chart(day, "BTCUSDC", 375, 22);
    EXPECT_EQ(least.detail, Detail::title_only);
    EXPECT_TRUE(lines(least, "price").empty());
    EXPECT_EQ(texts_of(least, "title"), std::vector<std::string>{"BTCUSDC"});
    const Drawing least_failed = layout_no_data("BTCUSDC", 375, 22);
    EXPECT_EQ(texts_of(least_failed, "title"), std::vector<std::string>{"BTCUSDC"});
    EXPECT_EQ(texts_of(least_failed, "nodata"), std::vector<std::string>{"NO DATA"});

    // A canvas not even a line high draws nothing but its face.
    const Drawing none = layout_chart(day, "BTCUSDC", 375, 8);
    EXPECT_EQ(none.detail, Detail::empty);
    EXPECT_TRUE(none.texts.empty());
    EXPECT_EQ(none.rects.size(), 1u);

    // Short canvases keep flat clock labels; a roomy one keeps the dated, tilted labels.
    for (const int h : {85, 120, 159}) {
        SCOPED_TRACE(h);
        const Drawing d = layout_chart(day, "BTCUSDC", 410, h);
        ASSERT_GE(x_labels(d).size(), 3u);
        for (const auto* t : x_labels(d)) EXPECT_EQ(t->angle, 0.0) << t->text;
    }
    const Drawing roomy = layout_chart(day, "BTCUSDC", 596, 257);
    EXPECT_EQ(roomy.detail, Detail::full);
    for (const auto* t : x_labels(roomy)) EXPECT_EQ(t->angle, 30.0) << t->text;
}

// text_outline returns four corners, q[0] top-left and q[2] bottom-right before turning. For "x"
// at (100, 50), 10 px wide and 4 px high: "ne" puts q[0] at (90, 50), and "e" centres it
// vertically, giving y from 48 to 52. A 90° turn moves q[2] to (104, 40).
TEST(ChartLayout, ATextsOutlineFollowsItsAnchorAndAngle) {
    struct Unit final : TextMetrics {
        // Fixed widths and line heights make every corner easy to work out by hand.
        double width(const std::string& text, const Font&) const override { return 10.0 * text.size(); }
        double linespace(const Font&) const override { return 4.0; }
    } unit;
    struct Case {
        const char* anchor;
        double angle;
        Point first, third; // top-left and bottom-right corners before turning
    };
    const Case cases[] = {
        {"nw", 0, {100, 50}, {110, 54}},  {"n", 0, {95, 50}, {105, 54}},
        {"ne", 0, {90, 50}, {100, 54}},   {"e", 0, {90, 48}, {100, 52}},
        {"se", 0, {90, 46}, {100, 50}},   {"s", 0, {95, 46}, {105, 50}},
        {"w", 0, {100, 48}, {110, 52}},   {"center", 0, {95, 48}, {105, 52}},
        {"nw", 90, {100, 50}, {104, 40}}, // a quarter turn anticlockwise: the text runs upwards
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.anchor) + " " + std::to_string(c.angle));
        const TextOp t{100, 50, "x", "", Font{}, c.anchor, c.angle, ""};
        const auto q = text_outline(t, unit);
        ASSERT_EQ(q.size(), 4u);
        EXPECT_NEAR(q[0].x, c.first.x, 1e-9);
        EXPECT_NEAR(q[0].y, c.first.y, 1e-9);
        EXPECT_NEAR(q[2].x, c.third.x, 1e-9);
        EXPECT_NEAR(q[2].y, c.third.y, 1e-9);
    }
}
