/*
 * Runs the host program in a child process, lets a test read its output files and wait for its
 * exit, and kills it at destruction if it is still running. The constructor forks, and the child
 * sets HOME, drops DISPLAY when asked, and changes to the working folder. It then sends standard
 * output and error to host.out and host.err and execs. The child exits with 126 when setup fails
 * and 127 when exec returns.
 */
#include "tests/support/host_process.h"

#include "tests/support/test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace velmora::testing {

HostProcess::HostProcess(const std::filesystem::path& exe, const std::filesystem::path& home,
                         const std::filesystem::path& cwd, std::vector<std::string> args, bool with_display)
    : _out(cwd / "host.out"), _err(cwd / "host.err") {
    std::vector<std::string> argv_s{exe.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    _pid = fork();
    if (_pid == 0) {
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        setenv("HOME", home.c_str(), 1);
        if (!with_display) unsetenv("DISPLAY");
        if (chdir(cwd.c_str()) != 0) _exit(126);
        FILE* out = std::fopen(_out.c_str(), "w");
        FILE* err = std::fopen(_err.c_str(), "w");
        if (!out || !err) _exit(126);
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
}

HostProcess::~HostProcess() {
    // A status recorded by wait_exit means the child was already reaped, so there is nothing to
    // kill.
    if (_pid > 0 && !_status) {
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
    }
}

std::optional<std::string> HostProcess::app_name() const {
    const std::string out = read_file(_out);
    const auto at = out.find("appname: ");
    const auto end = out.find('\n', at);
    if (at == std::string::npos || end == std::string::npos) return std::nullopt;
    // 9 is the length of "appname: ", so the name runs from just after the marker to the next
    // newline. A missing marker yields npos, then no newline is found, giving nullopt.
    return out.substr(at + 9, end - at - 9);
}

std::string HostProcess::error_output() const { return read_file(_err); }

std::optional<int> HostProcess::wait_exit(std::chrono::milliseconds timeout) {
    wait_until(
        [&] {
            int st = 0;
            // An end by signal, or any other abnormal end, is reported as 128.
            if (waitpid(_pid, &st, WNOHANG) == _pid) _status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
            return _status.has_value();
        },
        timeout);
    return _status;
}

}  // namespace velmora::testing
