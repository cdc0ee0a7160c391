/*
 * Checks two pieces of the chart window. The first is how a typed pair is normalised. The second
 * is when ChartSchedule lets a fetch start. One shared timeline drives both APIs: step, which
 * decides and records in a single call, and should_start followed by started. The two must agree
 * pass for pass. The rules the timeline pins down are these: start when nothing is charted yet,
 * when the pair differs from the last started one, or 30 s after the previous start, and never
 * while a fetch runs. A separate test shows an ExchangeWait blocking every start until it ends.
 */
#include "app/chart/chart_schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using velmora::chart::chart_pair;
using velmora::chart::ChartSchedule;

// chart_pair strips ASCII and the listed Unicode blanks from both ends only and upper-cases ASCII
// letters alone. It falls back to BTCUSDC when nothing is left.
TEST(ChartPair, TrimsUpperCasesAndDefaults) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "BTCUSDC"},
        {"   \t\n", "BTCUSDC"},
        {"ethusdc", "ETHUSDC"},
        {"  BtcUsdt \t", "BTCUSDT"},
        {"\xC2\xA0solusdc\xE3\x80\x80", "SOLUSDC"}, // no-break and ideographic spaces
        {"\xE2\x80\x83", "BTCUSDC"},                // an em space alone
        {"eth usdc", "ETH USDC"},                   // inner blanks are the user's
        {"\xC3\xA9th", "\xC3\xA9TH"},               // only ASCII letters change case
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(chart_pair(in), want);
    }
}

namespace {

// `now` is the stepped clock in seconds and `starts` is the expected answer. `why` only labels the
// pass in failure output.
struct Pass {
    double now;
    const char* pair;
    bool fetching;
    bool starts;
    const char* why;
};

// One refresh after another on a stepped clock; `fetching` is the running flag the window
// holds at that pass.
const std::vector<Pass> kTimeline = {
    {1000.0, "BTCUSDC", false, true, "start-up: nothing charted yet"},
    {1000.1, "BTCUSDC", true, false, "the first fetch runs"},
    {1010.0, "BTCUSDC", false, false, "it ended, but 30 s have not passed"},
    {1029.9, "BTCUSDC", false, false, "29.9 s after the previous start"},
    {1030.0, "BTCUSDC", false, true, "30 s after the previous start"},
    {1045.0, "ETHUSDC", true, false, "pair changed while a fetch runs"},
    {1046.0, "ETHUSDC", true, false, "still running"},
    {1047.0, "ETHUSDC", false, true, "first pass without a running fetch after the change"},
    {1050.0, "ETHUSDC", false, false, "the new pair's schedule counts from its start"},
    {1076.9, "ETHUSDC", false, false, "29.9 s after it"},
    {1077.0, "ETHUSDC", false, true, "30 s after it"},
    {1078.0, "BTCUSDC", false, true, "back to the earlier pair: a change again"},
    {1079.0, "BTCUSDC", false, false, "same pair again"},
    {1108.0, "BTCUSDC", true, false, "due, but the fetch outlasted 30 s"},
    {1120.0, "BTCUSDC", false, true, "first pass after the long fetch ended"},
    {1149.9, "BTCUSDC", false, false, "counted from that start, not from when it was due"},
    {1150.0, "BTCUSDC", false, true, "30 s after it"},
    {1151.0, "XRPUSDC", true, false, "a pair seen only while fetching"},
    {1152.0, "BTCUSDC", false, false, "gone again before the fetch ended: nothing changed"},
};

} // namespace

TEST(ChartSchedule, StepFollowsTheTimeline) {
    ChartSchedule schedule;
    // A fresh schedule has next_at 0 and no symbol, so the first pass at 1000 is already due.
    EXPECT_EQ(schedule.next_at(), 0.0);
    EXPECT_FALSE(schedule.symbol().has_value());
    for (const auto& p : kTimeline) {
        SCOPED_TRACE(std::to_string(p.now) + " " + p.pair + ": " + p.why);
        // step returns the pair it started, or nothing. A start moves next_at to now + 30, so the
        // start at 1030 makes 1060 the next due time.
        const auto started = schedule.step(p.now, p.pair, p.fetching);
        EXPECT_EQ(started.has_value(), p.starts);
        if (started) {
            EXPECT_EQ(*started, p.pair);
            EXPECT_EQ(schedule.next_at(), p.now + 30.0);
        }
    }
}

// should_start must not record anything itself; only started does, and the test calls it just when
// a start was granted. Any drift between the two forms shows up at the same pass as in the step
// test.
TEST(ChartSchedule, AskThenRecordAgreesWithStep) {
    ChartSchedule schedule;
    for (const auto& p : kTimeline) {
        SCOPED_TRACE(std::to_string(p.now) + " " + p.pair + ": " + p.why);
        const bool starts = schedule.should_start(p.now, p.pair, p.fetching);
        EXPECT_EQ(starts, p.starts);
        if (starts) {
            schedule.started(p.now, p.pair);
            EXPECT_EQ(schedule.symbol(), std::optional<std::string>(p.pair));
        }
    }
}

// While a wait the exchange named holds, no fetch starts, though one is due or the pair changed;
// the first refresh once it is over starts one.
TEST(ChartSchedule, NoFetchStartsWhileTheExchangeAskedToWait) {
    velmora::ExchangeWait wait;
    // The schedule sees records made on `wait` after it was built, because the wait is only filled
    // in two lines below.
    ChartSchedule schedule(wait);
    // A start at 990 makes BTCUSDC due again at 1020, so the first pass below is blocked by the
    // wait alone.
    ASSERT_TRUE(schedule.step(990.0, "BTCUSDC", false).has_value());
    // The wait runs from 1000 for 30 s, which ends at 1030. That is why 1029.9 is refused and
    // 1030.0 is allowed.
    wait.record(1000.0, 30.0);
    const struct {
        double now;
        const char* pair;
        bool starts;
        const char* why;
    } timeline[] = {
        {1020.0, "BTCUSDC", false, "due, but the wait holds"},
        {1025.0, "ETHUSDC", false, "another pair, but the wait holds"},
        {1029.9, "ETHUSDC", false, "the wait's last moment"},
        {1030.0, "ETHUSDC", true, "the wait is over"},
    };
    for (const auto& p : timeline) {
        SCOPED_TRACE(std::to_string(p.now) + " " + p.pair + ": " + p.why);
        // should_start is asked first at the same moment, so a granted start is still granted when
        // step runs right after it.
        EXPECT_EQ(schedule.should_start(p.now, p.pair, false), p.starts);
        EXPECT_EQ(schedule.step(p.now, p.pair, false).has_value(), p.starts);
    }
}
