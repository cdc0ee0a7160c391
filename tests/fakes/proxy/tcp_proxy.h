#pragma once
// A loopback TCP relay for tests. It listens on 127.0.0.1 (port 0) and opens one connection to
// the upstream port for each client connection it accepts, so the upstream sees exactly as many
// connections as the clients open. It can hold every chunk back a fixed time each way (a long
// link on loopback) and reset a client connection on request, before any more of the upstream's
// bytes reach that client. It relays bytes, so TLS passes through untouched. One thread of its
// own does all the relaying; the public calls may come from any thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>

namespace velmora::testing {

class TcpProxy {
public:
    struct Options {
        int delay_ms = 0;  // added to every chunk, each way: a round trip costs 2 x delay_ms
        // On a real link TCP's own handshake costs a round trip before the client's first byte
        // leaves; on loopback it costs nothing, so a new connection's first bytes wait that long.
        bool handshake_round_trip = true;
    };

    explicit TcpProxy(int upstream_port);
    TcpProxy(int upstream_port, Options options);
    ~TcpProxy();
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    int port() const { return _port; }
    std::size_t accepted() const { return _accepted.load(); }  // client connections so far

    // Resets (TCP RST) the client connection whose upstream leg has the local port
    // `upstream_local_port` (the peer port the upstream server sees) and discards everything the
    // upstream sends on it from this call on. False when no such connection is open.
    bool reset_client(int upstream_local_port);

private:
    struct Relay;
    void run();
    bool take_reset(int upstream_local_port);

    const int _upstream_port;
    const Options _opt;
    int _listen_fd = -1;
    int _wake_rd = -1;
    int _wake_wr = -1;
    int _port = 0;
    std::atomic<std::size_t> _accepted{0};
    std::atomic<bool> _stop{false};

    std::mutex _mutex;
    std::set<int> _open_ports;      // upstream legs' local ports, guarded by _mutex
    std::set<int> _reset_requests;  // guarded by _mutex

    std::thread _thread;  // last: starts after everything above exists
};

}  // namespace velmora::testing
