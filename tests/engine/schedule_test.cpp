/*
 * Checks the engine's five-minute schedule: the boundary computation, the safety factor taken from
 * the leverage, and the prefetch of borrow limits that _tick_scheduler runs in the ten seconds
 * before each boundary. The Prefetch fixture arms an engine on a settable clock against a fake
 * exchange that answers maxBorrowable per asset. Each test steps the clock through tick_at and
 * then counts borrow-limit requests, log lines and the _cached limits. EnsureCached reuses that
 * fixture to call _ensure_cached directly, which fetches on demand only for another pair or for a
 * zero base limit.
 */
#include "tests/engine/engine_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace velmora::testing {
namespace {

const char* const MAX_BORROW = "/sapi/v1/margin/maxBorrowable";

// Epoch seconds for a time of day on the fixed test day in UTC; fractional seconds are allowed.
double at(int h, int mi, double s) { return utc_epoch(2024, 1, 1, h, mi, s); }

TEST(NextFiveMinuteBoundary, IsTheFirstGridInstantAtOrAfterNow) {
    using namespace std::chrono;
    struct Case {
        double now, expected;
    };
    // An instant exactly on the grid returns itself, and a microsecond past it moves to the next
    // one. The grid carries over hours, days and years.
    const Case cases[] = {
        {at(12, 3, 45.5), at(12, 5, 0)},
        {at(12, 5, 0), at(12, 5, 0)},  // on the grid: its own boundary
        {at(12, 5, 0.000001), at(12, 10, 0)},
        {at(12, 59, 30), at(13, 0, 0)},
        {at(23, 57, 0), utc_epoch(2024, 1, 2, 0, 0, 0)},
        {utc_epoch(2024, 12, 31, 23, 55, 0.5), utc_epoch(2025, 1, 1, 0, 0, 0)},
        {at(12, 4, 59.999999), at(12, 5, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(real_text(c.now));
        EXPECT_EQ(TraderEngine::_compute_next_5m_boundary(utc_from_epoch(c.now)), utc_from_epoch(c.expected));
    }
}

TEST(SafetyFactor, ClampsThePercentageToZeroToNinetyNine) {
    struct Case {
        double leverage, factor, pct;
    };
    // The percent is the leverage clamped to the range 0 to 99, and the factor is 1 − percent/100.
    // So 9 gives 0.91, 150 clamps to 99, negative values and NaN clamp to 0, and 12.5 stays
    // fractional.
    const Case cases[] = {
        {9, 0.91, 9},
        {-5, 1.0, 0},
        {150, 0.010000000000000009, 99},  // 1 - 0.99 as real arithmetic gives it
        {0, 1.0, 0},                 // the form's reading of text that is no number, or of nothing
        {std::numeric_limits<double>::quiet_NaN(), 1.0, 0},
        {12.5, 0.875, 12.5},
    };
    EngineRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(real_text(c.leverage));
        Settings s = keyed_settings();
        s.leverage = c.leverage;
        rig.settings.set(s);
        const auto [factor, pct] = rig.engine->_safety_factor();
        EXPECT_DOUBLE_EQ(factor, c.factor);
        EXPECT_EQ(pct, c.pct);
    }
}

// An armed engine on a stepped clock against a fake exchange that knows the pair's limits.
class Prefetch : public ::testing::Test {
protected:
    // Starts at 12:04:00, before the first prefetch window. Leverage 9 shrinks the borrow limits
    // by the factor 0.91.
    Prefetch() : rig(at(12, 4, 0)) {
        Settings s = keyed_settings();
        s.leverage = 9;
        rig.settings.set(s);
        // Any asset other than USDC or BTC is refused, so a request for an unexpected asset turns
        // into an error.
        rig.exchange.on("GET", MAX_BORROW, [](const RecordedRequest& r) {
            if (r.param("asset") == "USDC") return Reply{200, R"({"amount":"1234.5678","borrowLimit":"60"})"};
            if (r.param("asset") == "BTC") return Reply{200, R"({"amount":"0.001234567","borrowLimit":"60"})"};
            return Reply{400, R"({"code":-3027,"msg":"Not a valid margin asset."})"};
        });
        // The ticker and the isolated account feed the portfolio snapshot that is logged after
        // each prefetch.
        rig.exchange.reply("GET", "/api/v3/ticker/price", 200, R"({"symbol":"BTCUSDC","price":"60000.00000000"})");
        rig.exchange.reply("GET", "/sapi/v1/margin/isolated/account", 200,
                           R"({"assets":[{"symbol":"BTCUSDC","baseAsset":{"free":"0.5"},"quoteAsset":{"free":"100"}}]})");
        rig.engine->enable_trading(true);
        // Cleared after arming, so each test sees only the lines the scheduler writes.
        rig.log.clear();
    }

    size_t borrow_reads() const { return rig.exchange.count("GET", MAX_BORROW); }

    // The clock is set before the tick because the scheduler reads the time from it.
    void tick_at(double t) {
        rig.clock.set(t);
        rig.engine->_tick_scheduler();
    }

    EngineRig rig;
};

TEST_F(Prefetch, RunsOnceInTheTenSecondsBeforeEachBoundary) {
    struct Step {
        double t;
        size_t reads;  // borrow-limit requests so far: two per prefetch
    };
    // The window opens at boundary − 10 s and includes that instant: 12:04:49.9 reads nothing,
    // while 12:04:50.1 and 12:09:50 read. At 12:05:00 the boundary is still 12:05, which is
    // already done.
    const Step steps[] = {
        {at(12, 4, 49.9), 0},  {at(12, 4, 50.1), 2},  {at(12, 4, 55), 2},
        {at(12, 5, 0), 2},     // still the 12:05 boundary, already done
        {at(12, 5, 0.2), 2},   {at(12, 9, 49.9), 2},  {at(12, 9, 50), 4},
        {at(12, 10, 0), 4},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(real_text(s.t));
        tick_at(s.t);
        EXPECT_EQ(borrow_reads(), s.reads);
    }

    // Quote asset first, then base, each for the isolated pair, each signed.
    const auto reqs = rig.exchange.requests("GET", MAX_BORROW);
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].param("asset"), "USDC");
    EXPECT_EQ(reqs[1].param("asset"), "BTC");
    for (const auto& r : reqs) {
        EXPECT_TRUE(r.signature_ok);
        EXPECT_EQ(r.param("isolatedSymbol"), "BTCUSDC");
    }

    // 1234.5678 × 0.91 = 1123.456698, logged as 1123.46. 0.001234567 × 0.91 = 0.00112346, logged
    // as 0.001123.
    const double factor = 1.0 - 9.0 / 100.0;
    EXPECT_EQ(rig.engine->_cached.symbol, "BTCUSDC");
    EXPECT_EQ(rig.engine->_cached.base, "BTC");
    EXPECT_EQ(rig.engine->_cached.quote, "USDC");
    EXPECT_EQ(rig.engine->_cached.max_base, 0.001234567 * factor);
    EXPECT_EQ(rig.engine->_cached.max_quote, 1234.5678 * factor);

    const std::string ok = "📦 Prefetch maxBorrowable OK (safety -9.00%) — BTC:0.001123  USDC:1123.46";
    // est_eq is 0.5 BTC at 60000 plus 100 USDC, which makes 30100.
    const std::string snap = "📊 Prefetch Portfolio BTCUSDC — pos=FLAT price=60000.00000000 | free: BTC 0.500000 USDC "
                             "100.00 | debt: BTC 0.000000 USDC 0.00 | est_eq: 30100.00 USDC";
    EXPECT_EQ(rig.log.engine_lines(), (std::vector<std::string>{ok, snap, ok, snap}));
}

// While a wait the exchange named holds, the prefetch neither runs nor counts as done: it runs
// once the wait is over if its boundary is still ahead, else before the next boundary.
TEST_F(Prefetch, WaitsWhileTheExchangeAskedToWait) {
    struct Case {
        const char* name;
        double wait_s;  // named at 12:04:45
        std::vector<double> held;  // ticks that read nothing
        double runs;               // the tick that prefetches
    };
    // A wait of 8 s from 12:04:45 ends at 12:04:53, inside the window. A wait of 30 s ends at
    // 12:05:15, past the 12:05 boundary, so the next run comes at 12:09:50.
    const Case cases[] = {
        {"the wait ends before the boundary", 8, {at(12, 4, 50), at(12, 4, 52.9)}, at(12, 4, 53)},
        {"the wait ends after it", 30, {at(12, 4, 50), at(12, 4, 59.9), at(12, 5, 15), at(12, 9, 49.9)},
         at(12, 9, 50)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case's prefetch left behind, so each case starts with no
        // boundary done and no pending sync.
        rig.engine->_next_sync.reset();
        rig.engine->_did_prefetch_for.reset();
        rig.exchange.clear_requests();
        rig.log.clear();
        rig.wait->record(at(12, 4, 45), c.wait_s);
        for (const double t : c.held) tick_at(t);
        EXPECT_EQ(rig.exchange.requests().size(), 0u);
        EXPECT_TRUE(rig.log.engine_lines().empty());
        tick_at(c.runs);
        EXPECT_EQ(borrow_reads(), 2u);
        EXPECT_EQ(rig.log.count_prefix("📦 Prefetch maxBorrowable OK"), 1u);
    }
}

TEST_F(Prefetch, AFailedPrefetchIsNotRetriedBeforeTheNextBoundary) {
    // A different pair sits in the cache, to show that the failed read leaves it whole.
    rig.engine->_cached = BorrowLimits{"ETHUSDC", "ETH", "USDC", 2.0, 300.0};
    rig.exchange.reply("GET", MAX_BORROW, 400, R"({"code":-3045,"msg":"The system does not have enough asset now."})");
    tick_at(at(12, 4, 50));
    EXPECT_EQ(borrow_reads(), 1u);  // the quote read failed; the base is not asked
    EXPECT_EQ(rig.log.engine_lines(),
              std::vector<std::string>{"❌ Prefetch maxBorrowable ERR — HTTP 400 /sapi/v1/margin/maxBorrowable -> "
                                       R"({"code":-3045,"msg":"The system does not have enough asset now."})"});
    EXPECT_EQ(rig.engine->_cached.symbol, "ETHUSDC");
    EXPECT_EQ(rig.engine->_cached.max_base, 2.0);

    // Later ticks in the same window, and ticks up to the next window's opening, read nothing
    // more.
    for (double t : {at(12, 4, 55), at(12, 5, 0), at(12, 9, 49.9)}) tick_at(t);
    EXPECT_EQ(borrow_reads(), 1u);
    tick_at(at(12, 9, 50));
    EXPECT_EQ(borrow_reads(), 2u);
}

TEST_F(Prefetch, APrefetchThatThrowsStillCountsAsDoneForItsBoundary) {
    // The scheduler's own read of the settings works; the prefetch's read throws.
    int calls = 0;
    // The first call is the scheduler's own read; the second, the prefetch's read, throws.
    rig.engine->_get_settings = [&calls]() -> Settings {
        if (++calls == 2) throw std::runtime_error("settings unavailable");
        return keyed_settings();
    };
    rig.clock.set(at(12, 4, 50));
    // The throw escapes _tick_scheduler, yet the boundary is marked done, so 12:04:51 reads
    // nothing.
    EXPECT_THROW(rig.engine->_tick_scheduler(), std::runtime_error);
    tick_at(at(12, 4, 51));
    EXPECT_EQ(borrow_reads(), 0u);
    tick_at(at(12, 9, 50));
    EXPECT_EQ(borrow_reads(), 2u);
}

TEST_F(Prefetch, AnUnreadableAccountSpoilsOnlyTheSnapshot) {
    // The account has a null free amount and a non-numeric locked amount. This breaks only the
    // snapshot that follows the limits.
    rig.exchange.reply("GET", "/sapi/v1/margin/isolated/account", 200, R"({"assets":[{"symbol":"BTCUSDC","baseAsset":{"free":null,"locked":"lots"}}]})");
    tick_at(at(12, 4, 50));
    const auto lines = rig.log.engine_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("📦 Prefetch maxBorrowable OK ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("⚠️ Portfolio log error: ", 0), 0u) << lines[1];
    // The limits were read before the snapshot failed, so the cache still takes them.
    EXPECT_EQ(rig.engine->_cached.symbol, "BTCUSDC");
}

TEST_F(Prefetch, UnreadableLimitsNeverLeaveHalfAPairInTheCache) {
    const BorrowLimits before{"ETHUSDC", "ETH", "USDC", 2.0, 300.0};
    struct Case {
        const char* name;
        std::string base_reply;
    };
    // The quote amount reads fine each time; the base amount does not.
    const Case cases[] = {
        {"text that is no number", R"({"amount":"abc"})"},
        {"amount that is an object", R"({"amount":{"value":"1"}})"},
    };
    // Each case moves 300 s ahead to the next window, so a fresh boundary allows another run.
    double t = at(12, 4, 50);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.engine->_cached = before;
        rig.log.clear();
        rig.exchange.on("GET", MAX_BORROW, [&c](const RecordedRequest& r) {
            if (r.param("asset") == "USDC") return Reply{200, R"({"amount":"10"})"};
            return Reply{200, c.base_reply};
        });
        tick_at(t);
        t += 300;
        EXPECT_EQ(rig.engine->_cached.symbol, "ETHUSDC");
        EXPECT_EQ(rig.engine->_cached.max_quote, 300.0);
        const auto lines = rig.log.engine_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("❌ Prefetch maxBorrowable ERR — ", 0), 0u) << lines[0];
    }

    // A null or missing amount is no error: nothing may be borrowed.
    rig.exchange.on("GET", MAX_BORROW, [](const RecordedRequest& r) {
        // A null USDC amount and a missing BTC amount both read as 0. The cache then becomes
        // BTCUSDC with zero limits.
        return Reply{200, r.param("asset") == "USDC" ? R"({"amount":null})" : R"({})"};
    });
    tick_at(t);
    EXPECT_EQ(rig.engine->_cached.symbol, "BTCUSDC");
    EXPECT_EQ(rig.engine->_cached.max_base, 0.0);
    EXPECT_EQ(rig.engine->_cached.max_quote, 0.0);
}

TEST_F(Prefetch, RunsAtOnceWhenArmedInsideAWindowButNotTwiceForOneBoundary) {
    // A tick while disarmed inside the window does nothing. Arming at 12:04:55 lets the very next
    // tick prefetch, while disarming and rearming keep the record that 12:05 is done.
    rig.engine->enable_trading(false);
    tick_at(at(12, 4, 52));
    EXPECT_EQ(borrow_reads(), 0u);
    rig.clock.set(at(12, 4, 55));
    rig.engine->enable_trading(true);
    tick_at(at(12, 4, 55));
    EXPECT_EQ(borrow_reads(), 2u);
    rig.engine->enable_trading(false);
    rig.engine->enable_trading(true);
    tick_at(at(12, 4, 58));
    EXPECT_EQ(borrow_reads(), 2u);
}

TEST_F(Prefetch, ReadsNothingWhileDisarmedOrOffline) {
    // settings.calls() counts the reads of the settings. Disarmed or offline, the scheduler reads
    // none and sets no next sync.
    const int calls_before = rig.settings.calls();
    rig.engine->enable_trading(false);
    tick_at(at(12, 4, 50));
    rig.engine->enable_trading(true);
    rig.site_online = false;
    tick_at(at(12, 4, 51));
    EXPECT_EQ(rig.settings.calls(), calls_before);
    EXPECT_FALSE(rig.engine->_next_sync.has_value());
    EXPECT_EQ(rig.exchange.requests().size(), 0u);

    // A boundary whose window had no armed, online pass is skipped, not made up later.
    rig.site_online = true;
    // 12:05:00.5 is past 12:05 and outside the 12:10 window, so the tick only records 12:10 as the
    // next sync.
    tick_at(at(12, 5, 0.5));
    EXPECT_EQ(borrow_reads(), 0u);
    EXPECT_EQ(rig.engine->_next_sync, utc_from_epoch(at(12, 10, 0)));
}

TEST_F(Prefetch, WithoutKeysLogsOncePerBoundaryAndSendsNothing) {
    Settings s;
    s.api_key = kFakeApiKey;  // the secret is missing
    rig.settings.set(s);
    tick_at(at(12, 4, 50));
    tick_at(at(12, 4, 51));
    tick_at(at(12, 9, 50));
    // lines() holds every line logged: one warning per boundary, and none for the repeated tick at
    // 12:04:51.
    EXPECT_EQ(rig.log.lines(),
              (std::vector<std::string>{"⚠️ Prefetch: API/Secret mancanti.", "⚠️ Prefetch: API/Secret mancanti."}));
    EXPECT_EQ(rig.exchange.requests().size(), 0u);
}

TEST_F(Prefetch, FollowsTheFormsPairAndMarginMode) {
    Settings s = keyed_settings();
    // Lower case in the form becomes ETHBTC in the cache.
    s.symbol = "ethbtc";
    s.margin_mode = "Isolated";  // anything but "isolated" exactly is cross
    s.leverage = 0;
    rig.settings.set(s);
    // Under cross margin, BTC is the quote and is asked first, then ETH. The requests carry no
    // isolatedSymbol.
    rig.exchange.on("GET", MAX_BORROW, [](const RecordedRequest& r) {
        return Reply{200, r.param("asset") == "BTC" ? R"({"amount":"0.5"})" : R"({"amount":"2"})"};
    });
    // Cross margin reads the snapshot from the cross account instead of the isolated one.
    rig.exchange.reply("GET", "/sapi/v1/margin/account", 200, R"({"userAssets":[]})");
    tick_at(at(12, 4, 50));
    const auto reqs = rig.exchange.requests("GET", MAX_BORROW);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].keys(), (std::vector<std::string>{"asset", "timestamp", "recvWindow", "signature"}));
    EXPECT_EQ(reqs[0].param("asset"), "BTC");
    EXPECT_EQ(reqs[1].param("asset"), "ETH");
    EXPECT_EQ(rig.exchange.count("GET", "/sapi/v1/margin/account"), 1u);
    EXPECT_EQ(rig.engine->_cached.symbol, "ETHBTC");
    // The base limit prints with six decimals and the quote with two. Leverage 0 prints as -0.00%.
    EXPECT_EQ(rig.log.engine_lines().at(0), "📦 Prefetch maxBorrowable OK (safety -0.00%) — ETH:2.000000  BTC:0.50");
}

class EnsureCached : public Prefetch {
protected:
    void ensure(const std::string& symbol, bool is_isolated = true) {
        auto cli = rig.client();
        rig.engine->_ensure_cached(cli, symbol, is_isolated);
    }
};

TEST_F(EnsureCached, FetchesForAnotherPairOrNoBaseLimitOnly) {
    Settings s = keyed_settings();
    // Leverage 0 leaves the amounts whole, so 1234.5678 prints as 1234.57. The on-demand fetch
    // skips the ticker and the account that the prefetch reads.
    s.leverage = 0;
    rig.settings.set(s);
    rig.engine->_cached = BorrowLimits{"ETHUSDC", "ETH", "USDC", 2.0, 300.0};
    ensure("BTCUSDC");
    EXPECT_EQ(borrow_reads(), 2u);
    EXPECT_EQ(rig.log.engine_lines(),
              std::vector<std::string>{"📦 maxBorrowable on-demand (safety -0.00%) — BTC:0.001235  USDC:1234.57"});
    EXPECT_EQ(rig.exchange.count("GET", "/api/v3/ticker/price"), 0u);
    EXPECT_EQ(rig.exchange.count("GET", "/sapi/v1/margin/isolated/account"), 0u);
    EXPECT_EQ(rig.engine->_cached.max_base, 0.001234567);

    // Cached with a base limit: nothing, even after the safety or the margin mode changed.
    s.leverage = 50;
    s.margin_mode = "cross";
    rig.settings.set(s);
    ensure("BTCUSDC", false);
    EXPECT_EQ(borrow_reads(), 2u);

    // A zero base limit forces a refetch, which now uses leverage 50: 0.001234567 × 0.5.
    rig.engine->_cached.max_base = 0.0;
    ensure("BTCUSDC", false);
    EXPECT_EQ(borrow_reads(), 4u);
    EXPECT_EQ(rig.engine->_cached.max_base, 0.001234567 * 0.5);
}

TEST_F(EnsureCached, AFailedFetchKeepsTheCacheAndDoesNotThrow) {
    const BorrowLimits before{"ETHUSDC", "ETH", "USDC", 2.0, 300.0};
    rig.engine->_cached = before;
    // The quote reads fine but the base fails. The cache keeps ETHUSDC with a quote limit of 300,
    // and only a warning line is logged.
    rig.exchange.on("GET", MAX_BORROW, [](const RecordedRequest& r) {
        if (r.param("asset") == "USDC") return Reply{200, R"({"amount":"10"})"};
        return Reply{400, R"({"code":-3045,"msg":"The system does not have enough asset now."})"};
    });
    ensure("BTCUSDC");
    EXPECT_EQ(rig.engine->_cached.symbol, "ETHUSDC");
    EXPECT_EQ(rig.engine->_cached.max_quote, 300.0);
    EXPECT_EQ(rig.log.engine_lines(),
              std::vector<std::string>{"⚠️ maxBorrowable on-demand FAIL — HTTP 400 /sapi/v1/margin/maxBorrowable -> "
                                       R"({"code":-3045,"msg":"The system does not have enough asset now."})"});
}

}  // namespace
}  // namespace velmora::testing
