/*
 * Builds the texts of start-up failures and sends them to standard error and to the fatal log,
 * neither of which needs the toolkit. The log writer reopens the file in append mode for each
 * message, so reports from separate calls pile up in order. error_report names an exception by its
 * demangled dynamic type. _fatal and append_fatal_report build their strings inside try, so a
 * failed allocation cannot escape a noexcept function.
 */
#include "app/fatal.h"

#include "app/theme.h"
#include "core/text.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace velmora {

namespace {

// A log that cannot be opened is skipped without a word, and the file is closed at once, so each
// message stands on its own.
void append_to_fatal_log(const std::string& text) noexcept {
    std::FILE* f = std::fopen(FATAL_LOG_FILE, "a");
    if (!f) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

std::string type_name(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, so std::free releases it; status 0 means the name
    // was demangled.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                    &std::free);
    // When demangling fails, the raw name from typeid is used instead, so a report always names
    // some type.
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

}  // namespace

void show_native_error(const std::string& msg) noexcept {
    std::fprintf(stderr, "%s: %s\n", APP_NAME, msg.c_str());
    std::fflush(stderr);
}

void _fatal(const std::string& msg) noexcept {
    show_native_error(msg);
    // msg + "\n" may allocate and throw; catching here keeps the noexcept promise after the
    // message has already been shown.
    try {
        append_to_fatal_log(msg + "\n");
    } catch (...) {
    }
}

std::string toolkit_missing_message(const std::string& details) {
    return "The graphical toolkit is not available, or one of its components failed to load.\n\n"
           "Details: " +
           details +
           "\n\n"
           "Please install the Tcl/Tk runtime (Tcl/Tk 8.6) and start the program again.";
}

std::string no_display_message(const std::string& details, const char* display) {
    // Three cases: nullptr means unset, an empty string means set but empty, and any other value
    // passes through escape_controls before it is quoted.
    std::string where;
    if (!display)
        where = "The DISPLAY environment variable is not set.";
    else if (!*display)
        where = "The DISPLAY environment variable is set but empty.";
    else
        where = "The DISPLAY environment variable is \"" + escape_controls(display) + "\".";
    return "No X display could be opened, so the window cannot be shown.\n\n"
           "Details: " +
           details + "\n\n" + where +
           " Start the program inside an X session, or set DISPLAY to a display that is running (e.g. DISPLAY=:0).";
}

std::string fatal_error_message(const std::string& error_text) {
    return std::string("GUI startup error.\n\nSee ") + FATAL_LOG_FILE + "\n\n" + error_text;
}

std::string error_report(const std::exception& error, const std::string& where) {
    return "Error in " + where + ":\n" + type_name(error) + ": " + error.what() + "\n";
}

void append_fatal_report(const std::string& report) noexcept {
    try {
        append_to_fatal_log(report + "\n");
    } catch (...) {
    }
}

}  // namespace velmora
