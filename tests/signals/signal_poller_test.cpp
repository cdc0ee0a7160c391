/*
 * Checks SignalPoller against a local fake site. Each fixture test builds a poller on a FakeClock
 * set to a quiet second and drives single polls through _poll_once. It then reads the outcome from
 * the requests the site recorded, from is_connected and last_error, and from what a Recorder
 * collected. The site serves two endpoints, and the poller moves to the other one after each
 * failed poll, so per-path scripts list replies in the order they will be asked. The thread tests
 * use start and stop instead, and wait with wait_until because the worker runs on its own thread.
 */
#include "signals/signal_poller.h"

#include "tests/fakes/signal_site/signal_site.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using velmora::FakeClock;
using velmora::Json;
using velmora::SignalPoller;
using velmora::testing::FakeSignalSite;
using velmora::testing::nested;
using velmora::testing::SiteReply;
using velmora::testing::SiteRequest;
using velmora::testing::wait_until;

namespace {

// These are the paths of the two endpoints the poller asks in turn. The expected log lines below
// show the first as /api/latest.
const std::string LATEST = FakeSignalSite::LATEST;
const std::string NETLIFY = FakeSignalSite::NETLIFY;
// These are the prefixes of the start line the worker logs, which the root follows, and of each
// logged failure.
const std::string ON_LINE = "📡 SignalPoller ON — ";
const std::string ERR_LINE = "⚠️ SignalPoller ERR: ";

// A second whose integer part is not divisible by 5, so failures stay out of the log.
constexpr double QUIET_SECOND = 1'700'000'001.0;
// Exact in binary, so successive nocache stamps differ by exactly 1250 ms.
constexpr double POLL = 1.25;

SiteReply ok(const std::string& body) { return SiteReply{200, body}; }
SiteReply status(int code, const std::string& body = {}) { return SiteReply{code, body}; }

// Returns the nocache stamp in milliseconds. std::stoll throws when the parameter is missing or
// not a number, which fails the calling test.
long long nocache_of(const SiteRequest& r) { return std::stoll(r.param("nocache")); }

std::vector<std::string> paths_of(const std::vector<SiteRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.path);
    return out;
}

// What the callbacks received, readable from the test thread while the worker writes.
class Recorder {
public:
    // Both callbacks capture this, so a Recorder must outlive every poller holding them. Pollers
    // are locals or are declared after their Recorder, so they are destroyed first.
    velmora::LogCallback log_cb() {
        return [this](const std::string& msg) {
            std::lock_guard lock(_mutex);
            _logs.push_back(msg);
        };
    }
    velmora::SignalCallback signal_cb() {
        return [this](Json payload) {
            std::lock_guard lock(_mutex);
            _signals.push_back(std::move(payload));
        };
    }
    // Returns a copy taken under the lock, so the test can inspect it while the worker keeps
    // appending.
    std::vector<std::string> logs() {
        std::lock_guard lock(_mutex);
        return _logs;
    }
    std::vector<Json> signals() {
        std::lock_guard lock(_mutex);
        return _signals;
    }

private:
    std::mutex _mutex;
    std::vector<std::string> _logs;
    std::vector<Json> _signals;
};

class SignalPollerTest : public ::testing::Test {
protected:
    // Every fixture poller polls every POLL seconds and counts as online for 5.0 s after a good
    // answer. Leaving ca_file empty is how the TLS test gets a poller that does not trust the test
    // CA.
    std::unique_ptr<SignalPoller> make(const std::string& root, const std::string& ca_file = {}) {
        return std::make_unique<SignalPoller>(root, rec.log_cb(), rec.signal_cb(), POLL, 5.0, ca_file, clock);
    }

    FakeSignalSite site;
    // The clock starts on a second whose integer part is not a multiple of five, so no failure is
    // logged unless a test moves the clock.
    FakeClock clock{QUIET_SECOND};
    Recorder rec;
};

TEST_F(SignalPollerTest, AsksTheFirstEndpointWithNocacheStampAndNoCacheHeaders) {
    site.publish(ok("{}"));
    auto poller = make(site.root());
    // The stamp is the clock in milliseconds with the fraction cut off, so 1700000001.2345 s gives
    // 1700000001234.
    clock.set(1'700'000'001.2345);
    poller->_poll_once();

    const auto reqs = site.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, LATEST);
    EXPECT_EQ(reqs[0].query, "nocache=1700000001234");
    EXPECT_EQ(reqs[0].header("Cache-Control"), "no-store");
    EXPECT_EQ(reqs[0].header("Pragma"), "no-cache");
    // Apart from the headers the HTTP layers add on their own, the poller sends exactly these two.
    EXPECT_EQ(velmora::testing::own_headers(reqs[0].headers), (std::set<std::string>{"cache-control", "pragma"}));
}

TEST_F(SignalPollerTest, TrailingSlashesOfTheRootLeaveOneSeparator) {
    site.publish(ok("{}"));
    for (const std::string suffix : {"", "/", "///"}) {
        SCOPED_TRACE("root suffix '" + suffix + "'");
        auto poller = make(site.root() + suffix);
        // All trailing slashes are stripped, so each root yields the same base and the path joins
        // with a single slash.
        EXPECT_EQ(poller->base_url, site.root());
        poller->_poll_once();
        EXPECT_EQ(site.requests().back().path, LATEST);
        EXPECT_EQ(poller->last_error(), "");
    }
}

TEST_F(SignalPollerTest, MakesUrlsFromRelativeAndAbsoluteEndpoints) {
    // Null callbacks are enough here because _mk_url only builds strings and no poll runs.
    const SignalPoller poller("https://site.example/", nullptr, nullptr);
    const struct {
        std::string endpoint, url;
    } cases[] = {
        {"/api/latest", "https://site.example/api/latest"},
        {"https://other.example/x?y=1", "https://other.example/x?y=1"},
        {"http://other.example", "http://other.example"},
        {"HTTPS://other.example/x", "https://site.exampleHTTPS://other.example/x"},  // scheme case is exact
        {"ftp://other.example", "https://site.exampleftp://other.example"},
        {"", "https://site.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        EXPECT_EQ(poller._mk_url(c.endpoint), c.url);
    }
}

TEST_F(SignalPollerTest, AbsoluteEndpointIgnoresTheRootAndKeepsItsQuery) {
    site.script("/feed/latest", {status(503)});
    site.script("/base/api/latest", {ok("{}")});
    // The root carries its own path, so the relative endpoint lands under /base while the absolute
    // one ignores it.
    auto poller = make(site.root() + "/base/");
    poller->_set_endpoints({site.root() + "/feed/latest?src=app", "/api/latest"});

    poller->_poll_once();
    clock.advance(POLL);
    // The 503 switched to the relative endpoint, and 1.25 s later its stamp is 1700000002250. The
    // absolute URL kept src=app ahead of its nocache.
    poller->_poll_once();

    const auto reqs = site.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/feed/latest");
    EXPECT_EQ(reqs[0].query, "src=app&nocache=1700000001000");
    EXPECT_EQ(reqs[1].path, "/base/api/latest");
    EXPECT_EQ(reqs[1].query, "nocache=1700000002250");
    EXPECT_TRUE(poller->is_connected());
}

TEST_F(SignalPollerTest, OnlineForFiveSecondsAfterAGoodAnswerWhateverFailsMeanwhile) {
    site.script(LATEST, {ok(R"({"signal":"hold"})"), status(503)});
    site.script(NETLIFY, {status(500)});
    auto poller = make(site.root());
    EXPECT_FALSE(poller->is_connected());

    poller->_poll_once();
    EXPECT_TRUE(poller->is_connected());
    EXPECT_EQ(poller->last_error(), "");

    // Timeline from t0: a good answer at t0, a 503 at t0+2 that switches endpoint, and a 500 at
    // t0+3 that becomes last_error. The site is still online at t0+5 because the age check
    // includes the limit, and offline 10 ms later.
    clock.advance(2.0);
    poller->_poll_once();  // 503 on the first endpoint
    clock.advance(1.0);
    poller->_poll_once();  // 500 on the second
    EXPECT_EQ(poller->last_error(), "http_500");
    clock.advance(2.0);
    EXPECT_TRUE(poller->is_connected()) << "exactly 5.0 s old still counts";
    clock.advance(0.01);
    EXPECT_FALSE(poller->is_connected());
}

TEST_F(SignalPollerTest, AnyJsonAnswerKeepsTheSiteOnlineButOnlyObjectsAreHandedOn) {
    const struct {
        std::string body;
        bool handed_on;
    } cases[] = {
        {"{}", true},    {R"({"signal":"buy"})", true},
        {"[]", false},   {R"([{"at":1}])", false},
        {"null", false}, {"0", false},
        {"12.5", false}, {R"("BUY")", false},
        {"true", false}, {" \n{ } \n", true},
    };
    // A fresh Recorder and poller per body keep any earlier key or signal from carrying over. Any
    // body that parses as JSON counts as an answer, but only objects reach the signal callback,
    // including one padded with whitespace.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Recorder r;
        site.publish(ok(c.body));
        SignalPoller poller(site.root(), r.log_cb(), r.signal_cb(), POLL, 5.0, {}, clock);
        poller._poll_once();
        EXPECT_TRUE(poller.is_connected());
        EXPECT_EQ(poller.last_error(), "");
        const auto got = r.signals();
        ASSERT_EQ(got.size(), c.handed_on ? 1u : 0u);
        if (c.handed_on) {
            EXPECT_EQ(got[0], Json::parse(c.body));
        }
    }
}

TEST_F(SignalPollerTest, BadStatusOrBodyFailsSwitchesEndpointAndLeavesTheSiteOffline) {
    const struct {
        SiteReply reply;
        std::string error;  // "" when only its presence is checked
    } cases[] = {
        {status(304), "http_304"},
        {status(204), "http_204"},
        {status(201, "{}"), "http_201"},
        {status(301, "{}"), "http_301"},
        {status(404), "http_404"},
        {status(503, "{}"), "http_503"},
        {ok(""), ""},
        {ok("not json"), ""},
        {ok(R"({"at":1)"), ""},
        {ok(R"({"at":1} {"at":2})"), ""},
    };
    // Only status 200 with exactly one complete JSON document succeeds. 201, redirects, 304, empty
    // bodies and trailing data all fail before the callback is reached.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.reply.status) + " " + c.reply.body);
        Recorder r;
        site.script(LATEST, {c.reply});
        site.script(NETLIFY, {ok("[]")});
        SignalPoller poller(site.root(), r.log_cb(), r.signal_cb(), POLL, 5.0, {}, clock);
        poller._poll_once();
        EXPECT_FALSE(poller.is_connected());
        if (c.error.empty()) {
            EXPECT_FALSE(poller.last_error().empty());
        } else {
            EXPECT_EQ(poller.last_error(), c.error);
        }
        EXPECT_TRUE(r.signals().empty());

        // After the failure the poll goes to the other endpoint, whose list reply brings the site
        // online without handing on a signal.
        poller._poll_once();
        EXPECT_EQ(site.requests().back().path, NETLIFY);
        EXPECT_TRUE(poller.is_connected());
    }
}

TEST_F(SignalPollerTest, FailsOverAfterEveryFailureAndStaysWhereItIsAnswered) {
    site.script(LATEST, {status(503), ok("{}")});
    site.script(NETLIFY, {ok("{}"), ok("{}"), status(500)});
    auto poller = make(site.root());
    std::vector<std::string> errors;
    // Expected course: a 503 on the first endpoint switches away. The second endpoint answers
    // twice and stays chosen, then its 500 switches back. The first endpoint's next reply succeeds
    // and clears last_error.
    for (int i = 0; i < 5; ++i) {
        poller->_poll_once();
        errors.push_back(poller->last_error());
        clock.advance(POLL);
    }
    EXPECT_EQ(paths_of(site.requests()), (std::vector<std::string>{LATEST, NETLIFY, NETLIFY, NETLIFY, LATEST}));
    EXPECT_EQ(errors, (std::vector<std::string>{"http_503", "", "", "http_500", ""}));
}

TEST_F(SignalPollerTest, LogsFailuresOnlyOnWallClockSecondsDivisibleByFive) {
    site.publish(status(503));
    auto poller = make(site.root());
    // Only the whole seconds 0, 5 and 10 are multiples of five, and 4.999 truncates to 4, so three
    // of the five failures are logged.
    const double times[] = {1'700'000'000.0, 1'700'000'001.0, 1'700'000'004.999, 1'700'000'005.5, 1'700'000'010.0};
    for (const double t : times) {
        clock.set(t);
        poller->_poll_once();
    }
    // Fail-over alternates, so the target named is the endpoint after each failure.
    EXPECT_EQ(rec.logs(), (std::vector<std::string>{
                              ERR_LINE + "http_503 (switch -> /.netlify/functions/latest)",
                              ERR_LINE + "http_503 (switch -> /api/latest)",
                              ERR_LINE + "http_503 (switch -> /.netlify/functions/latest)",
                          }));
}

TEST_F(SignalPollerTest, WithoutEndpointsEveryPollFailsAndTheLogNamesNone) {
    auto poller = make(site.root());
    // With an empty endpoint list no request is sent, yet each poll still fails. With the clock on
    // a multiple of five both failures are logged, naming the target as ?.
    poller->_set_endpoints({});
    clock.set(1'700'000'005.0);
    poller->_poll_once();
    poller->_poll_once();
    EXPECT_FALSE(poller->is_connected());
    EXPECT_EQ(site.request_count(), 0u);
    const auto logs = rec.logs();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_TRUE(logs[1].starts_with(ERR_LINE));
    EXPECT_TRUE(logs[1].ends_with(" (switch -> ?)")) << logs[1];
}

TEST_F(SignalPollerTest, UnreachableOrEmptyRootNeverComesOnline) {
    // The site is destroyed at the end of this block, leaving a root that nothing answers at.
    std::string closed_root;
    {
        FakeSignalSite gone;
        closed_root = gone.root();
    }
    for (const std::string& root : {std::string(), closed_root}) {
        SCOPED_TRACE("root '" + root + "'");
        auto poller = make(root);
        poller->_poll_once();
        poller->_poll_once();
        EXPECT_FALSE(poller->is_connected());
        EXPECT_FALSE(poller->last_error().empty());
        // Both the empty root and the closed one fail before any HTTP status arrives, so the error
        // is not an http_ code.
        EXPECT_FALSE(poller->last_error().starts_with("http_")) << "no HTTP answer was received";
    }
}

// Each case: the bodies answered in turn, and the indexes of those handed on.
TEST_F(SignalPollerTest, HandsOnAnObjectUnlessItsKeyRepeatsTheLastHandedOn) {
    const struct {
        const char* name;
        std::vector<std::string> bodies;
        std::vector<size_t> handed_on;
    } cases[] = {
        {"only the last key counts", {R"({"at":1})", R"({"at":1})", R"({"at":2})", R"({"at":1})"}, {0, 2, 3}},
        {"integer and real compare by value", {R"({"at":5})", R"({"at":5.0})"}, {0}},
        {"a number never equals a text", {R"({"at":5})", R"({"at":"5"})"}, {0, 1}},
        {"texts compare exactly", {R"({"at":"abc"})", R"({"at":"ABC"})", R"({"at":"ABC"})"}, {0, 1}},
        {"false-ish members are passed over",
         {R"({"at":0,"ts":"x"})", R"({"at":"","timestamp_utc":null,"ts":"x"})", R"({"at":[],"ts":"x"})"},
         {0}},
        {"first qualifying member wins", {R"({"at":1,"ts":2})", R"({"ts":3,"at":1})"}, {0}},
        {"timestamp_utc before ts", {R"({"timestamp_utc":"t","ts":1})", R"({"timestamp_utc":"t","ts":2})"}, {0}},
        {"no key: every poll", {R"({"at":""})", R"({"at":""})", R"({"at":""})"}, {0, 1, 2}},
        {"timestamp is no key", {R"({"timestamp":7})", R"({"timestamp":7})"}, {0, 1}},
        {"names are case-sensitive", {R"({"AT":7})", R"({"AT":7})"}, {0, 1}},
        {"a keyless object resets the last key", {R"({"at":1})", R"({"signal":"hold"})", R"({"at":1})"}, {0, 1, 2}},
        {"objects compare by member, lists in order",
         {R"({"at":{"a":1,"b":[1,2]}})", R"({"at":{"b":[1,2],"a":1.0}})", R"({"at":{"a":1,"b":[2,1]}})"},
         {0, 2}},
        {"true is not 1", {R"({"at":true})", R"({"at":1})"}, {0, 1}},
    };
    // The cases pin these rules. The key is the first of at, timestamp_utc and ts with a truthy
    // value; 0, empty text, null and an empty list are skipped. at and timestamp_utc each win over
    // ts wherever they stand. Keys compare as JSON values, so 5 equals 5.0 but not "5", and 1 is
    // not true. An object without a key is always handed on and clears the remembered key.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SiteReply> replies;
        for (const auto& b : c.bodies) replies.push_back(ok(b));
        site.script(LATEST, replies);
        Recorder r;
        SignalPoller poller(site.root(), r.log_cb(), r.signal_cb(), POLL, 5.0, {}, clock);
        // There is one poll per scripted reply. Every reply is 200 JSON, so the poller never
        // leaves the first endpoint.
        for (size_t i = 0; i < c.bodies.size(); ++i) poller._poll_once();

        std::vector<Json> expected;
        for (const size_t i : c.handed_on) expected.push_back(Json::parse(c.bodies[i]));
        EXPECT_EQ(r.signals(), expected);
        EXPECT_EQ(poller.last_error(), "");
    }
}

TEST_F(SignalPollerTest, ACallbackFailureIsAFailedPollAndTheObjectIsNotHandedOnAgain) {
    site.script(LATEST, {ok(R"({"at":1,"signal":"buy"})")});
    site.script(NETLIFY, {ok(R"({"at":1,"signal":"buy"})"), ok(R"({"at":2,"signal":"sell"})")});
    int calls = 0;
    SignalPoller poller(
        site.root(), rec.log_cb(),
        [&](const Json&) {
            // Throws on the first call only; the second call comes from the object with the new
            // key.
            if (++calls == 1) throw std::runtime_error("queue refused");
        },
        POLL, 5.0, {}, clock);

    poller._poll_once();
    EXPECT_EQ(poller.last_error(), "queue refused");
    EXPECT_TRUE(poller.is_connected()) << "the site did answer";
    // The failed callback still left key 1 remembered, so the second endpoint's repeat of it is
    // skipped. Only its at:2 reply reaches the callback, giving two calls over three polls.
    poller._poll_once();
    poller._poll_once();
    EXPECT_EQ(paths_of(site.requests()), (std::vector<std::string>{LATEST, NETLIFY, NETLIFY}));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(poller.last_error(), "");
}

// The site is outside the program's control: nothing it sends may crash, hang or throw.
TEST_F(SignalPollerTest, SurvivesHostileBodies) {
    const std::string big(1 << 20, 'a');  // thousands of times a real signal
    const struct {
        const char* name;
        std::string body;
        bool online;
        size_t handed_on;
    } cases[] = {
        {"100000 open brackets", std::string(100000, '['), false, 0},
        {"list nested 100000 deep", nested("[", "", "]", 100000), false, 0},
        {"key nested 100000 deep", R"({"at":)" + nested("[", "1", "]", 100000) + "}", false, 0},
        {"objects nested 100000 deep", nested(R"({"a":)", "1", "}", 100000), false, 0},
        {"key nested past the limit", R"({"at":)" + nested("[", "1", "]", velmora::MAX_JSON_DEPTH) + "}", false, 0},
        {"key nested to the limit", R"({"at":)" + nested("[", "1", "]", velmora::MAX_JSON_DEPTH - 1) + "}", true,
         1},
        {"brackets inside texts do not count", R"({"at":")" + std::string(100000, '[') + R"("})", true, 1},
        {"invalid UTF-8 in a text", "{\"at\":\"\xff\xfe\xc3\"}", false, 0},
        {"invalid UTF-8 outside texts", "{\"at\":1}\xff", false, 0},
        {"NUL byte", std::string("{\"at\":1\0}", 9), false, 0},
        {"number beyond a double", R"({"at":1e400})", false, 0},
        {"negative number beyond a double", R"({"at":-1e400})", false, 0},
        {"integer beyond 64 bits", R"({"at":123456789012345678901234567890})", true, 1},
        {"payload is a text", R"("BUY")", true, 0},
        {"payload is a list of objects", R"([{"at":1},{"at":2}])", true, 0},
        {"huge object", R"({"at":1,"pad":")" + big + R"("})", true, 1},
        {"object past the reply limit", R"({"at":1,"pad":")" + std::string(velmora::net::MAX_REPLY_BYTES, 'a') + R"("})",
         false, 0},
        {"huge text cut by invalid UTF-8", "\"" + big + "\xff\"", false, 0},
    };
    // Both endpoints serve the same body, so a keyed object is handed on once because the second
    // poll repeats its key. The depth cases bracket the limit: the object plus MAX_JSON_DEPTH
    // lists is one level too deep, and one list fewer is exactly at the limit. However large the
    // body, the error stays within 210 characters and each log line within 300.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        site.publish(ok(c.body));
        SignalPoller poller(site.root(), r.log_cb(), r.signal_cb(), POLL, 5.0, {}, clock);
        clock.set(1'700'000'005.0);  // so the failure line is logged and checked too
        EXPECT_NO_THROW(poller._poll_once());
        EXPECT_NO_THROW(poller._poll_once());  // the same body again, from the other endpoint
        EXPECT_EQ(poller.is_connected(), c.online);
        EXPECT_EQ(r.signals().size(), c.handed_on);
        const std::string err = poller.last_error();
        EXPECT_EQ(err.empty(), c.online);
        EXPECT_LE(err.size(), 210u);
        for (const auto& line : r.logs()) EXPECT_LE(line.size(), 300u);
    }
}

TEST_F(SignalPollerTest, VerifiesTheSiteCertificateAgainstTheGivenCa) {
    const auto& pki = velmora::testing::test_pki();
    FakeSignalSite tls_site(pki.server_cert, pki.server_key);
    tls_site.publish(ok("{}"));

    auto trusting = make(tls_site.root(), pki.ca_cert);
    trusting->_poll_once();
    EXPECT_TRUE(trusting->is_connected());
    EXPECT_EQ(rec.signals().size(), 1u);

    // Without a CA file the poller does not trust the test CA that signed the site's certificate,
    // so the poll fails.
    auto system_roots = make(tls_site.root());
    system_roots->_poll_once();
    EXPECT_FALSE(system_roots->is_connected());
    EXPECT_FALSE(system_roots->last_error().empty());
}

TEST(SignalPollerConstruction, RejectsIntervalsThatAreNoNumber) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A NaN poll interval or an infinite online period is rejected at construction. Omitted
    // arguments default to 1.2 s and 5.0 s, and a new poller has no worker until start.
    EXPECT_THROW(SignalPoller("http://x", nullptr, nullptr, nan), std::invalid_argument);
    EXPECT_THROW(SignalPoller("http://x", nullptr, nullptr, 1.2, inf), std::invalid_argument);
    const SignalPoller defaults("http://x", nullptr, nullptr);
    EXPECT_EQ(defaults.poll_interval, 1.2);
    EXPECT_EQ(defaults.ttl_connected, 5.0);
    EXPECT_FALSE(defaults.is_connected());
    EXPECT_EQ(defaults.last_error(), "");
    EXPECT_FALSE(defaults.running());
}

// The worker thread itself: start line, cadence, stop, and the ways it ends.
class SignalPollerThreadTest : public SignalPollerTest {};

TEST_F(SignalPollerThreadTest, PollsWithOnePausePerPassUntilStopped) {
    // Expected requests: the first endpoint answers at:1, repeats at:1 (not handed on) and fails
    // with 503. The fourth request therefore goes to the second endpoint, whose at:2 is handed on.
    site.script(LATEST, {ok(R"({"at":1})"), ok(R"({"at":1})"), status(503)});
    site.script(NETLIFY, {ok(R"({"at":2})")});
    auto poller = make(site.root());
    poller->start();
    poller->start();  // still running: no second worker
    // Waiting for six requests makes the cadence check below cover a repeat, the failure and the
    // switch.
    ASSERT_TRUE(wait_until([&] { return poller->is_connected() && site.request_count() >= 6; }));
    poller->stop();
    ASSERT_TRUE(wait_until([&] { return !poller->running(); }));

    const auto logs = rec.logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs[0], ON_LINE + site.root());
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const std::string& l) { return l.starts_with(ON_LINE); }), 1);
    EXPECT_EQ(rec.signals(), (std::vector<Json>{Json::parse(R"({"at":1})"), Json::parse(R"({"at":2})")}));

    const auto reqs = site.requests();
    EXPECT_EQ(paths_of(reqs).at(3), NETLIFY);
    EXPECT_EQ(nocache_of(reqs[0]), 1'700'000'001'000) << "the first poll follows the start at once";
    for (size_t i = 1; i < reqs.size(); ++i) {
        SCOPED_TRACE(i);
        // The test expects every pause to move the fake clock by exactly POLL, so consecutive
        // stamps differ by 1250 ms.
        EXPECT_EQ(nocache_of(reqs[i]) - nocache_of(reqs[i - 1]), 1250) << "one pause per poll, repeats included";
    }
}

TEST_F(SignalPollerThreadTest, StartAfterStopLogsItsLineAndEndsWithoutPolling) {
    site.publish(ok("{}"));
    auto poller = make(site.root());
    // Because stop comes before start, the worker sees the stop at once. It logs its start line
    // and ends before any request.
    poller->stop();
    poller->start();
    ASSERT_TRUE(wait_until([&] { return !poller->running(); }));
    EXPECT_EQ(rec.logs(), (std::vector<std::string>{ON_LINE + site.root()}));
    EXPECT_EQ(site.request_count(), 0u);
}

TEST_F(SignalPollerThreadTest, AThrowingLogCallbackEndsOnlyTheWorker) {
    site.publish(ok("{}"));
    SignalPoller poller(
        site.root(), [](const std::string&) { throw std::runtime_error("log closed"); }, rec.signal_cb(), POLL, 5.0, {},
        clock);
    poller.start();
    // The exception from logging the start line ends the worker before its first request, and the
    // test process keeps running.
    ASSERT_TRUE(wait_until([&] { return !poller.running(); }));
    EXPECT_EQ(site.request_count(), 0u);
}

TEST_F(SignalPollerThreadTest, DestroyingARunningPollerWaitsForItsWorker) {
    site.publish(ok("{}"));
    std::atomic<bool> destroyed{false};
    std::atomic<int> late_calls{0};
    auto poller = std::make_unique<SignalPoller>(
        site.root(), [&](const std::string&) { late_calls += destroyed ? 1 : 0; },
        [&](const Json&) { late_calls += destroyed ? 1 : 0; }, POLL, 5.0, std::string(), clock);
    poller->start();
    ASSERT_TRUE(site.wait_for_requests(3));
    // reset must wait for the worker. destroyed is set only afterwards, so any callback that ran
    // after destruction would count as late.
    poller.reset();
    destroyed = true;
    const size_t seen = site.request_count();
    // A second poller on other paths gives a leftover worker time to show itself, without a sleep.
    Recorder other;
    // Its root adds /witness, so none of its requests match LATEST, and the LATEST count stays as
    // it was at destruction.
    SignalPoller witness(site.root() + "/witness", other.log_cb(), other.signal_cb(), POLL, 5.0, {}, clock);
    witness.start();
    ASSERT_TRUE(site.wait_for_requests(seen + 3));
    witness.stop();
    ASSERT_TRUE(wait_until([&] { return !witness.running(); }));
    const auto paths = paths_of(site.requests());
    EXPECT_EQ(static_cast<size_t>(std::count(paths.begin(), paths.end(), LATEST)), seen);
    EXPECT_EQ(late_calls, 0);
}

}  // namespace
