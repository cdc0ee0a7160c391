#pragma once
// The action log file: one time-stamped line per message, appended by any thread.
#include "core/thread_annotations.h"

#include <ctime>
#include <string>

namespace velmora {

// "YYYY-mm-dd HH:MM:SS " + message + line feed, for the given local time.
std::string format_log_line(const std::tm& local_time, const std::string& msg);

class LogFile {
public:
    // `path` is taken as it is: a relative one is opened against the working directory of
    // the moment of each append.
    explicit LogFile(std::string path) : _path(std::move(path)) {}

    // Opens, appends one line stamped with the current local time, closes. Callers on
    // different threads never interleave; any failure is dropped.
    void append(const std::string& msg) noexcept EXCLUDES(_mutex);

private:
    const std::string _path;
    Mutex _mutex;  // held from opening the file to closing it
};

}  // namespace velmora
