#pragma once
// An in-process stand-in for the exchange's REST API on 127.0.0.1. It checks what the real
// exchange checks on every /sapi/ call (the API-key header, the HMAC-SHA256 signature over
// the query exactly as sent, the signature standing last, timestamp within recvWindow) and
// answers like it does when a check fails. Replies are scripted per test (or computed by a
// handler, see MarginSim); every request is recorded with its query in wire order. Faults
// for the next request of a route: a reply that wins over everything else, a late answer, a
// connection reset after acting, another reply after acting. Clients may reach it through a
// TcpProxy (a slow link, and the only way to reset a connection before any byte of the reply
// leaves).
#include "core/clock.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace velmora::testing {

class TcpProxy;

// The key pair the exchange's own documentation signs its examples with.
inline constexpr const char* kFakeApiKey = "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A";
inline constexpr const char* kFakeApiSecret = "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j";

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string raw_query;                                   // as it arrived, percent-encoding kept
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in wire order
    std::map<std::string, std::string> headers;
    bool signature_ok = false;  // only meaningful for /sapi/ calls
    int remote_port = 0;
    std::chrono::steady_clock::time_point received_at;  // when the whole request had arrived

    std::optional<std::string> param(const std::string& key) const;
    std::vector<std::string> keys() const;
};

using ReplyHeaders = std::vector<std::pair<std::string, std::string>>;

struct Reply {
    int status = 200;
    std::string body;
    ReplyHeaders headers = {};  // beside the content type, e.g. Retry-After
};

class FakeExchange {
public:
    struct Options {
        std::string api_key = kFakeApiKey;
        std::string api_secret = kFakeApiSecret;
        bool tls = false;  // serve HTTPS with the test CA's localhost certificate
        const Clock* clock = nullptr;  // the exchange's idea of "now"; the real clock when null
        std::int64_t server_offset_ms = 0;  // server clock minus `clock`
        bool check_timestamp = true;
        // Clients reach the fake through a loopback TcpProxy: root() points at the proxy, one
        // proxied connection per client connection; needed by cut_after_acting.
        bool via_proxy = false;
        int proxy_delay_ms = 0;  // the proxy's delay each way (a new connection also pays TCP's round trip)
    };

    FakeExchange();
    explicit FakeExchange(Options options);
    ~FakeExchange();
    FakeExchange(const FakeExchange&) = delete;
    FakeExchange& operator=(const FakeExchange&) = delete;

    std::string root() const;  // "http(s)://127.0.0.1:<port>", the proxy's port with via_proxy
    std::string ca_file() const;  // the CA to trust when tls is on, else empty

    // Every reply for (method, path) until changed.
    void reply(const std::string& method, const std::string& path, int status, std::string body);
    // Replies used once each, before a handler or the standing reply: the request is answered
    // without acting on it.
    void reply_once(const std::string& method, const std::string& path, int status, std::string body,
                    ReplyHeaders headers = {});
    // A handler computing the reply; replaces standing replies for that route.
    void on(const std::string& method, const std::string& path, std::function<Reply(const RecordedRequest&)> handler);
    // Stops answering a route: each request waits `delay_ms` before it is acted on (for time-outs).
    void stall(const std::string& method, const std::string& path, int delay_ms);
    // The next request of the route is acted on at once, then answered `delay_ms` later, e.g.
    // after the client's time-out. Several calls queue.
    void answer_late(const std::string& method, const std::string& path, int delay_ms);
    // The next request of the route is acted on, then its client's connection is reset before any
    // byte of the reply reaches the client. Needs via_proxy (throws std::logic_error otherwise).
    void cut_after_acting(const std::string& method, const std::string& path);
    // The next request of the route is acted on as usual, then answered with `status` and `body`
    // instead of its own reply (a 5xx whose outcome the client cannot know, a body that is no
    // JSON). Several calls queue.
    void answer_after_acting(const std::string& method, const std::string& path, int status, std::string body);
    // Every request, of any route, is answered with `reply` without acting while the clock the
    // exchange goes by reads before `until` (epoch seconds): a rate limit answering everything.
    void refuse_all_until(double until, Reply reply);
    // The proxy in front of the fake; null without via_proxy.
    TcpProxy* proxy() const { return _proxy.get(); }

    void set_server_offset_ms(std::int64_t offset);
    std::int64_t server_time_ms() const;

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
    size_t count(const std::string& method, const std::string& path) const;
    size_t connections() const;  // distinct client ports seen
    void clear_requests();

private:
    Reply handle(RecordedRequest& rec);
    std::optional<Reply> check_signed(RecordedRequest& rec) const;
    void wait_ms(int delay_ms);  // ends early when the fake shuts down
    double clock_now() const;    // epoch seconds of the clock the exchange goes by

    Options _opt;
    std::unique_ptr<httplib::Server> _server;
    int _port = 0;
    std::thread _thread;
    mutable std::mutex _mutex;
    std::vector<RecordedRequest> _requests;
    std::map<std::string, std::vector<Reply>> _once;
    std::map<std::string, Reply> _standing;
    std::map<std::string, std::function<Reply(const RecordedRequest&)>> _handlers;
    std::map<std::string, int> _stalls;
    std::map<std::string, std::deque<int>> _late;
    std::map<std::string, int> _cuts;
    std::map<std::string, std::deque<Reply>> _after;
    double _refuse_all_until = 0.0;
    Reply _refuse_all_reply;
    std::shared_ptr<TcpProxy> _proxy;  // shared with a handler that is resetting through it
    std::condition_variable _closing_cv;
    bool _closing = false;
};

}  // namespace velmora::testing
