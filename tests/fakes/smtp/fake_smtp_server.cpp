/*
 * Runs the Python SMTP fixture script as a child process through posix_spawn and reads back what
 * it records. The child's standard input is a pipe held open for the object's lifetime, and its
 * standard error goes to server.log in the temporary directory. The constructor blocks until the
 * script prints its port as one JSON line on standard output, then closes that pipe. The script
 * writes events.jsonl, one JSON object per line, plus one file per accepted message; events()
 * rereads them on every call, so each accessor sees what has been written so far. The destructor
 * stops and reaps the child.
 */
#include "tests/fakes/smtp/fake_smtp_server.h"

#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Handed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace velmora::testing {

namespace {

// Debian's interpreter: the one that has aiosmtpd, whatever python3 is first on PATH.
constexpr const char* kPython = "/usr/bin/python3";

// Maps each Mode to the value of the script's --mode option; the return after the switch covers a
// value outside the enumerators.
const char* mode_name(FakeSmtpServer::Mode m) {
    switch (m) {
    case FakeSmtpServer::Mode::implicit_tls:
        return "implicit";
    case FakeSmtpServer::Mode::starttls:
        return "starttls";
    case FakeSmtpServer::Mode::plain:
        return "plain";
    }
    return "plain";
}

}  // namespace

FakeSmtpServer::FakeSmtpServer(Options options) : _options(std::move(options)) {
    std::vector<std::string> args = {
        kPython,      VELMORA_FAKE_SMTP_SCRIPT, "--mode", mode_name(_options.mode), "--user", _options.user,
        "--password", _options.password,        "--out",  _dir.path().string()};
    // The certificate and key are passed only in the TLS modes; in plain mode they are ignored
    // even when set.
    if (_options.mode != Mode::plain) {
        args.insert(args.end(), {"--cert", _options.cert, "--key", _options.key});
    }
    // Each address or mechanism repeats its option once, so an empty list adds nothing.
    for (const auto& r : _options.refuse_rcpt) args.insert(args.end(), {"--refuse-rcpt", r});
    for (const auto& r : _options.garble_rcpt) args.insert(args.end(), {"--garble-rcpt", r});
    for (const auto& m : _options.offer_auth) args.insert(args.end(), {"--offer-auth", m});
    if (_options.stall_data) args.emplace_back("--stall-data");
    // The pointers point into the strings of args, which must stay alive and unchanged until
    // posix_spawn has copied them.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in_pipe[2], out_pipe[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 onto descriptors 0 and 1
    // gives the child its own copies without the flag.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        throw std::runtime_error("pipe failed");
    }
    const std::string log_path = _dir.file("server.log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    // The child opens its standard error onto server.log, whose text becomes the exception message
    // when startup fails.
    posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, kPython, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends; without closing out_pipe[1], read would never see end of
    // file if the script died before printing.
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (rc != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        throw std::runtime_error(std::string("cannot start ") + kPython + ": " + std::strerror(rc));
    }
    _pid = pid;
    _stdin_fd = in_pipe[1];

    // The script prints {"port": N} once it listens.
    std::string line;
    // One 20-second deadline covers all reads; the time left is recomputed on each pass.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out_pipe[0], POLLIN, 0};
        // On a timeout, a poll error, end of file or a read error the loop stops with the line
        // possibly incomplete, and the parse below then throws.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[256];
        const ssize_t n = read(out_pipe[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(out_pipe[0]);
    try {
        // Only the text up to the first newline is parsed. Bad JSON, a missing "port" or a
        // non-integer all land in the catch.
        _port = Json::parse(line.substr(0, line.find('\n'))).at("port").get<int>();
    } catch (const std::exception&) {
        // The destructor does not run when a constructor throws, so the child is killed, reaped
        // and its pipe closed here.
        kill(_pid, SIGTERM);
        waitpid(_pid, nullptr, 0);
        close(_stdin_fd);
        throw std::runtime_error("the fake SMTP server did not start: " + read_file(log_path));
    }
}

FakeSmtpServer::~FakeSmtpServer() {
    // End of standard input stops the script; SIGTERM too, should it be busy.
    close(_stdin_fd);
    // Closing standard input comes first; waitpid is retried only when a signal interrupts it, so
    // the child is reaped.
    kill(_pid, SIGTERM);
    int status = 0;
    while (waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::vector<FakeSmtpServer::Event> FakeSmtpServer::events() const {
    std::vector<Event> out;
    std::istringstream in(read_file(_dir.file("events.jsonl")));
    std::string line;
    while (std::getline(in, line)) {
        Json j;
        try {
            j = Json::parse(line);
        } catch (const std::exception&) {
            continue;  // a line still being written
        }
        Event e;
        e.conn = j.value("conn", 0);
        e.kind = j.value("event", "");
        e.tls = j.value("tls", false);
        e.text = j.value("text", "");
        // For a message, the recorded JSON is kept whole and "raw" is added from the file named in
        // its "file" field.
        if (e.kind == "message") {
            e.message = j;
            e.message["raw"] = read_file(_dir.file(j.value("file", "")));
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<Json> FakeSmtpServer::messages() const {
    std::vector<Json> out;
    // Moving out is fine because events() returned a fresh vector.
    for (auto& e : events())
        if (e.kind == "message") out.push_back(std::move(e.message));
    return out;
}

std::string FakeSmtpServer::received(int conn) const {
    std::string out;
    for (const auto& e : events())
        if (e.kind == "data" && e.conn == conn) out += e.text;
    return out;
}

bool FakeSmtpServer::wait_for(const std::string& kind, int count, std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
            int seen = 0;
            // The bool adds 0 or 1; the file is reread on each check.
            for (const auto& e : events()) seen += e.kind == kind;
            return seen >= count;
        },
        timeout);
}

int unused_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname reads the choice back. After close the port is
    // free only until someone else binds it.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        throw std::runtime_error("bind failed");
    }
    close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace velmora::testing
