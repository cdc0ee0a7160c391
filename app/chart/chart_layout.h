#pragma once
// The chart figure as plain draw operations in canvas pixels (origin top left, y down), so a
// thin painter puts it on a Tk canvas and tests read it without a display. Pure functions of
// their arguments; any thread, as far as the text metrics they are given allow.
#include "app/chart/chart_fetch.h"

#include <string>
#include <vector>

namespace velmora::chart {

struct Point {
    double x = 0.0;
    double y = 0.0;
};

struct Font {
    std::string family;
    int size = 10; // points, as Tk takes a positive size
    bool bold = false;
};

// Each operation carries a tag naming its role ("figure", "face", "grid", "price", "frame",
// "tick", "ticklabel", "title", "nodata"), usable as a canvas tag.
struct RectOp {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::string fill;
    std::string outline; // empty: no outline
    std::string tag;
};

struct LineOp {
    std::vector<Point> points; // two or more
    std::string color;
    double width = 1.0; // pixels
    std::string tag;
};

struct TextOp {
    double x = 0, y = 0;
    std::string text;
    std::string color;
    Font font;
    std::string anchor; // Tk anchor: "n", "ne", "e", "s", "w", "center", ...
    double angle = 0.0; // degrees anticlockwise about (x, y)
    std::string tag;
};

// How much of the figure a canvas of a given size holds. A short canvas (the window at its
// opening or minimum size) draws less rather than an overlapping figure: flat clock labels and
// a small title, then the title beside the plot, then no time labels, then one row of text.
enum class Detail {
    full,         // the figure as built: title above, tilted date labels
    compact,      // small title above, flat "HH:MM" labels
    title_beside, // small title right of the plot, flat "HH:MM" labels
    no_x_labels,  // small title right of the plot, price labels only
    title_only,   // no plot: the title (and "NO DATA" for a failed fetch) on one row
    empty,        // nothing but the figure's face
};

// Paint order: rects, then lines in order, then texts. In every drawing no two texts overlap,
// every text lies on the canvas, and only "NO DATA" lies inside the plot area, which holds at
// least half of the canvas height.
struct Drawing {
    int width = 0;
    int height = 0;
    std::string background; // the figure's face, also the first rect
    Detail detail = Detail::full;
    RectOp plot; // the plot area; all zero when no plot fits (for tests and hit-testing)
    std::vector<RectOp> rects;
    std::vector<LineOp> lines;
    std::vector<TextOp> texts;
};

// The size of text on the canvas, in pixels. The window measures with the toolkit's fonts;
// estimated_metrics() is a slightly generous guess for the usual sans-serif fonts.
class TextMetrics {
public:
    virtual ~TextMetrics() = default;
    virtual double width(const std::string& text, const Font& font) const = 0;
    virtual double linespace(const Font& font) const = 0;
};
const TextMetrics& estimated_metrics();

// The four corners of a text's box on the canvas (after its anchor and angle), clockwise.
std::vector<Point> text_outline(const TextOp& text, const TextMetrics& metrics);

// The figure as built, before any result: styled plot area with grid, unit ranges, no title.
Drawing layout_initial(int width_px, int height_px, const TextMetrics& metrics = estimated_metrics());

// The close-price line of `series` over local time with date labels, titled `pair`. An
// empty series gives layout_no_data(pair, ...).
Drawing layout_chart(const Series& series, const std::string& pair, int width_px, int height_px,
                     const TextMetrics& metrics = estimated_metrics());

// The emptied plot area with "NO DATA" in its middle, titled `title_pair`, grid off.
Drawing layout_no_data(const std::string& title_pair, int width_px, int height_px,
                       const TextMetrics& metrics = estimated_metrics());

// What the drain step shows for one result: a line chart titled with the result's own pair,
// or "NO DATA" titled with the pair the form holds now (a failed or empty result).
struct ResultView {
    bool has_data = false;
    std::string title;
};
ResultView view_for_result(const FetchResult& result, const std::string& current_chart_pair);

// What the drain step draws for one queued result: its series under its own pair, or
// "NO DATA" under the pair the form shows now when it failed or came back empty.
Drawing layout_result(const FetchResult& result, const std::string& current_chart_pair, int width_px, int height_px,
                      const TextMetrics& metrics = estimated_metrics());

} // namespace velmora::chart
