/*
 * Exercises the margin exchange client against an in-process fake exchange that records every
 * request and checks its signature. The fixture gives each test a fake clock, an exchange-wait
 * object shared by the clients it builds, and a log sink. Tests cover how queries are signed and
 * ordered, how replies map onto error types and named waits, the process-wide clock offset and its
 * five-minute reuse, the cancel fallback, the per-client filter cache, and connection reuse over
 * TLS. Several tests depend on state that outlives one client: the synchronised offset is global,
 * and a shared wait holds every client built on it.
 */
#include "exchange/binance_margin.h"

#include "core/text.h"
#include "tests/fakes/exchange/fake_exchange.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <set>

using velmora::BinanceMarginClient;
using velmora::FakeClock;
using velmora::Json;
using velmora::ParamMap;
using velmora::testing::FakeExchange;
using velmora::testing::kFakeApiKey;
using velmora::testing::kFakeApiSecret;
using velmora::testing::LogSink;
using velmora::testing::RecordedRequest;

namespace {

using Keys = std::vector<std::string>;

// Exact log line a successful clock sync writes; tests match whole lines or count lines that start
// with it.
const std::string kOk = "⏱️ Time sync OK (cache 5m).";
// Prefix of every failed-sync log line; the reason, such as "HTTP 503 /api/v3/time -> down",
// follows it.
const std::string kFail = "⚠️ Time sync FAIL (fallback local): ";

class ExchangeClientTest : public ::testing::Test {
protected:
    // The fake reads this fixture's clock, which is declared before the fake, so the pointer
    // refers to an object that is already built when the fake starts.
    ExchangeClientTest() : fake(FakeExchange::Options{.clock = &clock}) {}

    // The clock offset is process-wide: each test starts its clock far from the last one's,
    // so no test sees another's synchronisation as fresh.
    static double fresh_start() {
        // Starts at 1'700'000'000 s and grows by 100'000 s per fixture, so the first test runs
        // from 1'700'100'000. The gap is far beyond the 300 s for which a sync is reused.
        static double next = 1'700'000'000.0;
        return next += 100'000.0;
    }

    // Each client shares this fixture's clock, fake, log and wait. The empty fifth argument is the
    // slot where the TLS test passes the fake's CA file.
    std::unique_ptr<BinanceMarginClient> client(std::string secret = kFakeApiSecret) {
        return std::make_unique<BinanceMarginClient>(kFakeApiKey, std::move(secret), log.cb(), fake.root(), "", clock,
                                                     wait);
    }

    // Declared before clock so clock{t0} reads a set value; members are built in declaration
    // order.
    const double t0 = fresh_start();
    FakeClock clock{t0};
    velmora::ExchangeWait wait;  // the waits this test's exchange names
    FakeExchange fake;
    LogSink log;
};

}  // namespace

// The signature of a fixed query under the fake secret, checked both directly and through the
// client's _sign.
TEST(Signing, MatchesTheExchangesPublishedExamples) {
    EXPECT_EQ(velmora::hmac_sha256_hex(kFakeApiSecret,
                                       "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&"
                                       "recvWindow=5000&timestamp=1499827319559"),
              "c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71");

    // Port 1 on loopback, so nothing listens there; only _sign is called, and it sends nothing.
    BinanceMarginClient c(kFakeApiKey, kFakeApiSecret, nullptr, "http://127.0.0.1:1");
    ParamMap p{{"symbol", std::string("LTCBTC")}, {"side", std::string("BUY")},    {"type", std::string("LIMIT")},
               {"timeInForce", std::string("GTC")}, {"quantity", std::int64_t{1}}, {"price", std::string("0.1")},
               {"recvWindow", std::int64_t{5000}},  {"timestamp", std::int64_t{1499827319559}}};
    // _sign joins the parameters in the map's order, with no sorting, and appends the signature as
    // the last pair.
    EXPECT_EQ(c._sign(p),
              "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&recvWindow=5000&"
              "timestamp=1499827319559&signature=c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71");

    // A value outside letters, digits and "_.-~" is percent-encoded, and the signature covers that text.
    p[0].second = std::string("１２３４５６");
    // Each full-width digit is three UTF-8 bytes, and each byte is written as %XX, so the
    // signature changes with the encoded text.
    EXPECT_EQ(c._sign(p),
              "symbol=%EF%BC%91%EF%BC%92%EF%BC%93%EF%BC%94%EF%BC%95%EF%BC%96&side=BUY&type=LIMIT&timeInForce=GTC&"
              "quantity=1&price=0.1&recvWindow=5000&timestamp=1499827319559&"
              "signature=e1353ec6b14d888f1164ae9af8228a3dbd508bc82eb867db8ab6046442f33ef3");
}

// The open side effect depends on both switches. The close side effect depends only on repay:
// AUTO_REPAY when it is set, NO_SIDE_EFFECT otherwise.
TEST(SideEffects, FollowTheTwoSwitches) {
    struct Case {
        bool borrow, repay;
        const char *open, *close;
    } cases[] = {{true, true, "AUTO_BORROW_REPAY", "AUTO_REPAY"},
                 {true, false, "MARGIN_BUY", "NO_SIDE_EFFECT"},
                 {false, true, "AUTO_REPAY", "AUTO_REPAY"},
                 {false, false, "NO_SIDE_EFFECT", "NO_SIDE_EFFECT"}};
    // SCOPED_TRACE tags each failure with the row's open value, so a failing row can be told apart
    // from the others.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.open));
        EXPECT_EQ(BinanceMarginClient::_side_effect_open(c.borrow, c.repay), c.open);
        EXPECT_EQ(BinanceMarginClient::_side_effect_close(c.repay), c.close);
    }
}

// Each operation's verb, path and parameters in wire order; "timestamp", "recvWindow" and
// "signature" always follow, and the fake rejects any request whose signature is off.
TEST_F(ExchangeClientTest, EverySignedOperationSendsItsExactQuery) {
    struct Case {
        const char* name;
        std::function<void(BinanceMarginClient&)> call;
        const char* method;
        const char* path;
        std::vector<std::pair<std::string, std::string>> params;
    };
    // Order calls take isolated, then borrow, then repay. With isolated false the order calls and
    // the cross bulk cancel leave isIsolated out, but open orders and query order send "FALSE".
    // Amounts print with eight decimals, rounded: 0.000123456789 becomes "0.00012346" and
    // 0.000000004 becomes "0.00000000". "repay" goes out as "REPAY". The side text is sent as
    // given, even "weird side".
    const std::vector<Case> cases = {
        {"cross account", [](auto& c) { c.margin_account_cross(); }, "GET", "/sapi/v1/margin/account", {}},
        {"isolated account", [](auto& c) { c.margin_account_isolated("BTCUSDC"); }, "GET",
         "/sapi/v1/margin/isolated/account", {{"symbols", "BTCUSDC"}}},
        {"max borrowable cross", [](auto& c) { c.max_borrowable("USDC", "BTCUSDC", false); }, "GET",
         "/sapi/v1/margin/maxBorrowable", {{"asset", "USDC"}}},
        {"max borrowable isolated", [](auto& c) { c.max_borrowable("BTC", "BTCUSDC", true); }, "GET",
         "/sapi/v1/margin/maxBorrowable", {{"asset", "BTC"}, {"isolatedSymbol", "BTCUSDC"}}},
        {"open orders isolated", [](auto& c) { c.open_orders("BTCUSDC", true); }, "GET",
         "/sapi/v1/margin/openOrders", {{"symbol", "BTCUSDC"}, {"isIsolated", "TRUE"}}},
        {"open orders cross", [](auto& c) { c.open_orders("BTCUSDC", false); }, "GET", "/sapi/v1/margin/openOrders",
         {{"symbol", "BTCUSDC"}, {"isIsolated", "FALSE"}}},
        {"bulk cancel isolated", [](auto& c) { c.cancel_open_orders("BTCUSDC", true); }, "DELETE",
         "/sapi/v1/margin/openOrders", {{"symbol", "BTCUSDC"}, {"isIsolated", "TRUE"}}},
        {"bulk cancel cross", [](auto& c) { c.cancel_open_orders("BTCUSDC", false); }, "DELETE",
         "/sapi/v1/margin/openOrders", {{"symbol", "BTCUSDC"}}},
        {"query order isolated", [](auto& c) { c.query_order("BTCUSDC", Json(1001), true); }, "GET",
         "/sapi/v1/margin/order", {{"symbol", "BTCUSDC"}, {"orderId", "1001"}, {"isIsolated", "TRUE"}}},
        {"query order cross by a text id", [](auto& c) { c.query_order("BTCUSDC", Json("1002"), false); }, "GET",
         "/sapi/v1/margin/order", {{"symbol", "BTCUSDC"}, {"orderId", "1002"}, {"isIsolated", "FALSE"}}},
        {"orders since a moment", [](auto& c) { c.all_orders("BTCUSDC", true, 1704110400123); }, "GET",
         "/sapi/v1/margin/allOrders", {{"symbol", "BTCUSDC"}, {"isIsolated", "TRUE"}, {"startTime", "1704110400123"}}},
        {"repay isolated", [](auto& c) { c.borrow_repay("USDC", 0.000123456789, "repay", true, "BTCUSDC"); }, "POST",
         "/sapi/v1/margin/borrow-repay",
         {{"asset", "USDC"}, {"amount", "0.00012346"}, {"type", "REPAY"}, {"isIsolated", "TRUE"}, {"symbol", "BTCUSDC"}}},
        {"borrow cross", [](auto& c) { c.borrow_repay("BTC", 0.000000004, "BORROW", false, "BTCUSDC"); }, "POST",
         "/sapi/v1/margin/borrow-repay", {{"asset", "BTC"}, {"amount", "0.00000000"}, {"type", "BORROW"}}},
        {"market buy quote", [](auto& c) { c.market_buy_quote("BTCUSDC", 650.5, false, true, false); }, "POST",
         "/sapi/v1/margin/order",
         {{"symbol", "BTCUSDC"}, {"side", "BUY"}, {"type", "MARKET"}, {"quoteOrderQty", "650.50000000"},
          {"sideEffectType", "MARGIN_BUY"}}},
        {"market buy qty", [](auto& c) { c.market_buy_qty("BTCUSDC", 0.00123, true, true, true); }, "POST",
         "/sapi/v1/margin/order",
         {{"symbol", "BTCUSDC"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "0.00123000"},
          {"sideEffectType", "AUTO_BORROW_REPAY"}, {"isIsolated", "TRUE"}}},
        {"market sell qty", [](auto& c) { c.market_sell_qty("BTCUSDC", 0.123456789, true, false, true); }, "POST",
         "/sapi/v1/margin/order",
         {{"symbol", "BTCUSDC"}, {"side", "SELL"}, {"type", "MARKET"}, {"quantity", "0.12345679"},
          {"sideEffectType", "AUTO_REPAY"}, {"isIsolated", "TRUE"}}},
        {"close long", [](auto& c) { c.close_long_sell("BTCUSDC", 0.5, true, true); }, "POST", "/sapi/v1/margin/order",
         {{"symbol", "BTCUSDC"}, {"side", "SELL"}, {"type", "MARKET"}, {"quantity", "0.50000000"},
          {"sideEffectType", "AUTO_REPAY"}, {"isIsolated", "TRUE"}}},
        {"close short cross", [](auto& c) { c.close_short_buy("BTCUSDC", 0.5, false, false); }, "POST",
         "/sapi/v1/margin/order",
         {{"symbol", "BTCUSDC"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "0.50000000"},
          {"sideEffectType", "NO_SIDE_EFFECT"}}},
        {"tp limit", [](auto& c) { c.place_tp_limit("BTCUSDC", "SELL", 0.5, 110.25, true, true); }, "POST",
         "/sapi/v1/margin/order",
         {{"symbol", "BTCUSDC"}, {"side", "SELL"}, {"type", "LIMIT"}, {"timeInForce", "GTC"},
          {"quantity", "0.50000000"}, {"price", "110.25000000"}, {"sideEffectType", "AUTO_REPAY"},
          {"isIsolated", "TRUE"}}},
        {"sl stop", [](auto& c) { c.place_sl_stop("BTCUSDC", "BUY", 0.5, 99.5, false, true); }, "POST",
         "/sapi/v1/margin/order",
         {{"symbol", "BTCUSDC"}, {"side", "BUY"}, {"type", "STOP_LOSS"}, {"quantity", "0.50000000"},
          {"stopPrice", "99.50000000"}, {"sideEffectType", "AUTO_REPAY"}}},
        {"oco", [](auto& c) { c.place_oco_sl_tp("BTCUSDC", "SELL", 0.5, 110.0, 95.5, 95.5, true, false); }, "POST",
         "/sapi/v1/margin/order/oco",
         {{"symbol", "BTCUSDC"}, {"side", "SELL"}, {"quantity", "0.50000000"}, {"price", "110.00000000"},
          {"stopPrice", "95.50000000"}, {"stopLimitPrice", "95.50000000"}, {"stopLimitTimeInForce", "GTC"},
          {"sideEffectType", "NO_SIDE_EFFECT"}, {"isIsolated", "TRUE"}}},
        {"sl stop limit", [](auto& c) { c.place_sl_stop_limit("BTCUSDC", "SELL", 0.5, 650.5, true, true); }, "POST",
         "/sapi/v1/margin/order",
         {{"symbol", "BTCUSDC"}, {"side", "SELL"}, {"type", "STOP_LOSS_LIMIT"}, {"timeInForce", "GTC"},
          {"quantity", "0.50000000"}, {"price", "650.50000000"}, {"stopPrice", "650.50000000"},
          {"sideEffectType", "AUTO_REPAY"}, {"isIsolated", "TRUE"}}},
        {"tp take profit limit",
         [](auto& c) { c.place_tp_take_profit_limit("BTCUSDC", "weird side", 0.5, 700.0, false, false); }, "POST",
         "/sapi/v1/margin/order",
         {{"symbol", "BTCUSDC"}, {"side", "weird side"}, {"type", "TAKE_PROFIT_LIMIT"}, {"timeInForce", "GTC"},
          {"quantity", "0.50000000"}, {"price", "700.00000000"}, {"stopPrice", "700.00000000"},
          {"sideEffectType", "NO_SIDE_EFFECT"}}},
    };
    // Every path and verb gets an empty 200 reply, so each case fails only on what it sends, not
    // on what comes back.
    for (const char* path : {"/sapi/v1/margin/account", "/sapi/v1/margin/isolated/account",
                             "/sapi/v1/margin/openOrders", "/sapi/v1/margin/borrow-repay", "/sapi/v1/margin/order",
                             "/sapi/v1/margin/order/oco", "/sapi/v1/margin/allOrders"}) {
        for (const char* verb : {"GET", "POST", "DELETE"}) fake.reply(verb, path, 200, "{}");
    }
    // maxBorrowable gets a reply with a readable amount, since the client parses that field out of
    // it.
    fake.reply("GET", "/sapi/v1/margin/maxBorrowable", 200, R"({"amount":"1.5","borrowLimit":"60"})");

    auto c = client();
    // The sync happens here so that no case's request list starts with a clock request; each case
    // then expects exactly one request.
    c->sync_time();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        fake.clear_requests();
        tc.call(*c);
        const auto reqs = fake.requests();
        // Exactly one request per case: no sync, retry or follow-up goes out with it.
        ASSERT_EQ(reqs.size(), 1u);
        const RecordedRequest& r = reqs[0];
        EXPECT_EQ(r.method, tc.method);
        EXPECT_EQ(r.path, tc.path);
        EXPECT_TRUE(r.signature_ok);
        EXPECT_EQ(r.headers.at("X-MBX-APIKEY"), kFakeApiKey);
        // The only header the client adds is the API key; own_headers yields the client's own
        // header names in lower case.
        EXPECT_EQ(velmora::testing::own_headers(r.headers), std::set<std::string>{"x-mbx-apikey"});
        // Three more pairs follow the operation's parameters: timestamp, recvWindow and signature.
        ASSERT_EQ(r.query.size(), tc.params.size() + 3);
        for (size_t i = 0; i < tc.params.size(); ++i) EXPECT_EQ(r.query[i], tc.params[i]);
        const size_t n = tc.params.size();
        EXPECT_EQ(r.query[n].first, "timestamp");
        EXPECT_EQ(r.query[n + 1], (std::pair<std::string, std::string>{"recvWindow", "60000"}));
        EXPECT_EQ(r.query[n + 2].first, "signature");
        // The timestamp is the fake clock in whole milliseconds, for example 1'700'100'000.5 s
        // gives "1700100000500". Equality with no added term holds because the sync above read a
        // zero offset from this fake.
        EXPECT_EQ(r.query[n].second, std::to_string(static_cast<long long>(clock.now() * 1000)));
    }
}

// The fake expects kFakeApiSecret, so a query signed with any other secret gets a 400 with code
// -1022.
TEST_F(ExchangeClientTest, AWrongSecretIsRefusedByTheExchangeAndNeverAppearsInTheError) {
    fake.reply("GET", "/sapi/v1/margin/account", 200, "{}");
    const std::string secret = "S3cr3t-that-must-not-leak";
    auto c = client(secret);
    try {
        c->margin_account_cross();
        FAIL() << "expected a failure";
    } catch (const velmora::ExchangeError& e) {
        const std::string msg = e.what();
        // The error text is the status, the path and the body. It carries no query, so the
        // signature and timestamp stay out of it.
        EXPECT_EQ(msg, "HTTP 400 /sapi/v1/margin/account -> {\"code\":-1022,\"msg\":\"Signature for this request is not valid.\"}");
        EXPECT_EQ(msg.find(secret), std::string::npos);
        EXPECT_EQ(msg.find("signature="), std::string::npos);
        EXPECT_EQ(msg.find("timestamp"), std::string::npos);
    }
    // The secret must not appear in any log line either, including the sync's own lines.
    for (const auto& l : log.lines()) EXPECT_EQ(l.find(secret), std::string::npos);
}

// A refusal says the exchange did nothing; a 5xx, -1006 or -1007 says it cannot tell.
TEST_F(ExchangeClientTest, AnyStatusButTwoHundredFailsWithPathAndBody) {
    const std::string refused = R"({"code":-3041,"msg":"Balance is not enough"})";
    const std::string bus = R"({"code":-1006,"msg":"An unexpected response was received from the message bus. Execution status unknown."})";
    const std::string backend = R"({"code":-1007,"msg":"Timeout waiting for response from backend server. Send status unknown; execution status unknown."})";
    struct Case {
        int status;
        std::string body;
        bool unknown;
    } cases[] = {{400, refused, false}, {401, refused, false}, {201, refused, false}, {204, "", false},
                 {500, refused, true},  {503, "", true},       {400, bus, true},      {408, backend, true}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.status) + " " + tc.body);
        fake.reply("POST", "/sapi/v1/margin/order", tc.status, tc.body);
        // A new client per case, so no state left by one reply can change the next one.
        auto c = client();
        try {
            c->market_buy_qty("BTCUSDC", 1.0, true, true, true);
            FAIL() << "expected a failure";
        } catch (const velmora::ExchangeError& e) {
            EXPECT_EQ(std::string(e.what()), "HTTP " + std::to_string(tc.status) + " /sapi/v1/margin/order -> " + tc.body);
            // Code -1006 or -1007 makes the outcome unknown even on a 4xx status, as the 408 row
            // shows.
            EXPECT_EQ(dynamic_cast<const velmora::UnknownOutcomeError*>(&e) != nullptr, tc.unknown);
            EXPECT_EQ(e.status(), tc.status);
        }
    }
}

// A rate limit or a ban says how long to stay away: in the Retry-After header, or as the ban's
// end in the server's time, which the client's clock reaches through its synchronised offset.
// Whatever digits come, the wait is finite and never negative: one in the past is none, one
// beyond what a number holds is the longest there is. Under the sanitizers an overflow on the
// way aborts the test.
TEST_F(ExchangeClientTest, ARefusalCarriesTheWaitTheExchangeNamed) {
    // The server runs 5000 ms ahead. A forced sync stores that offset, and the client needs it to
    // turn a ban's end, which is in server time, into a wait on its own clock.
    fake.set_server_offset_ms(5000);
    client()->sync_time(true);
    const std::string busy =
        R"({"code":-1003,"msg":"Too much request weight used; current limit is 6000 request weight per 1 MINUTE."})";
    const auto banned_until = [](const std::string& until) {
        return R"({"code":-1003,"msg":"Way too much request weight used; IP banned until )" + until +
               R"(. Please use the websocket for live updates to avoid bans."})";
    };
    // The ban end is the fake's current server time plus ms, so a 45000 ms ban reads as 45 s
    // whatever the offset.
    const auto banned_for = [&](std::int64_t ms) { return banned_until(std::to_string(fake.server_time_ms() + ms)); };
    const double server_now_ms = static_cast<double>(fake.server_time_ms());
    // Expected wait for a ban ending at 32503680000000 ms, measured from the server's present.
    const double ban_3000_s = (32503680000000.0 - server_now_ms) / 1000;
    // INT64_MAX in milliseconds, from the server's present: the cap for ban ends too large to
    // hold.
    const double ban_max_s = (static_cast<double>(std::numeric_limits<std::int64_t>::max()) - server_now_ms) / 1000;
    // The year 3000 (32503680000 s after the epoch) as the wall clock sees it from here.
    const double to_year_3000 = 32503680000.0 - static_cast<double>(std::time(nullptr));
    using velmora::WaitSource;
    struct Case {
        const char* name;
        int status;
        std::string body;
        velmora::testing::ReplyHeaders headers;
        double min_s, max_s;  // the wait reported
        WaitSource source;
    };
    // The longer of Retry-After and the ban end wins. A Retry-After of 120 beats a 45 s ban, while
    // an over-long ban beats a Retry-After of 60. A Retry-After of 30 digits lands between 9e18
    // and 1e19, near the int64 limit. The year-3000 date is checked against the process's wall
    // clock, not the fake clock, with a minute of slack either way. Past, negative or INT64_MIN
    // values give 0 with source none.
    const Case cases[] = {
        {"429 with Retry-After", 429, busy, {{"Retry-After", "30"}}, 30, 30, WaitSource::retry_after},
        {"429 naming no wait", 429, busy, {}, 0, 0, WaitSource::none},
        {"418 banned for 45 s of the server's time", 418, banned_for(45000), {}, 45, 45, WaitSource::ip_ban},
        {"418 banned, Retry-After longer", 418, banned_for(45000), {{"Retry-After", "120"}}, 120, 120,
         WaitSource::retry_after},
        {"a filter failure", 400, R"({"code":-1013,"msg":"Filter failure: NOTIONAL"})", {}, 0, 0, WaitSource::none},
        {"Retry-After: 99999999999", 429, busy, {{"Retry-After", "99999999999"}}, 99999999999.0, 99999999999.0,
         WaitSource::retry_after},
        {"Retry-After: a date in the year 3000", 429, busy, {{"Retry-After", "Wed, 01 Jan 3000 00:00:00 GMT"}},
         to_year_3000 - 60, to_year_3000 + 60, WaitSource::retry_after},
        {"Retry-After: 30 digits", 429, busy, {{"Retry-After", "123456789012345678901234567890"}}, 9e18, 1e19,
         WaitSource::retry_after},
        {"Retry-After: a date long past", 429, busy, {{"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 0, 0,
         WaitSource::none},
        {"Retry-After: negative", 429, busy, {{"Retry-After", "-30"}}, 0, 0, WaitSource::none},
        {"banned until the year 3000", 418, banned_until("32503680000000"), {}, ban_3000_s, ban_3000_s,
         WaitSource::ip_ban},
        {"banned until INT64_MIN", 418, banned_until("-9223372036854775808"), {}, 0, 0, WaitSource::none},
        {"banned until INT64_MAX", 418, banned_until("9223372036854775807"), {}, ban_max_s, ban_max_s,
         WaitSource::ip_ban},
        {"banned until a number of 30 digits", 418, banned_until("123456789012345678901234567890"), {}, ban_max_s,
         ban_max_s, WaitSource::ip_ban},
        {"banned until more digits than fit, Retry-After shorter", 418, banned_until("99999999999999999999"),
         {{"Retry-After", "60"}}, ban_max_s, ban_max_s, WaitSource::ip_ban},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each refusal on its own: a wait one names holds the calls after it.
        velmora::ExchangeWait own_wait;
        // Built on own_wait rather than the fixture's wait, so the refusal recorded by one case
        // cannot hold the next case's call.
        BinanceMarginClient c(kFakeApiKey, kFakeApiSecret, log.cb(), fake.root(), "", clock, own_wait);
        // reply_once answers a single request, so later requests to this path get whatever default
        // the fake holds.
        fake.reply_once("POST", "/sapi/v1/margin/order/oco", tc.status, tc.body, tc.headers);
        try {
            c.place_oco_sl_tp("BTCUSDC", "SELL", 0.001, 61000.0, 59000.0, 59000.0, true, true);
            ADD_FAILURE() << "expected a refusal";
        } catch (const velmora::ExchangeError& e) {
            EXPECT_EQ(e.status(), tc.status);
            // Checked first because a NaN would pass neither bound but would hide the reason.
            EXPECT_TRUE(std::isfinite(e.wait_s()));
            EXPECT_GE(e.wait_s(), tc.min_s);
            EXPECT_LE(e.wait_s(), tc.max_s);
            EXPECT_EQ(e.wait_source(), tc.source);
        }
    }
}

// A wait one reply names holds every later call of every client sharing the wait, signed or
// public, the clock sync included: nothing reaches the exchange and nothing is logged, until the
// wait (5 minutes at most) has passed. Then calls go out again.
TEST_F(ExchangeClientTest, AWaitTheExchangeNamedHoldsEveryCallOfEveryClientUntilItEnds) {
    fake.set_server_offset_ms(5000);
    // Forced sync so that the client knows the 5000 ms server offset before the ban bodies are
    // built from server time.
    client()->sync_time(true);
    const std::string busy = R"({"code":-1003,"msg":"Too much request weight used."})";
    // Ends 45 s after the first case's refusal, by the server's clock.
    const std::string banned_45s = R"({"code":-1003,"msg":"Way too much request weight used; IP banned until )" +
                                   std::to_string(fake.server_time_ms() + 45000) + R"(. Please use the websocket."})";
    // Standing 200 replies for what the later calls ask. reply_once overrides them only for the
    // request that should name the wait.
    fake.reply("GET", "/sapi/v1/margin/account", 200, "{}");
    fake.reply("GET", "/api/v3/ticker/price", 200, R"({"price":"2.0"})");
    fake.reply("GET", "/api/v3/klines", 200, "[]");
    fake.reply("GET", "/api/v3/exchangeInfo", 200, R"({"symbols":[{"symbol":"BTCUSDC","filters":[]}]})");
    fake.reply("POST", "/sapi/v1/margin/order", 200, R"({"orderId":1})");
    using Call = std::function<void(BinanceMarginClient&)>;
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        Call call;  // the call the exchange answers with the wait
        int status;
        std::string body;
        velmora::testing::ReplyHeaders headers;
        double held_s;
    };
    // The shared wait is capped at 300 s: a Retry-After of 99999999999 holds calls for 300 s,
    // while the other rows hold for the time they name. The sync request itself can name the wait,
    // as the last row shows.
    const Case cases[] = {
        {"an order, 418 banned for 45 s", "POST", "/sapi/v1/margin/order",
         [](auto& c) { c.market_buy_qty("BTCUSDC", 1.0, true, true, true); }, 418, banned_45s, {}, 45},
        {"a signed call, 429 with Retry-After: 30", "GET", "/sapi/v1/margin/account",
         [](auto& c) { c.margin_account_cross(); }, 429, busy, {{"Retry-After", "30"}}, 30},
        {"the ticker, 429 with Retry-After: 99999999999", "GET", "/api/v3/ticker/price",
         [](auto& c) { c.ticker_price("BTCUSDC"); }, 429, busy, {{"Retry-After", "99999999999"}}, 300},
        {"exchangeInfo, 418 with Retry-After: 60", "GET", "/api/v3/exchangeInfo",
         [](auto& c) { c.exchange_filters("BTCUSDC"); }, 418, busy, {{"Retry-After", "60"}}, 60},
        {"the server's time, 429 with Retry-After: 20", "GET", "/api/v3/time",
         [](auto& c) { c._server_time(); }, 429, busy, {{"Retry-After", "20"}}, 20},
    };
    // What another client of the process may ask meanwhile.
    const std::vector<std::pair<const char*, Call>> later = {
        {"account", [](auto& c) { c.margin_account_cross(); }},
        {"order", [](auto& c) { c.market_buy_qty("BTCUSDC", 1.0, true, true, true); }},
        {"ticker", [](auto& c) { c.ticker_price("BTCUSDC"); }},
        {"klines", [](auto& c) { c.klines_1d("BTCUSDC"); }},
        {"filters", [](auto& c) { c.exchange_filters("BTCUSDC"); }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // New for each case, so one case's hold cannot reach the next case's clients.
        velmora::ExchangeWait shared;  // by every client below
        const auto make = [&] {
            return std::make_unique<BinanceMarginClient>(kFakeApiKey, kFakeApiSecret, log.cb(), fake.root(), "",
                                                         clock, shared);
        };
        const double t1 = clock.now();
        fake.reply_once(tc.method, tc.path, tc.status, tc.body, tc.headers);
        EXPECT_THROW(tc.call(*make()), std::exception);
        // The shared wait records its end on the fake clock: t1 plus the held seconds.
        EXPECT_DOUBLE_EQ(shared.until(), t1 + tc.held_s);

        // Checked at the moment of refusal and half a second before the end, where every call must
        // still be held.
        for (const double at : {t1, t1 + tc.held_s - 0.5}) {
            clock.set(at);
            fake.clear_requests();
            log.clear();
            for (const auto& [name, call] : later) {
                SCOPED_TRACE(name);
                try {
                    call(*make());
                    ADD_FAILURE() << "expected the wait to hold";
                } catch (const velmora::WaitHoldsError& e) {
                    // A held call fails with status 0 and is not an unknown outcome, since nothing
                    // was sent.
                    EXPECT_EQ(e.status(), 0);
                    EXPECT_EQ(dynamic_cast<const velmora::UnknownOutcomeError*>(&e), nullptr);
                }
            }
            // Even a forced sync is held without a request and without a log line.
            make()->sync_time(true);
            EXPECT_EQ(fake.requests().size(), 0u);
            EXPECT_TRUE(log.lines().empty());
        }

        // At exactly the recorded end the hold is over, so the end itself is not held.
        clock.set(t1 + tc.held_s);
        fake.clear_requests();
        for (const auto& [name, call] : later) {
            SCOPED_TRACE(name);
            EXPECT_NO_THROW(call(*make()));
        }
        // After the hold each later call sends exactly one request.
        EXPECT_EQ(fake.count("GET", "/sapi/v1/margin/account"), 1u);
        EXPECT_EQ(fake.count("POST", "/sapi/v1/margin/order"), 1u);
        EXPECT_EQ(fake.count("GET", "/api/v3/ticker/price"), 1u);
        EXPECT_EQ(fake.count("GET", "/api/v3/klines"), 1u);
        EXPECT_EQ(fake.count("GET", "/api/v3/exchangeInfo"), 1u);
        log.clear();
        make()->sync_time(true);
        // The forced sync now reaches the exchange again and logs success, with no failure line
        // before it.
        EXPECT_EQ(log.lines(), std::vector<std::string>{kOk});
        clock.advance(1000);  // the next case starts well past this one
    }
}

// Once the sync is due, the clock request is the first thing a signed call sends. Answered with
// a wait, it holds the call that asked for it: the sync fails as any failed sync does, and the
// call itself never reaches the exchange.
TEST_F(ExchangeClientTest, AWaitNamedToTheClockRequestHoldsTheSignedCallBehindIt) {
    client()->sync_time(true);  // the client then reads the server's clock, by which a ban ends
    clock.advance(301);         // due again, and it stays due: a failed sync moves nothing
    const std::string busy = R"({"code":-1003,"msg":"Too much request weight used."})";
    const auto banned_for = [&](std::int64_t ms) {
        return R"({"code":-1003,"msg":"Way too much request weight used; IP banned until )" +
               std::to_string(fake.server_time_ms() + ms) + R"(. Please use the websocket."})";
    };
    fake.reply("GET", "/sapi/v1/margin/account", 200, "{}");
    fake.reply("POST", "/sapi/v1/margin/order", 200, R"({"orderId":1})");
    using Call = std::function<void(BinanceMarginClient&)>;
    struct SignedCall {
        const char* path;
        Call call;
    };
    const SignedCall calls[] = {
        {"/sapi/v1/margin/account", [](auto& c) { c.margin_account_cross(); }},
        {"/sapi/v1/margin/order", [](auto& c) { c.market_buy_qty("BTCUSDC", 1.0, true, true, true); }},
    };
    struct Case {
        const char* name;
        int status;
        std::function<std::string()> body;
        velmora::testing::ReplyHeaders headers;
        double held_s;
    };
    // The body is built lazily because banned_for reads the fake's server time when the case runs.
    const Case cases[] = {
        {"429 with Retry-After: 30", 429, [&] { return busy; }, {{"Retry-After", "30"}}, 30},
        {"418 with Retry-After: 120", 418, [&] { return busy; }, {{"Retry-After", "120"}}, 120},
        {"418 banned for 45 s", 418, [&] { return banned_for(45000); }, {}, 45},
    };
    for (const auto& tc : cases) {
        for (const auto& sc : calls) {
            SCOPED_TRACE(std::string(tc.name) + ", then " + sc.path);
            // Own wait per case and call, so each pair starts with nothing held.
            velmora::ExchangeWait own_wait;
            BinanceMarginClient c(kFakeApiKey, kFakeApiSecret, log.cb(), fake.root(), "", clock, own_wait);
            const std::string body = tc.body();
            // Only the clock request is answered with the wait; the signed call's own path keeps
            // its 200 reply.
            fake.reply_once("GET", "/api/v3/time", tc.status, body, tc.headers);
            fake.clear_requests();
            log.clear();
            try {
                sc.call(c);
                ADD_FAILURE() << "expected the wait to hold the call";
            } catch (const velmora::WaitHoldsError& e) {
                EXPECT_EQ(e.status(), 0);
                // The held call's message names the path of the call that was never sent.
                EXPECT_NE(std::string(e.what()).find(std::string(sc.path) + " non inviato"), std::string::npos)
                    << e.what();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "expected WaitHoldsError, got: " << e.what();
            }
            const auto reqs = fake.requests();
            // Only the clock request reached the exchange, and the signed call stayed behind the
            // wait.
            ASSERT_EQ(reqs.size(), 1u);
            EXPECT_EQ(reqs[0].path, "/api/v3/time");
            // Near and not equal, since the client may compute the end through its server offset.
            EXPECT_NEAR(own_wait.until(), clock.now() + tc.held_s, 0.01);
            // The sync logs its failure as any failed sync does, with the status, path and body of
            // the refusal.
            EXPECT_EQ(log.lines(),
                      std::vector<std::string>{kFail + "HTTP " + std::to_string(tc.status) + " /api/v3/time -> " + body});
        }
    }
}

// -1021: the timestamp was out of the server's window. A sync is reused for five minutes; after
// this answer the next signed call, of any client, synchronises first.
TEST_F(ExchangeClientTest, AClockRefusalMakesTheNextSignedCallSyncFirst) {
    // Standing 200 for the account; reply_once below refuses only the next request.
    fake.reply("GET", "/sapi/v1/margin/account", 200, "{}");
    client()->sync_time(true);
    // -1021 with a 400: the timestamp fell outside the server's window.
    fake.reply_once("GET", "/sapi/v1/margin/account", 400,
                    R"({"code":-1021,"msg":"Timestamp for this request is outside of the recvWindow."})");
    try {
        client()->margin_account_cross();
        ADD_FAILURE() << "expected a refusal";
    } catch (const velmora::ExchangeError& e) {
        // code() carries the exchange's code parsed from the body.
        EXPECT_EQ(e.code(), -1021);
    }

    // Only one second later, far inside the five-minute reuse, so the new sync comes from the
    // refusal and not from age.
    clock.advance(1);
    fake.set_server_offset_ms(4000);
    fake.clear_requests();
    client()->margin_account_cross();
    const auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/api/v3/time");
    EXPECT_EQ(reqs[1].path, "/sapi/v1/margin/account");
    // The timestamp now carries the new 4000 ms offset, so the sync happened before the signing.
    EXPECT_EQ(std::stoll(*reqs[1].param("timestamp")), static_cast<long long>(clock.now() * 1000) + 4000);
    // The offset is process-wide, so every client built afterwards signs with it.
    EXPECT_EQ(velmora::global_time_offset_ms(), 4000);
}

TEST_F(ExchangeClientTest, BadRepliesFailWithAClearMessage) {
    auto c = client();
    // A 200 with a body that is not JSON still fails.
    fake.reply("GET", "/api/v3/ticker/price", 200, "<html>busy</html>");
    EXPECT_THROW(c->ticker_price("BTCUSDC"), std::exception);
    fake.reply("GET", "/api/v3/ticker/price", 200, R"({"symbol":"BTCUSDC"})");
    EXPECT_THROW(c->ticker_price("BTCUSDC"), std::exception);
    // An unreadable price fails, and the message quotes the bad text.
    fake.reply("GET", "/api/v3/ticker/price", 200, R"({"price":"abc"})");
    try {
        c->ticker_price("BTCUSDC");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("abc"), std::string::npos) << e.what();
    }
    // The price can come as a numeric string or as a JSON number; both parse to the same double.
    fake.reply("GET", "/api/v3/ticker/price", 200, R"({"price":"1.25000000"})");
    EXPECT_DOUBLE_EQ(c->ticker_price("BTCUSDC"), 1.25);
    fake.reply("GET", "/api/v3/ticker/price", 200, R"({"price":27000.5})");
    EXPECT_DOUBLE_EQ(c->ticker_price("BTCUSDC"), 27000.5);
    fake.reply("GET", "/api/v3/ticker/price", 400, R"({"code":-1121,"msg":"Invalid symbol."})");
    EXPECT_THROW(c->ticker_price("NOPE"), velmora::ExchangeError);

    // A signed call with a 200 that is not JSON fails too.
    fake.reply("GET", "/sapi/v1/margin/account", 200, "not json");
    EXPECT_THROW(c->margin_account_cross(), std::exception);
    // A present but non-numeric amount is an error, not zero.
    fake.reply("GET", "/sapi/v1/margin/maxBorrowable", 200, R"({"amount":"lots"})");
    EXPECT_THROW(c->max_borrowable("BTC", "BTCUSDC", true), std::runtime_error);

    // Nested deeper than any reader in the program takes: refused before anything prints it.
    const std::string deep = R"({"orderId":)" + std::string(30000, '[') + std::string(30000, ']') + "}";
    // 30000 levels of nesting exceed the 512-level limit the messages name.
    fake.reply("POST", "/sapi/v1/margin/order", 200, deep);
    fake.reply("GET", "/api/v3/ticker/price", 200, deep);
    // A signed call answered 200 went through: its outcome is unknown, not refused.
    const std::vector<std::pair<std::function<void()>, std::string>> calls = {
        {[&] { c->market_buy_qty("BTCUSDC", 1.0, true, true, true); },
         "HTTP 200 /sapi/v1/margin/order -> unreadable reply: JSON nested deeper than 512 levels"},
        {[&] { c->ticker_price("BTCUSDC"); }, "JSON nested deeper than 512 levels"}};
    // Both are runtime_error, but only the signed call's message carries the status and path
    // before the parse reason.
    for (const auto& [call, text] : calls) {
        try {
            call();
            ADD_FAILURE() << "expected a failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
}

TEST_F(ExchangeClientTest, MaxBorrowableReadsTheAmount) {
    // A missing, null or empty amount reads as 0; a numeric string or a plain number reads as its
    // value.
    struct Case {
        const char* body;
        double amount;
    } cases[] = {{R"({"borrowLimit":"60"})", 0.0}, {R"({"amount":"0"})", 0.0}, {R"({"amount":"0.5"})", 0.5},
                 {R"({"amount":null})", 0.0},     {R"({"amount":""})", 0.0},  {R"({"amount":2.25})", 2.25}};
    auto c = client();
    // One client across rows; maxBorrowable caches nothing, so each row is read anew.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.body);
        fake.reply("GET", "/sapi/v1/margin/maxBorrowable", 200, tc.body);
        EXPECT_DOUBLE_EQ(c->max_borrowable("BTC", "BTCUSDC", true), tc.amount);
    }
    // A reply that is no object says nothing about the limit: a failure, not "borrow nothing".
    for (const char* body : {"[]", R"([{"amount":"1.5"}])", R"("1.5")", "1.5", "null"}) {
        // Arrays, strings, numbers and null all fail with the same message.
        SCOPED_TRACE(body);
        fake.reply("GET", "/sapi/v1/margin/maxBorrowable", 200, body);
        try {
            c->max_borrowable("BTC", "BTCUSDC", true);
            ADD_FAILURE() << "expected a failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "maxBorrowable: reply is not an object");
        }
    }
}

// A key with a line break would add a header of its own to every signed request.
TEST_F(ExchangeClientTest, AKeyOrSecretWithAControlCharacterIsRefusedBeforeAnyRequest) {
    // A carriage return, line feed, tab, DEL or NUL in the key or the secret is refused, each with
    // a message that names which one.
    struct Case {
        std::string key, secret, error;
    } cases[] = {
        {std::string(kFakeApiKey) + "\r\nX-Injected: yes", kFakeApiSecret,
         "API key holds a control character: refused, nothing sent"},
        {std::string(kFakeApiKey) + "\n", kFakeApiSecret, "API key holds a control character: refused, nothing sent"},
        {std::string("\t") + kFakeApiKey, kFakeApiSecret, "API key holds a control character: refused, nothing sent"},
        {std::string(kFakeApiKey) + "\x7f", kFakeApiSecret, "API key holds a control character: refused, nothing sent"},
        {kFakeApiKey, std::string(kFakeApiSecret) + "\r\n", "API secret holds a control character: refused, nothing sent"},
        {kFakeApiKey, std::string("\0", 1) + kFakeApiSecret, "API secret holds a control character: refused, nothing sent"},
    };
    fake.reply("GET", "/sapi/v1/margin/account", 200, "{}");
    fake.reply("POST", "/sapi/v1/margin/order", 200, "{}");
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.error + ": " + velmora::escape_controls(tc.key));
        // The constructor itself does not throw; the refusal comes when a signed call is made.
        BinanceMarginClient c(tc.key, tc.secret, log.cb(), fake.root(), "", clock);
        clock.advance(301);  // the clock request would be due: it must not go out either
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] { c.margin_account_cross(); }, [&] { c.market_buy_qty("BTCUSDC", 1.0, true, true, true); }}) {
            try {
                call();
                ADD_FAILURE() << "expected a failure";
            } catch (const std::runtime_error& e) {
                // The message names only key or secret, never the value.
                EXPECT_EQ(std::string(e.what()), tc.error);
            }
        }
        // Cancel swallows the refusal as it swallows any failure, and reports through its return
        // value.
        EXPECT_NO_THROW(c.cancel_open_orders("BTCUSDC", true));
        // No request at all, not even the bulk cancel or the clock request.
        EXPECT_EQ(fake.requests().size(), 0u);
    }
    // No log lines: no sync was attempted, so none failed.
    EXPECT_TRUE(log.lines().empty());
}

// The clock request runs at most once per 300 s for all clients of the process, and a forced sync
// runs every time.
TEST_F(ExchangeClientTest, ClockSyncRunsOncePerFiveMinutesAcrossClients) {
    fake.set_server_offset_ms(1500);
    fake.reply("GET", "/sapi/v1/margin/account", 200, "{}");
    auto first = client();
    first->sync_time();
    EXPECT_EQ(fake.count("GET", "/api/v3/time"), 1u);
    // One success line per sync that reached the exchange.
    EXPECT_EQ(log.count_prefix(kOk), 1u);
    EXPECT_EQ(first->time_offset_ms(), 1500);

    // A client built later takes the shared offset and neither asks nor logs.
    clock.advance(10);
    auto second = client();
    // The offset is taken from the shared value when the client is built, before the client makes
    // any call.
    EXPECT_EQ(second->time_offset_ms(), 1500);
    second->margin_account_cross();
    EXPECT_EQ(fake.count("GET", "/api/v3/time"), 1u);
    const auto sent = std::stoll(*fake.requests("GET", "/sapi/v1/margin/account").back().param("timestamp"));
    // The timestamp is the clock in milliseconds plus the shared 1500 ms.
    EXPECT_EQ(sent, static_cast<long long>(clock.now() * 1000) + 1500);

    // 299.9 s after the sync at t0: still fresh, so sync_time sends nothing.
    clock.set(t0 + 299.9);
    second->sync_time();
    EXPECT_EQ(fake.count("GET", "/api/v3/time"), 1u);
    // At exactly 300 s the sync is due, so the next signed call asks first, and a negative offset
    // is taken as it is.
    clock.set(t0 + 300.0);
    fake.set_server_offset_ms(-2500);
    second->margin_account_cross();
    EXPECT_EQ(fake.count("GET", "/api/v3/time"), 2u);
    EXPECT_EQ(log.count_prefix(kOk), 2u);
    // The global offset follows the latest success.
    EXPECT_EQ(velmora::global_time_offset_ms(), -2500);

    // Forced: always asks, always logs.
    second->sync_time(true);
    // Forced syncs ignore the five-minute reuse.
    EXPECT_EQ(fake.count("GET", "/api/v3/time"), 3u);
    EXPECT_EQ(log.count_prefix(kOk), 3u);
}

TEST_F(ExchangeClientTest, AFailedSyncKeepsTheLastOffsetAndIsRetriedOnEverySignedCall) {
    fake.set_server_offset_ms(700);
    fake.reply("GET", "/sapi/v1/margin/account", 200, "{}");
    // A sync at t0 sets the shared offset to 700 ms and the sync time to t0.
    client()->sync_time();
    ASSERT_EQ(velmora::global_time_offset_ms(), 700);

    // 301 s later the sync is due; the clock request now fails with 503.
    clock.advance(301);
    fake.reply("GET", "/api/v3/time", 503, "down");
    auto c = client();
    // Each signed call retries the sync, logs the failure and still sends its own request.
    c->margin_account_cross();
    c->margin_account_cross();
    EXPECT_EQ(log.count_prefix(kFail), 2u);
    EXPECT_EQ(log.lines().back(), kFail + "HTTP 503 /api/v3/time -> down");
    EXPECT_EQ(fake.count("GET", "/sapi/v1/margin/account"), 2u);  // still attempted, with the old offset
    EXPECT_EQ(c->time_offset_ms(), 700);
    // A failed sync leaves the sync time at t0, so the next signed call tries again.
    EXPECT_DOUBLE_EQ(velmora::global_time_sync_at(), t0);

    // A 200 without serverTime is also a failed sync.
    fake.reply("GET", "/api/v3/time", 200, R"({"iso":"no serverTime"})");
    c->sync_time();
    EXPECT_EQ(log.count_prefix(kFail), 3u);
}

TEST_F(ExchangeClientTest, UnreachableExchangeOnlyLogsTheSyncFailure) {
    // The offset is global and is carried over from earlier tests; this test only checks that a
    // failure leaves it unchanged.
    const auto last_offset = velmora::global_time_offset_ms();  // 0 unless an earlier sync succeeded
    // Port 1 on loopback, so the connection is refused.
    BinanceMarginClient c(kFakeApiKey, kFakeApiSecret, log.cb(), "http://127.0.0.1:1", "", clock);
    // sync_time logs its failure instead of throwing.
    EXPECT_NO_THROW(c.sync_time());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind(kFail, 0), 0u);
    EXPECT_EQ(c.time_offset_ms(), last_offset);
    // The signed call first retries the sync, which fails and logs again, then throws on its own
    // failed request.
    EXPECT_THROW(c.margin_account_cross(), velmora::net::HttpError);
    EXPECT_EQ(log.count_prefix(kFail), 2u);
}

TEST_F(ExchangeClientTest, CancelFallsBackToSingleCancelsAndNeverThrows) {
    // A fresh client whose clock is far past any sync, so its first signed call syncs first.
    auto c = client();
    // Bulk cancel fails, listing is empty: two calls, no throw.
    fake.reply("DELETE", "/sapi/v1/margin/openOrders", 400, R"({"code":-2011,"msg":"Unknown order sent."})");
    fake.reply("GET", "/sapi/v1/margin/openOrders", 200, "[]");
    // A failed bulk cancel followed by an empty listing still counts as success.
    EXPECT_TRUE(c->cancel_open_orders("BTCUSDC", false));
    EXPECT_EQ(fake.requests().size(), 3u);  // time sync + bulk + listing
    // The listing names the account even for cross.
    EXPECT_EQ(fake.requests("GET", "/sapi/v1/margin/openOrders")[0].param("isIsolated"), "FALSE");

    // Three orders, the second cancel fails: the first and third still go out. The listing
    // and each single cancel name the account: "TRUE" for an isolated pair, "FALSE" for cross.
    fake.reply("GET", "/sapi/v1/margin/openOrders", 200,
               R"([{"orderId":11,"side":"SELL"},{"orderId":0},{"orderId":null},{"side":"BUY"},{"orderId":22},{"orderId":33}])");
    // Every single cancel succeeds except orderId 22.
    fake.on("DELETE", "/sapi/v1/margin/order", [](const RecordedRequest& r) {
        return r.param("orderId") == "22" ? velmora::testing::Reply{400, R"({"code":-2013,"msg":"Order does not exist."})"}
                                          : velmora::testing::Reply{200, "{}"};
    });
    for (const bool isolated : {true, false}) {
        SCOPED_TRACE(isolated ? "isolated" : "cross");
        const std::string flag = isolated ? "TRUE" : "FALSE";
        fake.clear_requests();
        // False because the cancel of 22 failed. 0, null and missing ids are skipped, and the
        // failure of 22 does not stop 33.
        EXPECT_FALSE(c->cancel_open_orders("BTCUSDC", isolated));
        EXPECT_EQ(fake.requests("GET", "/sapi/v1/margin/openOrders").at(0).param("isIsolated"), flag);
        const auto singles = fake.requests("DELETE", "/sapi/v1/margin/order");
        ASSERT_EQ(singles.size(), 3u);
        EXPECT_EQ(singles[0].param("orderId"), "11");
        EXPECT_EQ(singles[1].param("orderId"), "22");
        EXPECT_EQ(singles[2].param("orderId"), "33");
        for (const auto& single : singles) {
            // Each single cancel sends symbol, orderId, isIsolated, then the signing trio, in that
            // order.
            EXPECT_EQ(single.keys(), (Keys{"symbol", "orderId", "isIsolated", "timestamp", "recvWindow", "signature"}));
            EXPECT_EQ(single.param("isIsolated"), flag);
        }
    }

    // A listing element that is no object ends the fallback silently.
    fake.clear_requests();
    fake.reply("GET", "/sapi/v1/margin/openOrders", 200, R"([{"orderId":1},"junk",{"orderId":2}])");
    fake.on("DELETE", "/sapi/v1/margin/order", [](const RecordedRequest&) { return velmora::testing::Reply{200, "{}"}; });
    // The fallback stops at "junk", so only orderId 1 is cancelled and the result is false.
    EXPECT_FALSE(c->cancel_open_orders("BTCUSDC", true));
    EXPECT_EQ(fake.count("DELETE", "/sapi/v1/margin/order"), 1u);

    // An OCO's second leg went with the first: "Unknown order sent." still means it is gone.
    fake.reply("GET", "/sapi/v1/margin/openOrders", 200, R"([{"orderId":1},{"orderId":2}])");
    fake.on("DELETE", "/sapi/v1/margin/order", [](const RecordedRequest& r) {
        return r.param("orderId") == "2" ? velmora::testing::Reply{400, R"({"code":-2011,"msg":"Unknown order sent."})"}
                                         : velmora::testing::Reply{200, "{}"};
    });
    // -2011 on a single cancel counts as already gone, so the result stays true.
    EXPECT_TRUE(c->cancel_open_orders("BTCUSDC", true));

    // The listing is no list: nothing more.
    fake.clear_requests();
    fake.reply("GET", "/sapi/v1/margin/openOrders", 200, R"({"rows":[]})");
    // A listing that is an object rather than an array sends no single cancel and returns false.
    EXPECT_FALSE(c->cancel_open_orders("BTCUSDC", true));
    EXPECT_EQ(fake.count("DELETE", "/sapi/v1/margin/order"), 0u);

    // Success of the bulk cancel: nothing else is asked.
    fake.clear_requests();
    fake.reply("DELETE", "/sapi/v1/margin/openOrders", 200, "[]");
    EXPECT_TRUE(c->cancel_open_orders("BTCUSDC", true));
    // A single request: the bulk cancel only. The sync is still fresh and no listing follows a
    // success.
    EXPECT_EQ(fake.requests().size(), 1u);

    // Unreachable: bulk and listing fail, nothing thrown, no single cancel.
    BinanceMarginClient dead(kFakeApiKey, kFakeApiSecret, nullptr, "http://127.0.0.1:1", "", clock);
    // Both requests fail and nothing escapes; the return value is not checked here.
    EXPECT_NO_THROW(dead.cancel_open_orders("BTCUSDC", true));
}

TEST_F(ExchangeClientTest, FiltersAreCachedPerSymbolSpellingAndClient) {
    fake.reply("GET", "/api/v3/exchangeInfo", 200, R"({"symbols":[{"symbol":"BTCUSDC","filters":[
        {"filterType":"PRICE_FILTER","tickSize":"0.01000000"},
        {"filterType":"LOT_SIZE","stepSize":"0.00001000","minQty":"0.00001000"},
        {"filterType":"LOT_SIZE","stepSize":"0.00100000","minQty":"0.00100000"}]}]})");
    auto c = client();
    // Filters map each filterType to its fields.
    const auto& f = c->exchange_filters("BTCUSDC");
    // Two LOT_SIZE entries: the later one overwrites the earlier one.
    EXPECT_EQ(f.at("LOT_SIZE").at("stepSize"), "0.00100000");  // the later of two wins
    EXPECT_EQ(f.at("PRICE_FILTER").at("tickSize"), "0.01000000");
    // Same address: the cache returns a reference to the stored map.
    EXPECT_EQ(&c->exchange_filters("BTCUSDC"), &f);  // same object, no second request
    EXPECT_EQ(fake.count("GET", "/api/v3/exchangeInfo"), 1u);
    // The cache key is the symbol as spelled, and the request sends it unchanged.
    c->exchange_filters("btcusdc");
    EXPECT_EQ(fake.count("GET", "/api/v3/exchangeInfo"), 2u);
    EXPECT_EQ(fake.requests("GET", "/api/v3/exchangeInfo")[1].param("symbol"), "btcusdc");
    // A new client has its own cache, so it asks again.
    client()->exchange_filters("BTCUSDC");
    EXPECT_EQ(fake.count("GET", "/api/v3/exchangeInfo"), 3u);

    fake.reply("GET", "/api/v3/exchangeInfo", 200, R"({"symbols":[{"symbol":"ETHUSDC"}]})");
    // A symbol with no filters array yields an empty map.
    EXPECT_TRUE(client()->exchange_filters("ETHUSDC").empty());
    // No symbols, no symbols key, a filter without filterType, a string, null or an array where a
    // symbol object should be: each throws.
    for (const char* bad : {R"({"symbols":[]})", R"({"timezone":"UTC"})", R"({"symbols":[{"filters":[{"x":1}]}]})",
                            R"({"symbols":["BTCUSDC"]})", R"({"symbols":[null]})",
                            R"({"symbols":[[{"filterType":"LOT_SIZE"}]]})"}) {
        SCOPED_TRACE(bad);
        fake.reply("GET", "/api/v3/exchangeInfo", 200, bad);
        auto fresh = client();
        EXPECT_THROW(fresh->exchange_filters("BTCUSDC"), std::exception);
        fake.reply("GET", "/api/v3/exchangeInfo", 200, R"({"symbols":[{"filters":[]}]})");
        // The throw left nothing cached, so the same client asks again and takes the valid reply.
        EXPECT_TRUE(fresh->exchange_filters("BTCUSDC").empty());  // the failure cached nothing
    }
}

TEST_F(ExchangeClientTest, PublicCallsSendNoKeyAndKlinesDefaultToOneDay) {
    fake.reply("GET", "/api/v3/klines", 200, R"([[1700000000000,"1","2","0.5","1.5","10"]])");
    fake.reply("GET", "/api/v3/ticker/price", 200, R"({"price":"2.0"})");
    auto c = client();
    const Json rows = c->klines_1d("BTCUSDC");
    EXPECT_EQ(rows.size(), 1u);
    c->ticker_price("BTCUSDC");
    const auto k = fake.requests("GET", "/api/v3/klines").at(0);
    // 288 five-minute candles: 288 × 5 = 1440 minutes, one day.
    EXPECT_EQ(k.raw_query, "symbol=BTCUSDC&interval=5m&limit=288");
    // Market data carries no timestamp, so it does not need the offset.
    EXPECT_EQ(fake.count("GET", "/api/v3/time"), 0u);  // market data never syncs the clock
    c->sync_time(true);
    ASSERT_EQ(fake.count("GET", "/api/v3/time"), 1u);
    for (const auto& r : fake.requests()) {
        // Public calls and the clock request carry no header of the client's own and no signature.
        EXPECT_EQ(velmora::testing::own_headers(r.headers), std::set<std::string>{}) << r.path;
        EXPECT_FALSE(r.param("signature").has_value()) << r.path;
    }
}

TEST_F(ExchangeClientTest, TheCallersParametersAreLeftAloneAndEachCallSignsAFreshTimestamp) {
    fake.reply("GET", "/sapi/v1/margin/openOrders", 200, "[]");
    auto c = client();
    const ParamMap params{{"symbol", std::string("BTCUSDC")}, {"isIsolated", std::string("TRUE")}};
    const ParamMap before = params;
    // _signed takes the caller's map and adds the signing fields to a copy.
    c->_signed("GET", "/sapi/v1/margin/openOrders", params);
    clock.advance(1.234);
    c->_signed("GET", "/sapi/v1/margin/openOrders", params);
    EXPECT_EQ(params, before);
    const auto reqs = fake.requests("GET", "/sapi/v1/margin/openOrders");
    ASSERT_EQ(reqs.size(), 2u);
    // Advancing 1.234 s moves the timestamp by 1234 ms, so the stamp is read anew for each call.
    EXPECT_EQ(std::stoll(*reqs[1].param("timestamp")) - std::stoll(*reqs[0].param("timestamp")), 1234);
    // The second call is signed freshly, not sent again with the first signature.
    EXPECT_TRUE(reqs[1].signature_ok);
}

TEST(ExchangeClientTls, RefusesAnUntrustedExchangeAndReusesOneConnection) {
    // This fake serves TLS and has its own clock and state.
    FakeExchange fake(FakeExchange::Options{.tls = true});
    fake.reply("GET", "/sapi/v1/margin/account", 200, "{}");
    // No CA file, so the fake's certificate is not trusted and the handshake fails before any
    // request.
    BinanceMarginClient untrusted(kFakeApiKey, kFakeApiSecret, nullptr, fake.root());
    EXPECT_THROW(untrusted.margin_account_cross(), velmora::net::HttpError);
    EXPECT_EQ(fake.requests().size(), 0u);

    // Five successive clients, twenty calls: one TCP connection, kept alive and shared.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        // With the fake's CA file, the handshake succeeds.
        BinanceMarginClient c(kFakeApiKey, kFakeApiSecret, nullptr, fake.root(), fake.ca_file());
        for (int j = 0; j < 4; ++j) c.margin_account_cross();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(fake.count("GET", "/sapi/v1/margin/account"), 20u);
    // Twenty calls from five clients reuse one kept-alive connection, so the connection outlives
    // each client.
    EXPECT_EQ(fake.connections(), 1u);
    // Prints the average time per call, for information only; nothing asserts on it.
    std::printf("20 signed calls over TLS on loopback: %.2f ms each\n",
                std::chrono::duration<double, std::milli>(elapsed).count() / 20.0);
}
