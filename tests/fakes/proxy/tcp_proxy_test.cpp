/*
 * Checks the proxy through a FakeExchange routed via it. The tests cover one upstream connection
 * per client connection, delay timing on new and kept connections, a reset before any reply byte,
 * and shutdown while a request is stalled.
 */
#include "tests/fakes/proxy/tcp_proxy.h"

#include "tests/fakes/exchange/fake_exchange.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

using velmora::testing::FakeExchange;

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(TcpProxy, RelaysEachClientConnectionOnAConnectionOfItsOwn) {
    FakeExchange ex(FakeExchange::Options{.via_proxy = true});
    // 3 MiB plus 7 bytes spans many 64 KiB reads, so comparing whole bodies checks that chunk
    // order is kept.
    const std::string big(3 * 1024 * 1024 + 7, 'x');  // many chunks, in order
    ex.reply("GET", "/big", 200, big);
    httplib::Client a(ex.root());
    httplib::Client b(ex.root());
    a.set_keep_alive(true);
    for (int i = 0; i < 3; ++i) {
        const auto res = a.Get("/big");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, big);
    }
    ASSERT_TRUE(b.Get("/big"));
    // Keep-alive lets a's three requests share one connection; b opens the second.
    EXPECT_EQ(ex.proxy()->accepted(), 2u);
    EXPECT_EQ(ex.connections(), 2u);
    EXPECT_FALSE(ex.proxy()->reset_client(1));  // no such connection
}

TEST(TcpProxy, HoldsEveryChunkBackTheDelayEachWay) {
    FakeExchange ex(FakeExchange::Options{.via_proxy = true, .proxy_delay_ms = 40});
    ex.reply("GET", "/ping", 200, "pong");
    httplib::Client c(ex.root());
    c.set_keep_alive(true);
    const auto t0 = Steady::now();
    ASSERT_TRUE(c.Get("/ping"));
    const auto t1 = Steady::now();
    ASSERT_TRUE(c.Get("/ping"));
    const auto t2 = Steady::now();
    EXPECT_GE(t1 - t0, 160ms);  // TCP's round trip on a new connection, then the request's
    EXPECT_GE(t2 - t1, 80ms);   // one round trip on the kept connection
    EXPECT_EQ(ex.connections(), 1u);
}

TEST(TcpProxy, ResetsTheClientBeforeAnyByteOfTheReply) {
    FakeExchange ex(FakeExchange::Options{.via_proxy = true});
    ex.reply("GET", "/x", 200, "reply");
    ex.cut_after_acting("GET", "/x");
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(ex.proxy()->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The receive timeout bounds a hang. A timeout would end recv with EAGAIN rather than
    // ECONNRESET, so it still fails the checks below.
    const timeval ten_s{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &ten_s, sizeof ten_s);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    const std::string request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string got;
    char buf[256];
    ssize_t n = 0;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    const int err = errno;
    close(fd);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, ECONNRESET);
    EXPECT_EQ(got, "");
    // One count shows the request reached the upstream even though no reply byte reached the
    // client.
    EXPECT_EQ(ex.count("GET", "/x"), 1u);
}

TEST(TcpProxy, ShutsDownWithARequestInFlight) {
    // std::optional lets the test destroy the exchange, and its proxy, while the request is in
    // flight.
    std::optional<FakeExchange> ex(FakeExchange::Options{.via_proxy = true});
    ex->stall("GET", "/slow", 60000);
    httplib::Client c(ex->root());
    c.set_read_timeout(120, 0);
    bool answered = true;
    std::thread client([&] { answered = static_cast<bool>(c.Get("/slow")); });
    ASSERT_TRUE(velmora::testing::wait_until([&] { return ex->count("GET", "/slow") == 1; }));
    const auto t0 = Steady::now();
    ex.reset();
    client.join();
    // The 10 s bound shows destruction does not wait out the 60 s stall; the client sees a failed
    // request.
    EXPECT_LT(Steady::now() - t0, 10s);
    EXPECT_FALSE(answered);
}

}  // namespace
