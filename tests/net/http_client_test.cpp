/*
 * Tests net::HttpClient against real loopback servers: a cpp-httplib server wrapped in
 * LoopbackServer, plain or TLS with certificates from test_pki(), and FakeExchange for the resend
 * case. LoopbackServer sends every GET, POST and DELETE to one handler. Under a mutex, that
 * handler records the last method, target, body and headers plus the set of client ports, so tests
 * can check what went out and count TCP connections. The tests cover form encoding, verbs and
 * queries, outgoing headers, the reply size limit, certificate and host-name checks, connection
 * reuse across clients, no automatic resend of account-changing requests, time-outs and refused
 * connections.
 */
#include "net/http_client.h"

#include "tests/fakes/exchange/fake_exchange.h"
#include "tests/support/test_support.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

using velmora::net::HttpClient;
using velmora::net::HttpError;
using velmora::net::HttpRequest;
using velmora::testing::FakeExchange;
using velmora::testing::own_headers;
using velmora::testing::RecordedRequest;
using velmora::testing::Reply;
using velmora::testing::test_pki;

namespace {

// A loopback server on a free port that records each request and the client ports seen,
// so a test can count how many TCP connections were opened.
class LoopbackServer {
public:
    explicit LoopbackServer(std::unique_ptr<httplib::Server> server) : _server(std::move(server)) {
        // The keep-alive timeout is one second, so a connection idle longer than that is closed by
        // the server; the reuse test depends on making its requests in quick succession.
        _server->set_keep_alive_max_count(1000);
        _server->set_keep_alive_timeout(1);
        auto record = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(_mutex);
                // Each TCP connection has its own client port, so the size of this set is the
                // number of connections opened.
                _ports.insert(req.remote_port);
                _last_method = req.method;
                _last_target = req.target;
                _last_body = req.body;
                _last_headers.assign(req.headers.begin(), req.headers.end());
            }
            // The 1.5-second sleep outlasts the 0.3-second time-out and the 1.2-second bound in
            // TimesOutWithinItsLimit.
            if (req.path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            // "/bytes/<n>": a body of n bytes with its length announced; "/chunked/<n>": the
            // same sent in chunks, its length unknown until the end.
            if (req.path.starts_with("/bytes/")) {
                // substr(7) skips "/bytes/"; std::stoul throws on a path that is not a number.
                res.set_content(std::string(std::stoul(req.path.substr(7)), 'x'), "text/plain");
                return;
            }
            if (req.path.starts_with("/chunked/")) {
                const size_t total = std::stoul(req.path.substr(9));
                // The provider is called with the count sent so far. For example, a total of 65537
                // gives a 65536-byte piece, then a 1-byte piece, then done().
                res.set_chunked_content_provider("text/plain", [total](size_t offset, httplib::DataSink& sink) {
                    if (offset < total) {
                        const std::string piece(std::min<size_t>(total - offset, 64 * 1024), 'x');
                        return sink.write(piece.data(), piece.size());
                    }
                    sink.done();
                    return true;
                });
                return;
            }
            // 418 lets a test see that a non-2xx status is returned rather than thrown.
            res.status = req.path == "/teapot" ? 418 : 200;
            res.set_content("{\"ok\":true}", "application/json");
        };
        _server->Get(".*", record);
        _server->Post(".*", record);
        _server->Delete(".*", record);
        // The port is bound before the thread starts, and the constructor spins until the server
        // runs, so a request made right after construction finds it listening.
        _port = _server->bind_to_any_port("127.0.0.1");
        _thread = std::thread([this] { _server->listen_after_bind(); });
        while (!_server->is_running()) std::this_thread::yield();
    }
    ~LoopbackServer() {
        // stop() makes listen_after_bind return, which join waits for.
        _server->stop();
        _thread.join();
    }
    std::string root(const char* scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(_port);
    }
    size_t connections() {
        std::lock_guard lock(_mutex);
        return _ports.size();
    }
    std::string last_target() {
        std::lock_guard lock(_mutex);
        return _last_target;
    }
    std::string last_method() {
        std::lock_guard lock(_mutex);
        return _last_method;
    }
    std::vector<std::pair<std::string, std::string>> last_headers() {
        std::lock_guard lock(_mutex);
        return _last_headers;
    }

private:
    std::unique_ptr<httplib::Server> _server;
    int _port = 0;
    std::thread _thread;
    std::mutex _mutex;
    std::set<int> _ports;
    std::string _last_method, _last_target, _last_body;
    std::vector<std::pair<std::string, std::string>> _last_headers;
};

std::unique_ptr<httplib::Server> tls_server(const std::string& cert, const std::string& key) {
    // Returned as the base type, so the same wrapper serves HTTPS.
    return std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
}

}  // namespace

TEST(FormEncode, EscapesEverythingButUnreservedCharacters) {
    EXPECT_EQ(velmora::net::form_encode({{"symbol", "BTCUSDC"}, {"qty", "0.00123000"}}),
              "symbol=BTCUSDC&qty=0.00123000");
    // Only letters, digits and ~_.- stay as they are; a space becomes +, and other characters are
    // percent-encoded from their UTF-8 bytes, so é becomes %C3%A9.
    EXPECT_EQ(velmora::net::form_encode({{"a b", "x y&z=1/é~_.-"}}), "a+b=x+y%26z%3D1%2F%C3%A9~_.-");
}

TEST(HttpClient, SendsEachVerbWithItsQueryAndReturnsAnyStatus) {
    LoopbackServer server(std::make_unique<httplib::Server>());
    HttpClient client;
    // The last GET follows a DELETE on the same client, so a verb set for one request must not
    // carry into the next.
    for (const char* verb : {"GET", "POST", "DELETE", "GET"}) {
        SCOPED_TRACE(verb);
        HttpRequest r;
        r.method = verb;
        r.url = server.root() + "/sapi/v1/x";
        r.query = {{"symbol", "BTCUSDC"}, {"n", "1"}};
        const auto resp = client.perform(r);
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.body, "{\"ok\":true}");
        EXPECT_EQ(server.last_method(), verb);
        // The parameters go out in the order given, not sorted.
        EXPECT_EQ(server.last_target(), "/sapi/v1/x?symbol=BTCUSDC&n=1");
    }
    EXPECT_EQ(client.get(server.root() + "/teapot").status, 418);
}

// Only the caller's headers go out; the client adds none of the program's own (no User-Agent).
TEST(HttpClient, SendsOnlyTheHeadersItIsGiven) {
    LoopbackServer server(std::make_unique<httplib::Server>());
    HttpClient client;
    for (const char* verb : {"GET", "POST", "DELETE"}) {
        SCOPED_TRACE(verb);
        HttpRequest r;
        r.method = verb;
        r.url = server.root() + "/x";
        ASSERT_EQ(client.perform(r).status, 200);
        // With no headers given, no header names are expected; with two given, exactly those two
        // are expected, in lower case.
        EXPECT_EQ(own_headers(server.last_headers()), std::set<std::string>{});
        r.headers = {{"Cache-Control", "no-store"}, {"X-MBX-APIKEY", "k"}};
        ASSERT_EQ(client.perform(r).status, 200);
        EXPECT_EQ(own_headers(server.last_headers()), (std::set<std::string>{"cache-control", "x-mbx-apikey"}));
    }
}

// A peer cannot fill the memory: a body past the limit fails the request, announced or not,
// and the client goes on working afterwards.
TEST(HttpClient, RefusesRepliesLargerThanTheLimit) {
    LoopbackServer server(std::make_unique<httplib::Server>());
    HttpClient client;
    const size_t limit = velmora::net::MAX_REPLY_BYTES;
    for (const char* kind : {"/bytes/", "/chunked/"}) {
        // Exactly the limit must pass; one byte over and 50 MiB must both fail, whether the length
        // is announced or chunked.
        for (const size_t size : {limit, limit + 1, size_t{50} << 20}) {
            SCOPED_TRACE(kind + std::to_string(size));
            const std::string url = server.root() + kind + std::to_string(size);
            if (size <= limit) {
                EXPECT_EQ(client.get(url).body.size(), size);
                continue;
            }
            try {
                client.get(url);
                ADD_FAILURE() << "expected a failure";
            } catch (const HttpError& e) {
                // The text is compared whole, so a change to the limit or to the wording fails
                // here.
                EXPECT_EQ(std::string(e.what()), "reply larger than 4194304 bytes: refused");
            }
            // After each refusal the same client must still complete an ordinary request.
            EXPECT_EQ(client.get(server.root() + "/x").body, "{\"ok\":true}");
        }
    }
}

TEST(HttpClient, RefusesAnUntrustedCertificateAndAcceptsItWithItsCa) {
    const auto& pki = test_pki();
    LoopbackServer server(tls_server(pki.server_cert, pki.server_key));
    HttpClient system_roots;
    // A default client trusts only the system roots, which do not include the test CA.
    EXPECT_THROW(system_roots.get(server.root("https") + "/x"), HttpError);
    HttpClient with_ca(pki.ca_cert);
    EXPECT_EQ(with_ca.get(server.root("https") + "/x").status, 200);

    LoopbackServer self_signed(tls_server(pki.self_signed_cert, pki.self_signed_key));
    // Trusting the test CA does not extend to a certificate that CA did not sign.
    EXPECT_THROW(with_ca.get(self_signed.root("https") + "/x"), HttpError);
}

TEST(HttpClient, RefusesACertificateForAnotherHost) {
    const auto& pki = test_pki();
    LoopbackServer server(tls_server(pki.other_host_cert, pki.other_host_key));
    HttpClient client(pki.ca_cert);
    // This certificate is issued by the trusted CA but names another host, so only the host-name
    // check can refuse it.
    EXPECT_THROW(client.get(server.root("https") + "/x"), HttpError);
}

TEST(HttpClient, SuccessiveClientsShareOneKeptAliveConnection) {
    const auto& pki = test_pki();
    LoopbackServer server(tls_server(pki.server_cert, pki.server_key));
    for (int c = 0; c < 5; ++c) {
        HttpClient client(pki.ca_cert);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(client.get(server.root("https") + "/x").status, 200);
    }
    // Twenty requests over five successive clients must all use one TCP connection, so the pool
    // must outlive each HttpClient.
    EXPECT_EQ(server.connections(), 1u);
}

// libcurl sends a request again by itself when a reused connection breaks before any reply.
// The peer here acted on the request, then reset the connection: a request that changes the
// account (an order, a cancel) must reach the exchange once and fail; a read may go again.
TEST(HttpClient, ARequestThatChangesTheAccountIsNeverSentTwice) {
    struct Case {
        const char* method;
        bool fails;
        size_t arrived;
    };
    // Each case gives the method, whether the call must throw, and how many times /act must reach
    // the exchange.
    const Case cases[] = {{"POST", true, 1}, {"DELETE", true, 1}, {"GET", false, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        FakeExchange exchange(FakeExchange::Options{.via_proxy = true});
        exchange.on(c.method, "/act", [](const RecordedRequest&) { return Reply{200, "{}"}; });
        exchange.on("GET", "/read", [](const RecordedRequest&) { return Reply{200, "{}"}; });
        HttpClient client;
        // This read opens the connection that the request under test will reuse.
        ASSERT_EQ(client.get(exchange.root() + "/read").status, 200);  // the connection to reuse
        exchange.cut_after_acting(c.method, "/act");
        HttpRequest r;
        r.method = c.method;
        r.url = exchange.root() + "/act";
        if (c.fails) {
            try {
                client.perform(r);
                ADD_FAILURE() << "no error";
            } catch (const HttpError& e) {
                EXPECT_NE(std::string(e.what()).find("not sent again"), std::string::npos) << e.what();
            }
        } else {
            EXPECT_EQ(client.perform(r).status, 200);
        }
        // A POST or DELETE arrives once; a GET arrives twice because a read may be sent again.
        EXPECT_EQ(exchange.count(c.method, "/act"), c.arrived);
        // The same client goes on working on a fresh connection.
        EXPECT_EQ(client.get(exchange.root() + "/read").status, 200);
    }
}

TEST(HttpClient, TimesOutWithinItsLimit) {
    LoopbackServer server(std::make_unique<httplib::Server>());
    HttpClient client;
    const auto start = std::chrono::steady_clock::now();
    // The server sleeps 1.5 s, and the 1.2 s bound sits below that, so the check fails if the
    // client waited for the reply.
    EXPECT_THROW(client.get(server.root() + "/slow", {}, 0.3), HttpError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
}

TEST(HttpClient, ReportsARefusedConnection) {
    HttpClient client;
    try {
        client.get("http://127.0.0.1:1/x", {}, 2.0);
        FAIL() << "expected a failure";
    } catch (const HttpError& e) {
        // "onnect" matches both "Connect" and "connect"; the test expects nothing to listen on
        // port 1.
        EXPECT_NE(std::string(e.what()).find("onnect"), std::string::npos) << e.what();
    }
}
