/*
 * Relays each accepted loopback client connection to an upstream connection of its own. One
 * background thread polls the listening socket, a wake-up pipe and both legs of every relay. Bytes
 * read from either side are queued as timestamped chunks in the matching Flow and sent only once
 * they are due, so the delay holds each way and order is kept. Other threads reach the relay
 * thread only through the mutex-guarded port sets and the pipe, whose byte cuts ppoll short. A
 * relay is dropped once both halves are shut, once a reset client's upstream has closed, or after
 * a failed read or send.
 */
#include "tests/fakes/proxy/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::testing {

namespace {

using Steady = std::chrono::steady_clock;

// The bytes of one recv, with the earliest time they may be sent.
struct Chunk {
    Steady::time_point due;
    std::string bytes;
};

// One direction of a relayed connection.
struct Flow {
    // Due times never decrease along the queue, because enqueue clamps each new chunk to the
    // previous one's due time.
    std::deque<Chunk> queue;
    std::size_t sent = 0;             // bytes of queue.front() already written
    Steady::time_point not_before{};  // no chunk is due before this
    bool eof = false;                 // the sending side closed its half
    bool done = false;                // the receiving side's half was shut after the queue drained
};

// Port 0 lets the kernel pick a free port, as the listening socket does.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Returns 0 when getsockname fails.
int local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// The existing flags are kept and only O_NONBLOCK is added.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Disables Nagle's algorithm, so small chunks leave as soon as they are flushed instead of being
// held back.
void set_nodelay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Closing with a zero linger time sends RST instead of FIN: the peer's next read fails.
void reset_and_close(int fd) {
    // A negative fd is ignored, so callers may pass a client leg already set to -1 by a reset.
    if (fd < 0) return;
    const linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

// EINTR counts as would-block, so an interrupted call is retried on the next round instead of
// failing the relay.
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

}  // namespace

struct TcpProxy::Relay {
    int client = -1;
    int upstream = -1;
    // The key into _open_ports and _reset_requests: the peer port the upstream server sees.
    int upstream_port = 0;
    Flow up;             // client -> upstream
    Flow down;           // upstream -> client
    bool reset = false;  // the client was reset; the upstream is drained until it closes
    bool failed = false;

    bool finished() const { return failed || (reset && down.eof) || (up.done && down.done); }
};

TcpProxy::TcpProxy(int upstream_port) : TcpProxy(upstream_port, Options{}) {}

// The steps run in this order so that the thread starts only after the socket, the port and the
// pipe all exist; each failure closes what was already opened before throwing.
TcpProxy::TcpProxy(int upstream_port, Options options) : _upstream_port(upstream_port), _opt(options) {
    _listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in a = loopback(0);
    if (_listen_fd < 0 || bind(_listen_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        listen(_listen_fd, 128) != 0) {
        if (_listen_fd >= 0) close(_listen_fd);
        throw std::runtime_error("tcp proxy cannot listen");
    }
    // bind used port 0, so the chosen port is read back here.
    _port = local_port(_listen_fd);
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(_listen_fd);
        throw std::runtime_error("tcp proxy cannot make its wake-up pipe");
    }
    _wake_rd = p[0];
    _wake_wr = p[1];
    _thread = std::thread([this] { run(); });
}

// The byte on the pipe makes a blocked ppoll return and notice _stop. The descriptors are closed
// only after join, since run polls them until it exits.
TcpProxy::~TcpProxy() {
    _stop.store(true);
    const char c = 0;
    [[maybe_unused]] const auto n = write(_wake_wr, &c, 1);
    _thread.join();
    close(_listen_fd);
    close(_wake_rd);
    close(_wake_wr);
}

// Only records the request. The relay thread performs it after its next read from that upstream or
// in its flush pass, so true means the reset is queued, not done.
bool TcpProxy::reset_client(int upstream_local_port) {
    {
        std::lock_guard lock(_mutex);
        if (!_open_ports.count(upstream_local_port)) return false;
        _reset_requests.insert(upstream_local_port);
    }
    const char c = 0;
    [[maybe_unused]] const auto n = write(_wake_wr, &c, 1);
    return true;
}

// Erasing the request means each one is acted on at most once.
bool TcpProxy::take_reset(int upstream_local_port) {
    std::lock_guard lock(_mutex);
    return _reset_requests.erase(upstream_local_port) > 0;
}

void TcpProxy::run() {
    std::vector<std::unique_ptr<Relay>> relays;
    // With a zero delay a chunk is due when read, so it is flushed in the same round.
    const auto delay = std::chrono::milliseconds(_opt.delay_ms);
    // One 64 KiB buffer is reused for every recv; each read is copied into a chunk of its own.
    std::string buf(64 * 1024, '\0');

    // Sends RST to the client and drops everything pending both ways. Marking the up flow done
    // keeps flush from shutting a closed socket, and the down flow stays readable until the
    // upstream's EOF ends the relay.
    auto reset = [](Relay& r) {
        reset_and_close(r.client);
        r.client = -1;
        r.reset = true;
        r.up.queue.clear();
        r.down.queue.clear();
        r.up.eof = r.up.done = true;
        shutdown(r.upstream, SHUT_WR);  // the upstream closes after its reply; that reply is dropped
    };
    // Example with delay 40 ms and a handshake: not_before is accept+80. A chunk read at accept+10
    // is due at accept+120, and one read at accept+20 gets max(accept+20, accept+80)+40, also
    // accept+120.
    auto enqueue = [&](Flow& f, std::string bytes) {
        auto due = std::max(Steady::now(), f.not_before) + delay;
        if (!f.queue.empty()) due = std::max(due, f.queue.back().due);
        f.queue.push_back(Chunk{due, std::move(bytes)});
    };
    // Reads what `fd` has into `f`; false when the connection failed.
    auto read_into = [&](int fd, Flow& f, Relay& r, bool from_upstream) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n == 0) f.eof = true;
        // A negative result is a failure unless it would block; n == 0 has already set eof and
        // counts as success.
        if (n < 0) return would_block();
        if (n <= 0) return true;
        // Checked after the read: a reset ordered before the upstream wrote these bytes is seen here.
        if (from_upstream && !r.reset && take_reset(r.upstream_port)) reset(r);
        // Once the client is reset, upstream bytes are read only to be discarded.
        if (!r.reset) enqueue(f, std::string(buf.data(), static_cast<std::size_t>(n)));
        return true;
    };
    // Returns false only on a hard send error. f.sent carries a partial write across rounds.
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
    auto flush = [](int fd, Flow& f, Steady::time_point now) {
        while (fd >= 0 && !f.queue.empty() && f.queue.front().due <= now) {
            const std::string& b = f.queue.front().bytes;
            const ssize_t n = send(fd, b.data() + f.sent, b.size() - f.sent, MSG_NOSIGNAL);
            if (n < 0) return would_block();
            f.sent += static_cast<std::size_t>(n);
            if (f.sent == b.size()) {
                f.queue.pop_front();
                f.sent = 0;
            }
        }
        // With fd below 0 after a reset, the down flow is never shut.
        if (fd >= 0 && f.eof && f.queue.empty() && !f.done) {
            shutdown(fd, SHUT_WR);
            f.done = true;
        }
        return true;
    };

    while (!_stop.load()) {
        Steady::time_point now = Steady::now();
        std::optional<Steady::time_point> wake_at;
        // A due chunk asks for POLLOUT. A future one instead pulls wake_at toward the earliest due
        // time, so ppoll's timeout ends the wait when it comes due.
        auto wants_out = [&](const Flow& f) {
            if (f.queue.empty()) return false;
            if (f.queue.front().due <= now) return true;
            wake_at = wake_at ? std::min(*wake_at, f.queue.front().due) : f.queue.front().due;
            return false;
        };
        // fds[0] is the listener and fds[1] the pipe; relay i uses 2+2i for its client and 3+2i
        // for its upstream. New relays are appended only after the read loop, so these indices
        // stay aligned.
        std::vector<pollfd> fds{{_listen_fd, POLLIN, 0}, {_wake_rd, POLLIN, 0}};
        for (auto& r : relays) {
            short cev = 0;
            if (r->client >= 0 && !r->up.eof) cev |= POLLIN;
            if (r->client >= 0 && wants_out(r->down)) cev |= POLLOUT;
            short uev = 0;
            if (!r->down.eof) uev |= POLLIN;
            if (wants_out(r->up)) uev |= POLLOUT;
            // A socket with nothing to wait for stays out (poll skips a negative fd): a closed
            // peer would otherwise report POLLHUP on every round.
            fds.push_back({cev ? r->client : -1, cev, 0});
            fds.push_back({uev ? r->upstream : -1, uev, 0});
        }
        // Without a pending due time the timeout stays null, and ppoll waits until a descriptor or
        // the wake byte is ready.
        timespec ts{};
        timespec* timeout = nullptr;
        if (wake_at) {
            // Example: due 25 ms ahead gives ns 25,000,000, so tv_sec 0 and tv_nsec 25,000,000.
            // wake_at is set only for times after now, so ns is positive.
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*wake_at - now).count();
            ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            timeout = &ts;
        }
        // EINTR just starts a new round; any other error leaves the loop and closes every relay.
        if (ppoll(fds.data(), fds.size(), timeout, nullptr) < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) {
            char drain[64];
            // Drains every pending wake byte so the next ppoll does not return at once.
            while (read(_wake_rd, drain, sizeof drain) > 0) {
            }
        }

        for (std::size_t i = 0; i < relays.size(); ++i) {
            Relay& r = *relays[i];
            const short cre = fds[2 + 2 * i].revents;
            const short ure = fds[3 + 2 * i].revents;
            // POLLHUP and POLLERR count as readable, so recv reports the EOF or the error.
            const short in = POLLIN | POLLHUP | POLLERR;
            if (r.client >= 0 && !r.up.eof && (cre & in) && !read_into(r.client, r.up, r, false)) r.failed = true;
            if (!r.failed && !r.down.eof && (ure & in) && !read_into(r.upstream, r.down, r, true)) r.failed = true;
        }

        // The listener is nonblocking, so accepting stops once the backlog is empty.
        while (true) {
            const int c = accept4(_listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) break;
            // The upstream socket is blocking while it connects, so the leg is established before
            // it is registered. If the connect fails, the client is reset.
            const int u = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in a = loopback(_upstream_port);
            if (u < 0 || connect(u, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
                if (u >= 0) close(u);
                reset_and_close(c);
                continue;
            }
            set_nonblocking(u);
            set_nodelay(c);
            set_nodelay(u);
            auto r = std::make_unique<Relay>();
            r->client = c;
            r->upstream = u;
            r->upstream_port = local_port(u);
            // TCP's handshake round trip is 2 x delay before the client's first byte may leave.
            if (_opt.handshake_round_trip) r->up.not_before = Steady::now() + 2 * delay;
            {
                std::lock_guard lock(_mutex);
                _open_ports.insert(r->upstream_port);
            }
            relays.push_back(std::move(r));
            // Counts only clients whose upstream leg connected.
            ++_accepted;
        }

        // The time is read again after the wait so due times are compared with the present.
        now = Steady::now();
        for (auto& r : relays) {
            // A reset requested while the upstream sent nothing is taken here, before flushing, so
            // queued reply bytes never reach the client.
            if (!r->reset && take_reset(r->upstream_port)) reset(*r);
            if (!r->failed && !flush(r->upstream, r->up, now)) r->failed = true;
            if (!r->failed && !flush(r->client, r->down, now)) r->failed = true;
        }

        for (auto it = relays.begin(); it != relays.end();) {
            Relay& r = **it;
            if (!r.finished()) {
                ++it;
                continue;
            }
            // A failed side makes the other fail too, as a broken link would.
            if (r.failed) {
                reset_and_close(r.client);
                reset_and_close(r.upstream);
            } else {
                if (r.client >= 0) close(r.client);
                close(r.upstream);
            }
            {
                // Clears the port and any leftover request, so a later leg on a reused port starts
                // clean.
                std::lock_guard lock(_mutex);
                _open_ports.erase(r.upstream_port);
                _reset_requests.erase(r.upstream_port);
            }
            it = relays.erase(it);
        }
    }
    // On stop, the remaining relays are closed plainly, without RST.
    for (auto& r : relays) {
        if (r->client >= 0) close(r->client);
        close(r->upstream);
    }
}

}  // namespace velmora::testing
