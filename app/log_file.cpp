/*
 * Stamps each message with the local time at which it is appended and adds it as one line to the
 * action log. The line is built before the lock is taken, so the lock covers only the open, write
 * and close.
 */
#include "app/log_file.h"

#include "core/local_time.h"

#include <chrono>
#include <cstdio>
#include <memory>

namespace velmora {

std::string format_log_line(const std::tm& t, const std::string& msg) {
    std::string line = local_time_text(t);
    line += ' ';
    line += msg;
    line += '\n';
    return line;
}

void LogFile::append(const std::string& msg) noexcept {
    try {
        const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        std::tm local{};
        // localtime_r fills the caller's tm and not a shared static buffer; if the conversion
        // fails, the line is dropped.
        if (!localtime_r(&now, &local)) return;
        const std::string line = format_log_line(local, msg);
        LockGuard lock(_mutex);
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(_path.c_str(), "a"), &std::fclose);
        if (!f) return;
        std::fwrite(line.data(), 1, line.size(), f.get());
    } catch (...) {
        // A log line that cannot be written is lost; the window still shows the message.
    }
}

}  // namespace velmora
