/*
 * Exercises fetch_day and parse_klines against a FakeExchange serving the klines path. fetch_day
 * sends a public GET for 288 five-minute rows (one day), reads each row's open time and close into
 * a Series, and reports every failure as a FetchResult with no series, still carrying the
 * requested pair. A refusal that names a wait is recorded in an ExchangeWait, and later fetches
 * are held against a clock until that time passes. parse_klines is also tested alone, with
 * RowPolicy deciding whether a malformed row is dropped or fails the whole parse.
 */
#include "app/chart/chart_fetch.h"

#include "tests/fakes/exchange/fake_exchange.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <set>

using velmora::chart::fetch_day;
using velmora::chart::parse_klines;
using velmora::chart::RowPolicy;
using velmora::testing::FakeExchange;

namespace {

// Every reply in these tests is registered for GET on this path.
const std::string kPath = "/api/v3/klines";

// Rows shaped like the exchange's: twelve elements, prices as decimal text.
std::string row(const std::string& open, const std::string& close) {
    // Open time (element 0) and close (element 4) are spliced in raw, so callers choose quoting:
    // "\"1.5\"" gives text, "42" a number, "null" or "true" a non-number. The other ten elements
    // are fixed filler, making a 12-element row.
    return "[" + open + ",\"0.01634790\",\"0.80000000\",\"0.01575800\"," + close +
           ",\"148976.11427815\",1499644799999,\"2434.19055334\",308,\"1756.87402397\",\"28.46694368\",\"0\"]";
}

// Three good rows 300000 ms apart with text closes, used as the standard successful reply.
const std::string kThreeRows = "[" + row("1718323200000", "\"67012.50000000\"") + "," +
                               row("1718323500000", "\"67020.01000000\"") + "," +
                               row("1718323800000", "\"66999.99000000\"") + "]";

} // namespace

// Checks the request as well as the result. An empty CA argument and no key mean the request
// carries no signature, timestamp or headers of the program's own.
TEST(ChartFetch, SendsThePublicKlinesRequestAndReadsOpenTimesAndCloses) {
    FakeExchange fake;
    fake.reply("GET", kPath, 200, kThreeRows);

    const auto result = fetch_day(fake.root(), "ETHUSDC", "");

    EXPECT_EQ(result.pair, "ETHUSDC");
    ASSERT_TRUE(result.series.has_value());
    EXPECT_EQ(result.series->open_ms, (std::vector<std::int64_t>{1718323200000, 1718323500000, 1718323800000}));
    EXPECT_EQ(result.series->close, (std::vector<double>{67012.5, 67020.01, 66999.99}));

    const auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, kPath);
    EXPECT_EQ(reqs[0].raw_query, "symbol=ETHUSDC&interval=5m&limit=288");
    EXPECT_EQ(velmora::testing::own_headers(reqs[0].headers), std::set<std::string>{});  // no key, nothing of ours
    EXPECT_FALSE(reqs[0].param("signature").has_value());
    EXPECT_FALSE(reqs[0].param("timestamp").has_value());
}

// With TLS on, the fake's certificate verifies only through the CA file the fake hands out.
TEST(ChartFetch, TrustsTheGivenCaFileOverTls) {
    FakeExchange fake(FakeExchange::Options{.tls = true});
    fake.reply("GET", kPath, 200, kThreeRows);

    const auto result = fetch_day(fake.root(), "BTCUSDC", fake.ca_file());
    ASSERT_TRUE(result.series.has_value());
    EXPECT_EQ(result.series->close.size(), 3u);
    EXPECT_EQ(fake.requests()[0].raw_query, "symbol=BTCUSDC&interval=5m&limit=288");

    // Without the test CA the certificate does not verify: a failure, not an exception.
    EXPECT_FALSE(fetch_day(fake.root(), "BTCUSDC", "").series.has_value());
}

// Each status/body pair is tried under both row policies. Error statuses fail even when the body
// holds good rows (the 404 and 500 cases). Bodies that are not an array, are empty, or nest 30000
// levels deep must fail without throwing.
TEST(ChartFetch, EveryFailureGivesNoSeriesUnderThePairItWasMadeFor) {
    struct Case {
        const char* name;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"rejected pair", 400, R"({"code":-1121,"msg":"Invalid symbol."})"},
        {"server error", 500, kThreeRows},
        {"status 404 with rows", 404, kThreeRows},
        {"not JSON", 200, "<html>busy</html>"},
        {"JSON object", 200, R"({"rows":[]})"},
        {"empty body", 200, ""},
        {"nested 30000 deep", 200, std::string(30000, '[') + std::string(30000, ']')},
    };
    // One fake serves every case; each round registers a new reply for the same path before
    // fetching.
    FakeExchange fake;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.reply("GET", kPath, c.status, c.body);
        for (auto policy : {RowPolicy::skip_bad_rows, RowPolicy::fail_on_bad_row}) {
            // Declared outside EXPECT_NO_THROW so the result can still be checked after the
            // macro's statement has run.
            velmora::chart::FetchResult result;
            EXPECT_NO_THROW(result = fetch_day(fake.root(), "BTCUSDC", "", policy));
            EXPECT_EQ(result.pair, "BTCUSDC");
            EXPECT_FALSE(result.series.has_value());
        }
    }
}

TEST(ChartFetch, NoAnswerGivesNoSeries) {
    // Roots that give no answer, or cannot be parsed at all, must still name the pair in the
    // result.
    for (const std::string root : {"http://127.0.0.1:1", "not a url", ""}) {
        SCOPED_TRACE(root);
        velmora::chart::FetchResult result;
        EXPECT_NO_THROW(result = fetch_day(root, "BTCUSDC", ""));
        EXPECT_EQ(result.pair, "BTCUSDC");
        EXPECT_FALSE(result.series.has_value());
    }
}

// A refusal naming a wait (its Retry-After, 5 minutes at most, or the end of an IP ban) holds
// every fetch after it: nothing is sent, and the result says it was held, not that it failed.
// Once the wait is over the fetch goes out again.
TEST(ChartFetch, ARefusalNamingAWaitHoldsTheFetchesAfterItUntilItEnds) {
    // The clock is shared by the fake and fetch_day, so a wait is crossed by setting the time
    // instead of sleeping.
    velmora::FakeClock clock(1'700'000'000.0);
    FakeExchange fake(FakeExchange::Options{.clock = &clock});
    const std::string busy = R"({"code":-1003,"msg":"Too much request weight used."})";
    struct Case {
        const char* name;
        int status;
        std::string body;
        velmora::testing::ReplyHeaders headers;
        double held_s;  // 0: no wait
    };
    // The third case shows the cap: a Retry-After of 99999999999 seconds gives a hold of only 300
    // s. The ban case reads its end from the message, measured against the fake's server time
    // rather than the local clock.
    const Case cases[] = {
        // First: the ban ends 45 s after the exchange's clock reads now.
        {"418 banned for 45 s", 418,
         R"({"code":-1003,"msg":"Way too much request weight used; IP banned until )" +
             std::to_string(fake.server_time_ms() + 45000) + R"(. Please use the websocket."})",
         {}, 45},
        {"429 with Retry-After: 30", 429, busy, {{"Retry-After", "30"}}, 30},
        {"418 with Retry-After: 99999999999", 418, busy, {{"Retry-After", "99999999999"}}, 300},
        {"429 naming no wait", 429, busy, {}, 0},
    };
    // Good rows are the standing reply. Each refusal is queued with reply_once, so only the first
    // fetch of a round meets it.
    fake.reply("GET", kPath, 200, kThreeRows);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh ExchangeWait per case, so one case's hold cannot carry into the next.
        velmora::ExchangeWait wait;
        const double t1 = clock.now();
        fake.reply_once("GET", kPath, c.status, c.body, c.headers);
        const auto refused = fetch_day(fake.root(), "BTCUSDC", "", RowPolicy::skip_bad_rows, wait, clock);
        EXPECT_FALSE(refused.series.has_value());
        // The refused fetch itself counts as a failure. held marks only fetches skipped because of
        // an earlier wait.
        EXPECT_FALSE(refused.held);
        // until() is an absolute clock time, or 0.0 when no wait was set; for example, Retry-After
        // 30 at t1 gives t1 + 30.
        EXPECT_EQ(wait.until(), c.held_s > 0 ? t1 + c.held_s : 0.0);

        // Cleared so the counts below see only requests made after the refusal.
        fake.clear_requests();
        if (c.held_s > 0) {
            // Half a second before the end, the fetch must be held and send nothing. The clock is
            // then set exactly to the end, and that moment already lets the next fetch out.
            clock.set(t1 + c.held_s - 0.5);
            const auto held = fetch_day(fake.root(), "BTCUSDC", "", RowPolicy::skip_bad_rows, wait, clock);
            EXPECT_TRUE(held.held);
            EXPECT_EQ(held.pair, "BTCUSDC");
            EXPECT_FALSE(held.series.has_value());
            EXPECT_EQ(fake.requests().size(), 0u);
            clock.set(t1 + c.held_s);
        }
        // In the no-wait case this follows the refusal directly and must go out at once.
        const auto after = fetch_day(fake.root(), "BTCUSDC", "", RowPolicy::skip_bad_rows, wait, clock);
        EXPECT_FALSE(after.held);
        ASSERT_TRUE(after.series.has_value());
        EXPECT_EQ(after.series->close.size(), 3u);
        EXPECT_EQ(fake.requests().size(), 1u);
    }
}

// 203 is a success status, so its rows are read just like a 200's.
TEST(ChartFetch, AStatusBelow400WithRowsCounts) {
    FakeExchange fake;
    fake.reply("GET", kPath, 203, kThreeRows);
    const auto result = fetch_day(fake.root(), "BTCUSDC", "");
    ASSERT_TRUE(result.series.has_value());
    EXPECT_EQ(result.series->open_ms.size(), 3u);
}

// A row whose open time or close does not convert: the periodic fetch leaves that row out,
// the start-up fetch fails whole.
TEST(ChartKlines, BadRowsAreLeftOutOrFailTheFetchByPolicy) {
    // Each bad row sits between two good ones; the lenient parse must keep exactly these, in
    // order.
    const std::string good1 = row("1000", "\"1.5\"");
    const std::string good2 = row("2000", "\"2.5\"");
    struct Case {
        const char* name;
        std::string bad;
    };
    // Bad rows include: fewer than five elements, closes that are not convertible numbers, an open
    // time given as fractional text, an open time beyond the 64-bit range, and rows that are not
    // arrays.
    const Case cases[] = {
        {"row too short", R"([3000,"1","1","1"])"},
        {"close is no number", row("3000", "\"abc\"")},
        {"close is null", row("3000", "null")},
        {"close is a boolean", row("3000", "true")},
        {"close is empty text", row("3000", "\"\"")},
        {"open time is a fraction text", row("\"3000.5\"", "\"1\"")},
        {"open time is no number", row("\"soon\"", "\"1\"")},
        {"open time is null", row("null", "\"1\"")},
        {"open time out of range", row("1e30", "\"1\"")},
        {"row is an object", R"({"0":3000,"4":"1"})"},
        {"row is text", R"("3000,1,1,1,1")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = "[" + good1 + "," + c.bad + "," + good2 + "]";

        const auto lenient = parse_klines(body, RowPolicy::skip_bad_rows);
        ASSERT_TRUE(lenient.has_value());
        EXPECT_EQ(lenient->open_ms, (std::vector<std::int64_t>{1000, 2000}));
        EXPECT_EQ(lenient->close, (std::vector<double>{1.5, 2.5}));

        // The strict policy drops the whole result, including the good rows.
        EXPECT_FALSE(parse_klines(body, RowPolicy::fail_on_bad_row).has_value());
    }
}

// Both policies must accept all four rows. Traced: 2000.9 becomes 2000, "3000" becomes 3000, the
// numbers 42 and 1.25e2 become 42 and 125, and the text "-0.5" keeps its sign.
TEST(ChartKlines, ConvertsWhatTheRowsMayCarry) {
    // Open time as integer, real (cut toward zero) or integer text; close as text or number.
    const std::string body = "[" + row("1000", "\"67012.50000000\"") + "," + row("2000.9", "42") + "," +
                             row("\"3000\"", "1.25e2") + "," + row("4000", "\"-0.5\"") + "]";
    for (auto policy : {RowPolicy::skip_bad_rows, RowPolicy::fail_on_bad_row}) {
        const auto s = parse_klines(body, policy);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->open_ms, (std::vector<std::int64_t>{1000, 2000, 3000, 4000}));
        EXPECT_EQ(s->close, (std::vector<double>{67012.5, 42.0, 125.0, -0.5}));
    }
}

// An empty array is a valid reply with no rows, unlike the empty body that fails in the fetch
// tests.
TEST(ChartKlines, AnEmptyArrayIsAnEmptySeries) {
    for (auto policy : {RowPolicy::skip_bad_rows, RowPolicy::fail_on_bad_row}) {
        const auto s = parse_klines("[]", policy);
        ASSERT_TRUE(s.has_value());
        EXPECT_TRUE(s->open_ms.empty());
        EXPECT_TRUE(s->close.empty());
    }
}

// One row with spaces between its elements. The close text "0.01577100", trailing zeros and all,
// reads as 0.015771.
TEST(ChartKlines, ReadsTheExchangesDocumentedReply) {
    const std::string body = R"([[1499040000000, "0.01634790", "0.80000000", "0.01575800", "0.01577100",
        "148976.11427815", 1499644799999, "2434.19055334", 308, "1756.87402397", "28.46694368", "0"]])";
    const auto s = parse_klines(body, RowPolicy::fail_on_bad_row);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->open_ms, (std::vector<std::int64_t>{1499040000000}));
    EXPECT_EQ(s->close, (std::vector<double>{0.015771}));
}
