#pragma once
// The last-resort reports of start-up: the native error box, the fatal log and the texts
// they carry. None of this needs the toolkit or a window; main thread only.
#include <exception>
#include <string>

namespace velmora {

// The platform's error box with APP_NAME as caption. On this platform the message goes to
// standard error; a Windows build shows MessageBoxW(nullptr, msg, APP_NAME, MB_ICONERROR).
void show_native_error(const std::string& msg) noexcept;

// Shows `msg` in the native error box, then appends it and a line feed to the fatal log, so
// every line it writes ends with one. Never throws; every failure is ignored.
void _fatal(const std::string& msg) noexcept;

// Shown when Tk or the HTTP client cannot be brought up; `details` is the failure's text.
std::string toolkit_missing_message(const std::string& details);

// Shown when Tk is there but cannot open the X display; `details` is Tk's text, `display` the
// DISPLAY environment variable as the program found it (nullptr when unset).
std::string no_display_message(const std::string& details, const char* display);

// Shown when an error escapes the window's construction or the event loop.
std::string fatal_error_message(const std::string& error_text);

// The fatal log's report of an error: where it arose, its kind and its text, one line each,
// ending with a line feed.
std::string error_report(const std::exception& error, const std::string& where);

// Appends the report and one more line feed to the fatal log; failures are ignored.
void append_fatal_report(const std::string& report) noexcept;

}  // namespace velmora
