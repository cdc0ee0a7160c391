#pragma once
// Small POSIX file helpers shared by the settings store and the key file (internal to settings/).
#include <cstring>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace velmora::posix {

// Owns a file descriptor; closes it at the end unless closed earlier.
class Fd {
public:
    explicit Fd(int fd) : _fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (_fd >= 0) ::close(_fd);
    }
    int get() const { return _fd; }
    // Closes now so a failing close can be reported.
    int close() {
        const int rc = ::close(_fd);
        _fd = -1;
        return rc;
    }

private:
    int _fd;
};

[[noreturn]] inline void fail(const std::string& what, int err) {
    throw std::runtime_error(what + ": " + std::strerror(err));
}

}  // namespace velmora::posix
