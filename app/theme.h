#pragma once
// The window's fixed texts, palette and fonts, shared by every part of the app.
namespace velmora {

inline constexpr const char* APP_NAME = "Velmora Drivix";
inline constexpr const char* LOG_FILE = "VelmoraDrivix.log";
inline constexpr const char* FATAL_LOG_FILE = "VelmoraDrivix_fatal.log";

inline constexpr const char* THEME_BG = "#1A1F36";
inline constexpr const char* THEME_PANEL = "#0B1020";
inline constexpr const char* THEME_CARD = "#0F1730";
inline constexpr const char* THEME_CARD_2 = "#101B3A";
inline constexpr const char* THEME_BORDER = "#1E2A4A";
inline constexpr const char* THEME_TEXT = "#E6F1FF";
inline constexpr const char* THEME_MUTED = "#9FB3C8";
inline constexpr const char* THEME_ACCENT = "#00FFE1";
inline constexpr const char* THEME_WARNING = "#C9B458";
inline constexpr const char* THEME_SUCCESS = "#3FD1A2";
inline constexpr const char* THEME_DANGER = "#C94A5A";

struct FontSpec {
    const char* family;
    int size;  // points
    bool bold;
};

// Asked for by name; Tk substitutes a family the system has when one is missing.
inline constexpr FontSpec FONT_UI{"Segoe UI", 10, false};
inline constexpr FontSpec FONT_UI_BOLD{"Segoe UI", 10, true};
inline constexpr FontSpec FONT_SMALL{"Segoe UI", 9, false};
inline constexpr FontSpec FONT_SMALL_B{"Segoe UI", 9, true};
inline constexpr FontSpec FONT_TITLE{"Segoe UI Semibold", 18, false};
inline constexpr FontSpec FONT_SUBTITLE{"Segoe UI", 12, true};
inline constexpr FontSpec FONT_MONO{"Consolas", 9, false};

}  // namespace velmora
