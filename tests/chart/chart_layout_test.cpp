#include "app/chart/chart_layout.h"
#include "app/chart/chart_style.h"
#include "app/chart/chart_ticks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace velmora::chart;
namespace st = velmora::chart::style;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kDayStartMs = 1718323200000; // 2024-06-14 00:00:00 UTC
constexpr double kEdge = 0.05 / 1.1;                // where the data's extremes sit: a 5 % margin each side

// The local time zone for one test; times and labels below are checked in it.
class LocalZone {
public:
    explicit LocalZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) _old = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~LocalZone() {
        if (_old)
            setenv("TZ", _old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    std::optional<std::string> _old;
};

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
std::vector<const TextOp*> x_labels(const Drawing& d) {
    std::vector<const TextOp*> out;
    for (const auto* t : texts(d, "ticklabel"))
        if (t->anchor != "e") out.push_back(t);
    return out;
}

// Every coordinate finite, every shape inside (or, for ticks and labels, around) the figure.
void expect_sound(const Drawing& d) {
    EXPECT_GE(d.width, 1);
    EXPECT_GE(d.height, 1);
    auto ok = [](double v) { return std::isfinite(v); };
    for (const auto& r : d.rects) EXPECT_TRUE(ok(r.x0) && ok(r.y0) && ok(r.x1) && ok(r.y1)) << r.tag;
    for (const auto& l : d.lines) {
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
    const double slack = 1e-9 * (1.0 + d.width + d.height);
    for (const auto* l : lines(d, "price"))
        for (const auto& p : l->points) {
            EXPECT_GE(p.x, d.plot.x0 - slack);
            EXPECT_LE(p.x, d.plot.x1 + slack);
            EXPECT_GE(p.y, d.plot.y0 - slack);
            EXPECT_LE(p.y, d.plot.y1 + slack);
        }
}

// One day of 5-minute closes that wander between two known extremes.
Series day_series() {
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
    EXPECT_EQ(std::sscanf(label.c_str(), "%2d-%2d %2d:%2d", &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min), 4)
        << label;
    tm.tm_mon -= 1;
    return static_cast<double>(timegm(&tm));
}

} // namespace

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
    auto row_of = [&](double v) {
        return pts[lo].y + (v - s.close[lo]) * (pts[hi].y - pts[lo].y) / (s.close[hi] - s.close[lo]);
    };

    const auto labels = y_labels(d);
    ASSERT_GE(labels.size(), 3u);
    ASSERT_LE(labels.size(), 9u);
    std::vector<double> values;
    for (const auto* t : labels) {
        std::size_t used = 0;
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
    const double mant = step / std::pow(10.0, std::floor(std::log10(step)));
    EXPECT_TRUE(std::fabs(mant - 1) < 1e-9 || std::fabs(mant - 2) < 1e-9 || std::fabs(mant - 2.5) < 1e-9 ||
                std::fabs(mant - 5) < 1e-9)
        << step;
}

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
            const double utc = wall - z.offset_s;
            EXPECT_NEAR(t->x, x_of(utc), 1e-6);
            EXPECT_GE(t->x, d.plot.x0);
            EXPECT_LE(t->x, d.plot.x1);
            EXPECT_GT(t->x, prev_x);
            if (prev_t > -kInf) {
                if (step == 0.0) step = utc - prev_t;
                EXPECT_EQ(utc - prev_t, step);
            }
            prev_x = t->x, prev_t = utc;
        }
        // Whole-hour steps that divide the day, counted on the local clock: 00:00, 04:00, ...
        EXPECT_EQ(std::fmod(step, 3600.0), 0.0) << step;
        EXPECT_EQ(std::fmod(86400.0, step), 0.0) << step;
        for (double wall : walls) EXPECT_EQ(std::fmod(wall, step), 0.0) << wall;
    }
}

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
    const std::vector<std::string> unit{"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"};
    EXPECT_EQ(ys, unit);
    EXPECT_EQ(xs, unit);
}

TEST(ChartLayout, TheFigureAsBuiltHasGridAndNoTitle) {
    const Drawing d = layout_initial(420, 260);
    expect_sound(d);
    EXPECT_FALSE(lines(d, "grid").empty());
    EXPECT_TRUE(texts(d, "title").empty());
    EXPECT_TRUE(texts(d, "nodata").empty());
    EXPECT_TRUE(lines(d, "price").empty());
}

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
    const std::pair<int, int> sizes[] = {{420, 260}, {0, 0}, {1, 1}, {3, 2}, {-5, -5}, {5000, 8}, {8, 5000}};
    for (const auto& c : cases) {
        for (const auto& [w, h] : sizes) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(w) + "x" + std::to_string(h));
            const Drawing d = layout_chart(c.s, "BTCUSDC", w, h);
            expect_sound(d);
            std::size_t n = 0;
            for (const auto* l : lines(d, "price")) n += l->points.size();
            EXPECT_EQ(n, c.price_points);
            for (const auto* t : texts(d, "ticklabel")) EXPECT_FALSE(t->text.empty());
        }
    }
}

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

TEST(ChartTicks, GridColourIsTheBorderBlendedIntoTheFace) {
    EXPECT_EQ(blend_color(st::THEME_BORDER, st::THEME_CARD_2, 0.6), "#182444");
    EXPECT_EQ(blend_color("#FFFFFF", "#000000", 1.0), "#FFFFFF");
    EXPECT_EQ(blend_color("#FFFFFF", "#000000", 0.0), "#000000");
}

// A short window with large system fonts leaves the chart card about 85 px: the plot must
// still get most of that height, with flat time labels and the title inside the figure.
TEST(ChartLayout, AShortCanvasKeepsMostOfItsHeightForThePlot) {
    LocalZone zone("UTC0");
    for (const int h : {85, 120, 159}) {
        SCOPED_TRACE(h);
        const Drawing d = layout_chart(day_series(), "BTCUSDC", 410, h);
        expect_sound(d);
        EXPECT_GE(d.plot.y1 - d.plot.y0, 0.55 * h);
        const auto xl = x_labels(d);
        ASSERT_GE(xl.size(), 3u);
        for (const auto* t : xl) {
            EXPECT_EQ(t->angle, 0.0) << t->text;
            EXPECT_EQ(t->text.size(), 5u) << t->text;  // "HH:MM"
            EXPECT_LE(t->y + t->font.size * 100.0 / 72.0 * 1.2, h) << t->text;
        }
        for (std::size_t i = 1; i < xl.size(); ++i) EXPECT_GT(xl[i]->x - xl[i - 1]->x, 35.0);
        const auto title = texts(d, "title");
        ASSERT_EQ(title.size(), 1u);
        EXPECT_GE(title[0]->y, 0.0);
    }
    // A roomy canvas keeps the dated, tilted labels.
    const Drawing roomy = layout_chart(day_series(), "BTCUSDC", 420, 260);
    for (const auto* t : x_labels(roomy)) EXPECT_EQ(t->angle, 30.0) << t->text;
}
