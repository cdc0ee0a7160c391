/*
 * Runs an in-process HTTP or HTTPS server on a loopback port. It sends every request to handle(),
 * which scripts its reply from state that tests set through the public setters. The constructor
 * binds, starts the listener thread and spins until the server is running. A catch-all handler
 * turns each request into a RecordedRequest and calls handle(). handle() checks /sapi/ signatures,
 * records the request, and picks a reply and its faults under _mutex, then waits outside the lock.
 * The destructor drops the proxy, wakes any waits, stops the server and joins its thread.
 */
#include "tests/fakes/exchange/fake_exchange.h"

#include "tests/fakes/proxy/tcp_proxy.h"
#include "tests/support/test_support.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <mutex>
#include <set>

namespace velmora::testing {

namespace {

// Every scripting map is keyed by this string, e.g. "GET /api/v3/time", so the path must match
// exactly and the query plays no part.
std::string route(const std::string& method, const std::string& path) { return method + " " + path; }

// msg is inserted without escaping, so it must hold no quote or backslash; error_body(-2014, "x")
// gives {"code":-2014,"msg":"x"}.
std::string error_body(int code, const std::string& msg) {
    return "{\"code\":" + std::to_string(code) + ",\"msg\":\"" + msg + "\"}";
}

// Lowercase hex of HMAC-SHA256(key, msg); the 32-byte digest becomes 64 characters.
std::string hmac_hex(const std::string& key, const std::string& msg) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
         msg.size(), digest, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High nibble first, so byte 0xA3 becomes "a3".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

// '+' becomes a space and %XX becomes one byte. A '%' with fewer than two characters after it is
// kept literally. A non-hex first digit makes std::stoi throw.
std::string form_decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// An empty raw gives no pairs. Otherwise each '&'-separated part becomes one pair, and a part
// without '=' gets an empty value. "a=1&&b" gives (a,1), ("",""), (b,"").
std::vector<std::pair<std::string, std::string>> split_query(const std::string& raw) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    // start may equal size, so a trailing '&' still yields one last empty pair; the next start is
    // past size and ends the loop.
    while (start <= raw.size() && !raw.empty()) {
        size_t amp = raw.find('&', start);
        if (amp == std::string::npos) amp = raw.size();
        const std::string part = raw.substr(start, amp - start);
        const size_t eq = part.find('=');
        if (eq == std::string::npos)
            out.emplace_back(form_decode(part), "");
        else
            out.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
        start = amp + 1;
    }
    return out;
}

}  // namespace

// The first occurrence in wire order wins, so a repeated key's later values are never returned.
std::optional<std::string> RecordedRequest::param(const std::string& key) const {
    for (const auto& [k, v] : query)
        if (k == key) return v;
    return std::nullopt;
}

// In wire order, with duplicates kept.
std::vector<std::string> RecordedRequest::keys() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : query) out.push_back(k);
    return out;
}

FakeExchange::FakeExchange() : FakeExchange(Options{}) {}

FakeExchange::FakeExchange(Options options) : _opt(std::move(options)) {
    // A late or stalled reply may meet a socket its client has closed: that write must fail,
    // not end the test process (the server writes without MSG_NOSIGNAL, OpenSSL too).
    static std::once_flag sigpipe_once;
    std::call_once(sigpipe_once, [] { std::signal(SIGPIPE, SIG_IGN); });
    // With TLS the server presents the test PKI's certificate, and ca_file() returns the CA that
    // signed it.
    if (_opt.tls) {
        const auto& pki = test_pki();
        _server = std::make_unique<httplib::SSLServer>(pki.server_cert.c_str(), pki.server_key.c_str());
    } else {
        _server = std::make_unique<httplib::Server>();
    }
    // A high request count lets one connection carry a whole test. The 1-second idle time-out
    // closes unused connections quickly.
    _server->set_keep_alive_max_count(100000);
    _server->set_keep_alive_timeout(1);
    _server->set_tcp_nodelay(true);  // else Nagle and delayed ACKs add 40 ms to every reply
    // Runs on the server's worker threads, possibly several at once, so all shared state is
    // reached through handle() and _mutex.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.received_at = std::chrono::steady_clock::now();
        rec.method = req.method;
        rec.path = req.path;
        // The query is cut from the raw target, not taken from parsed params, so its encoding and
        // order stay exactly as signed.
        const auto q = req.target.find('?');
        rec.raw_query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
        rec.query = split_query(rec.raw_query);
        // The copy goes into a case-sensitive std::map, so check_signed finds the key header only
        // under the exact spelling "X-MBX-APIKEY".
        for (const auto& [k, v] : req.headers) rec.headers[k] = v;
        rec.remote_port = req.remote_port;
        const Reply r = handle(rec);
        res.status = r.status;
        // A gateway's error page comes as HTML, everything else as JSON.
        const bool page = !r.body.empty() && r.body.front() == '<';
        res.set_content(r.body, page ? "text/html" : "application/json;charset=UTF-8");
        for (const auto& [name, value] : r.headers) res.set_header(name, value);
    };
    // The ".*" pattern matches every path, so all routing happens in handle().
    _server->Get(".*", handler);
    _server->Post(".*", handler);
    _server->Delete(".*", handler);
    _server->Put(".*", handler);
    // Binding to any port lets the system pick a free one; a non-positive result means the bind
    // failed.
    _port = _server->bind_to_any_port("127.0.0.1");
    if (_port <= 0) throw std::runtime_error("fake exchange cannot bind");
    // The spin ensures a request sent right after construction is not refused.
    _thread = std::thread([this] { _server->listen_after_bind(); });
    while (!_server->is_running()) std::this_thread::yield();
    // The proxy is created only after the server runs, and it forwards to _port.
    if (_opt.via_proxy) _proxy = std::make_shared<TcpProxy>(_port, TcpProxy::Options{.delay_ms = _opt.proxy_delay_ms});
}

FakeExchange::~FakeExchange() {
    // The proxy goes first: no reply reaches a client once the fake is going, and the server's
    // kept-alive connections end at once instead of after their idle time-out.
    std::shared_ptr<TcpProxy> proxy;
    {
        std::lock_guard lock(_mutex);
        proxy = std::move(_proxy);
    }
    // handle() holds its own shared copy while it resets a client, so the proxy outlives that use
    // even when dropped here.
    proxy.reset();
    {
        std::lock_guard lock(_mutex);
        // _closing is set under the lock so that wait_ms() sees it. This ends stalled and late
        // handlers before stop() and join() wait for them.
        _closing = true;
    }
    _closing_cv.notify_all();
    _server->stop();
    _thread.join();
}

std::string FakeExchange::root() const {
    const int port = _proxy ? _proxy->port() : _port;
    return std::string(_opt.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
}

std::string FakeExchange::ca_file() const { return _opt.tls ? test_pki().ca_cert : std::string(); }

// Removing the handler is needed because handle() prefers a handler over a standing reply.
void FakeExchange::reply(const std::string& method, const std::string& path, int status, std::string body) {
    std::lock_guard lock(_mutex);
    _handlers.erase(route(method, path));
    _standing[route(method, path)] = Reply{status, std::move(body)};
}

// Queued in FIFO order; each request of the route takes the front one.
void FakeExchange::reply_once(const std::string& method, const std::string& path, int status, std::string body,
                              ReplyHeaders headers) {
    std::lock_guard lock(_mutex);
    _once[route(method, path)].push_back(Reply{status, std::move(body), std::move(headers)});
}

// One setting for all routes, replaced by the next call. An until already in the past turns it
// off.
void FakeExchange::refuse_all_until(double until, Reply reply) {
    std::lock_guard lock(_mutex);
    _refuse_all_until = until;
    _refuse_all_reply = std::move(reply);
}

void FakeExchange::on(const std::string& method, const std::string& path,
                      std::function<Reply(const RecordedRequest&)> handler) {
    std::lock_guard lock(_mutex);
    _handlers[route(method, path)] = std::move(handler);
}

// Not one-shot: every request of the route waits until this is set again, and 0 turns it off.
void FakeExchange::stall(const std::string& method, const std::string& path, int delay_ms) {
    std::lock_guard lock(_mutex);
    _stalls[route(method, path)] = delay_ms;
}

void FakeExchange::answer_late(const std::string& method, const std::string& path, int delay_ms) {
    std::lock_guard lock(_mutex);
    _late[route(method, path)].push_back(delay_ms);
}

// A counter, so n calls cut the next n requests of the route.
void FakeExchange::cut_after_acting(const std::string& method, const std::string& path) {
    std::lock_guard lock(_mutex);
    if (!_proxy) throw std::logic_error("cut_after_acting needs FakeExchange::Options::via_proxy");
    ++_cuts[route(method, path)];
}

void FakeExchange::answer_after_acting(const std::string& method, const std::string& path, int status,
                                       std::string body) {
    std::lock_guard lock(_mutex);
    _after[route(method, path)].push_back(Reply{status, std::move(body)});
}

// The predicate covers spurious wake-ups and a shutdown that began before the wait.
void FakeExchange::wait_ms(int delay_ms) {
    std::unique_lock lock(_mutex);
    _closing_cv.wait_for(lock, std::chrono::milliseconds(delay_ms), [this] { return _closing; });
}

void FakeExchange::set_server_offset_ms(std::int64_t offset) {
    std::lock_guard lock(_mutex);
    _opt.server_offset_ms = offset;
}

double FakeExchange::clock_now() const {
    if (_opt.clock) return _opt.clock->now();
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The clock is read before the lock. For now = 12.3456 s and an offset of -500, the result is
// 12345 - 500 = 11845 ms.
std::int64_t FakeExchange::server_time_ms() const {
    const double now = clock_now();
    std::lock_guard lock(_mutex);
    return static_cast<std::int64_t>(std::floor(now * 1000.0)) + _opt.server_offset_ms;
}

// Checks run in order: key present, key matches, signature last, HMAC matches, timestamp present,
// timestamp in window. nullopt means all passed.
std::optional<Reply> FakeExchange::check_signed(RecordedRequest& rec) const {
    const auto key = rec.headers.find("X-MBX-APIKEY");
    if (key == rec.headers.end() || key->second.empty())
        return Reply{401, error_body(-2014, "API-key format invalid.")};
    if (key->second != _opt.api_key)
        return Reply{401, error_body(-2015, "Invalid API-key, IP, or permissions for action.")};
    // Takes the last "signature=" that starts a parameter with no '&' after it. With
    // "a=1&signature=ab", sig_at is 4, the payload is "a=1" and sent is "ab"; "signature=x&a=1"
    // fails.
    const auto sig_at = rec.raw_query.rfind("signature=");
    const bool last = sig_at != std::string::npos && (sig_at == 0 || rec.raw_query[sig_at - 1] == '&') &&
                      rec.raw_query.find('&', sig_at) == std::string::npos;
    if (!last)
        return Reply{400, error_body(-1102, "Mandatory parameter 'signature' was not sent, was empty/null, or malformed.")};
    const std::string payload = sig_at == 0 ? std::string() : rec.raw_query.substr(0, sig_at - 1);
    // Adding 10 skips "signature=". The value is compared undecoded, and only its letter case is
    // ignored.
    const std::string sent = rec.raw_query.substr(sig_at + 10);
    std::string sent_lower = sent;
    for (auto& c : sent_lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (sent_lower != hmac_hex(_opt.api_secret, payload))
        return Reply{400, error_body(-1022, "Signature for this request is not valid.")};
    // This is set before the timestamp checks, so a request rejected for its timestamp is still
    // recorded as correctly signed.
    rec.signature_ok = true;
    const auto ts = rec.param("timestamp");
    if (!ts) return Reply{400, error_body(-1102, "Mandatory parameter 'timestamp' was not sent, was empty/null, or malformed.")};
    if (_opt.check_timestamp) {
        // A non-numeric timestamp or recvWindow makes std::stoll throw.
        const std::int64_t stamp = std::stoll(*ts);
        // The default window is 5000 ms; exactly 60000 is still accepted.
        const std::int64_t window = rec.param("recvWindow") ? std::stoll(*rec.param("recvWindow")) : 5000;
        if (window > 60000) return Reply{400, error_body(-1131, "'recvWindow' must be less than 60000.")};
        const std::int64_t server = server_time_ms();
        // With server time 10000, stamp 11001 is rejected as ahead. With a 5000 window, stamp 4999
        // is rejected because 5001 > 5000.
        if (stamp > server + 1000)
            return Reply{400, error_body(-1021, "Timestamp for this request was 1000ms ahead of the server's time.")};
        if (server - stamp > window)
            return Reply{400, error_body(-1021, "Timestamp for this request is outside of the recvWindow.")};
    }
    return std::nullopt;
}

Reply FakeExchange::handle(RecordedRequest& rec) {
    std::optional<Reply> result;
    // A failed check becomes the result and overrides every scripted reply; faults still apply.
    if (rec.path.rfind("/sapi/", 0) == 0) result = check_signed(rec);

    const std::string r = route(rec.method, rec.path);
    int stall_ms = 0;
    int late_ms = 0;
    std::shared_ptr<TcpProxy> cut_through;
    std::function<Reply(const RecordedRequest&)> handler;
    std::optional<Reply> instead;
    {
        std::lock_guard lock(_mutex);
        // The request is recorded before any wait, so tests see it while it stalls. The copy
        // includes signature_ok.
        _requests.push_back(rec);
        if (auto s = _stalls.find(r); s != _stalls.end()) stall_ms = s->second;
        if (auto l = _late.find(r); l != _late.end() && !l->second.empty()) {
            late_ms = l->second.front();
            l->second.pop_front();
        }
        if (auto c = _cuts.find(r); c != _cuts.end() && c->second > 0) {
            --c->second;
            cut_through = _proxy;
        }
        // Refusal applies only when the signature checks passed.
        if (!result && clock_now() < _refuse_all_until) result = _refuse_all_reply;
        // A reply scripted once wins over a handler: it answers without acting.
        if (!result) {
            if (auto o = _once.find(r); o != _once.end() && !o->second.empty()) {
                result = o->second.front();
                o->second.erase(o->second.begin());
            } else {
                // Taken only when no once-reply answered. The handler still runs and its reply is
                // then replaced.
                if (auto a = _after.find(r); a != _after.end() && !a->second.empty()) {
                    instead = a->second.front();
                    a->second.pop_front();
                }
                // A handler takes precedence over a standing reply for the same route.
                if (auto h = _handlers.find(r); h != _handlers.end()) {
                    handler = h->second;
                } else if (auto s2 = _standing.find(r); s2 != _standing.end()) {
                    result = s2->second;
                }
            }
        }
    }
    // The wait happens outside the lock, so other requests and scripting calls go on meanwhile.
    if (stall_ms > 0) wait_ms(stall_ms);
    Reply reply;
    if (result) {
        reply = *result;
    } else if (handler) {
        reply = handler(rec);
    } else if (rec.method == "GET" && rec.path == "/api/v3/time") {
        reply = Reply{200, "{\"serverTime\":" + std::to_string(server_time_ms()) + "}"};
    } else {
        reply = Reply{404, "<html><body><h1>404 Not Found</h1></body></html>"};
    }
    if (instead) reply = *instead;
    // Ordered before the server writes the reply, so none of it reaches the client.
    if (cut_through) {
        // Passes the peer port the server saw so the proxy can find that connection. The reply is
        // still unwritten at this point.
        cut_through->reset_client(rec.remote_port);
        cut_through.reset();
    }
    // The handler has already acted, so its effects are visible while the answer is held back.
    if (late_ms > 0) wait_ms(late_ms);
    return reply;
}

// Returns a copy, so callers can read it while new requests arrive.
std::vector<RecordedRequest> FakeExchange::requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
}

std::vector<RecordedRequest> FakeExchange::requests(const std::string& method, const std::string& path) const {
    std::lock_guard lock(_mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : _requests)
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

size_t FakeExchange::count(const std::string& method, const std::string& path) const {
    return requests(method, path).size();
}

// With via_proxy these are the proxy's upstream ports, one per client connection.
size_t FakeExchange::connections() const {
    std::lock_guard lock(_mutex);
    std::set<int> ports;
    for (const auto& r : _requests) ports.insert(r.remote_port);
    return ports.size();
}

// Only the records are cleared; scripted replies and faults stay.
void FakeExchange::clear_requests() {
    std::lock_guard lock(_mutex);
    _requests.clear();
}

}  // namespace velmora::testing
