#pragma once
// The chart's own copies of the window's palette and fonts (same names, same values), so the
// plotting layer needs nothing from the window; plus the figure's fixed size and the notice
// shown when the plotting layer is off.
#include <string_view>

namespace velmora::chart::style {

inline constexpr std::string_view THEME_BG = "#1A1F36";
inline constexpr std::string_view THEME_PANEL = "#0B1020";
inline constexpr std::string_view THEME_CARD = "#0F1730";
inline constexpr std::string_view THEME_CARD_2 = "#101B3A";
inline constexpr std::string_view THEME_BORDER = "#1E2A4A";
inline constexpr std::string_view THEME_TEXT = "#E6F1FF";
inline constexpr std::string_view THEME_MUTED = "#9FB3C8";
inline constexpr std::string_view THEME_ACCENT = "#00FFE1";
inline constexpr std::string_view THEME_WARNING = "#C9B458";
inline constexpr std::string_view THEME_SUCCESS = "#3FD1A2";
inline constexpr std::string_view THEME_DANGER = "#C94A5A";

// Family, size in points (as Tk takes a positive size), weight.
struct FontSpec {
    std::string_view family;
    int size = 10;
    bool bold = false;
};

inline constexpr FontSpec FONT_UI{"Segoe UI", 10, false};
inline constexpr FontSpec FONT_UI_BOLD{"Segoe UI", 10, true};
inline constexpr FontSpec FONT_SMALL{"Segoe UI", 9, false};
inline constexpr FontSpec FONT_SMALL_B{"Segoe UI", 9, true};
inline constexpr FontSpec FONT_TITLE{"Segoe UI Semibold", 18, false};
inline constexpr FontSpec FONT_SUBTITLE{"Segoe UI", 12, true};
inline constexpr FontSpec FONT_MONO{"Consolas", 9, false};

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
