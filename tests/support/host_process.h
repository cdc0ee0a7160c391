#pragma once
// One run of a program (the test host) in a home and working folder of its own, its standard
// output and error kept in files in that working folder. Killed at destruction if still running.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

class HostProcess {
public:
    // Starts `exe` with `args`; HOME is `home`, the working folder `cwd`; without a display
    // when `with_display` is false.
    HostProcess(const std::filesystem::path& exe, const std::filesystem::path& home, const std::filesystem::path& cwd,
                std::vector<std::string> args, bool with_display = true);
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    pid_t pid() const { return _pid; }

    // The Tk name the host announced on its standard output ("appname: <name>").
    std::optional<std::string> app_name() const;

    std::string error_output() const;

    // The exit status once the process ended within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

private:
    std::filesystem::path _out;
    std::filesystem::path _err;
    pid_t _pid = -1;
    std::optional<int> _status;
};

}  // namespace velmora::testing
