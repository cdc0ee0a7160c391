#pragma once
// The chart's look: the window's palette, the figure's fixed size, the plotting layer's own
// defaults, and the notice shown when the plotting layer is off.
#include "app/theme.h"

#include <string_view>

namespace velmora::chart::style {

// The window's palette and font type; the chart draws in the same colours.
using ::velmora::FontSpec;
using ::velmora::THEME_BORDER;
using ::velmora::THEME_CARD_2;
using ::velmora::THEME_MUTED;
using ::velmora::THEME_TEXT;

// The figure: 4.2 x 2.6 inches at 100 dots per inch.
inline constexpr double FIGURE_WIDTH_IN = 4.2;
inline constexpr double FIGURE_HEIGHT_IN = 2.6;
inline constexpr int FIGURE_DPI = 100;
inline constexpr int FIGURE_WIDTH_PX = 420;
inline constexpr int FIGURE_HEIGHT_PX = 260;

// Styling of the plot area.
inline constexpr int TICK_LABEL_SIZE = 8; // points
inline constexpr double GRID_ALPHA = 0.6; // grid lines: THEME_BORDER at this opacity
inline constexpr std::string_view NO_DATA_TEXT = "NO DATA";

// Defaults of our plotting layer for what the drawing leaves unstyled (the price line and
// the text of titles and labels): a light title reads on the dark plot face.
inline constexpr std::string_view DEFAULT_LINE_COLOR = "#1F77B4";
inline constexpr double DEFAULT_LINE_WIDTH_PT = 1.5;
inline constexpr std::string_view DEFAULT_TEXT_COLOR = THEME_TEXT;
inline constexpr FontSpec DEFAULT_TITLE_FONT{"Segoe UI", 12, false};
inline constexpr FontSpec DEFAULT_TEXT_FONT{"Segoe UI", 10, false};

// The chart card's notice when the plotting layer is not available: THEME_WARNING, FONT_SMALL.
inline constexpr std::string_view CHART_NOTICE = "Chart unavailable: the plotting library is not installed.";

} // namespace velmora::chart::style
