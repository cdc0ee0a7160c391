/*
 * Tests the signal-payload reader: read_signal_fields picks a signal, a time and a pair out of a
 * JSON object with fixed fallbacks, and calls the settings-pair supplier only when the payload
 * names no pair. read_signal_time turns numbers, digit text and strict ISO text into a time, or
 * into nothing, and iso8601_text prints that time. is_duplicate_time and is_pre_arm judge repeated
 * and early signals. Most tests are tables run in a loop under SCOPED_TRACE, so a failure names
 * its input.
 */
#include "engine/signal_payload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

using velmora::IsoDateTime;
using velmora::Json;
using velmora::UtcTime;

namespace {

// Builds an instant from epoch seconds plus microseconds; for example, at_epoch(-1, 999'999) is
// one microsecond before 1970.
UtcTime at_epoch(long long seconds, long long micros = 0) {
    return UtcTime(std::chrono::seconds(seconds) + std::chrono::microseconds(micros));
}

// Turns read_signal_time's result into a string, with "unreadable" for no time, so a table column
// can hold both outcomes.
std::string read_time_text(const Json& v) {
    const auto t = velmora::read_signal_time(v);
    return t ? velmora::iso8601_text(*t) : "unreadable";
}

}  // namespace

// Each case gives the expected lowercased, trimmed signal, the raw time value with its text, the
// uppercased pair, and whether the settings supplier must be asked.
TEST(SignalFields, ReadsSignalTimeAndPairWithTheirFallbacks) {
    struct Case {
        const char* payload;
        const char* signal;
        Json time_value;
        // The time value's text as the reader keeps it: "" when no time key matches, and otherwise
        // forms such as "None" for null, "5.0" for a real and "[1, 'a']" for a list.
        const char* time_text;
        const char* pair;
        bool asks_settings;
    } cases[] = {
        {R"({"signal":"BUY","at":1700000000123,"pair":"ethusdc "})", "buy", 1700000000123, "1700000000123", "ETHUSDC",
         false},
        // Signal: exact key, then the first key equal to it in any case, null taken as found.
        {R"({"Signal":"Sell"})", "sell", "", "", "SETTINGSPAIR", true},
        {R"({"pair":"x"})", "hold", "", "", "X", false},
        {R"({"SIGNAL":" Buy\n","signal":null})", "buy", "", "", "SETTINGSPAIR", true},
        {R"({"signal":null,"SIGNAL":"buy"})", "hold", "", "", "SETTINGSPAIR", true},
        {R"({"Signal":"sell","signal":"buy"})", "buy", "", "", "SETTINGSPAIR", true},
        {R"({"signal":""})", "", "", "", "SETTINGSPAIR", true},
        {R"({"signal":5,"at":1})", "5", 1, "1", "SETTINGSPAIR", true},
        {R"({"signal":true})", "true", "", "", "SETTINGSPAIR", true},
        {R"({"signal":["BUY"]})", "['buy']", "", "", "SETTINGSPAIR", true},
        {R"({"signal":"\u00a0HOLD\u3000"})", "hold", "", "", "SETTINGSPAIR", true},
        // Time: first truthy of the four keys in key order, else the first key named like one
        // of them in any case (any value), else the empty text.
        {R"({"timestamp":3,"ts":2,"at":0,"timestamp_utc":false})", "hold", 2, "2", "SETTINGSPAIR", true},
        {R"({"TS":"2024-01-01T10:00:00Z"})", "hold", "2024-01-01T10:00:00Z", "2024-01-01T10:00:00Z", "SETTINGSPAIR",
         true},
        {R"({"at":null})", "hold", nullptr, "None", "SETTINGSPAIR", true},
        {R"({"At":7,"at":0})", "hold", 7, "7", "SETTINGSPAIR", true},
        {R"({"ts":"","Timestamp":9})", "hold", "", "", "SETTINGSPAIR", true},
        {R"({"timestamp":5.0})", "hold", 5.0, "5.0", "SETTINGSPAIR", true},
        {R"({"at":[1,"a"]})", "hold", Json::parse("[1,\"a\"]"), "[1, 'a']", "SETTINGSPAIR", true},
        {R"({"time":5,"AT_":6})", "hold", "", "", "SETTINGSPAIR", true},
        // Pair: "pair", then "symbol", exact keys only, each only when truthy.
        {R"({"pair":"","symbol":"xrpusdc"})", "hold", "", "", "XRPUSDC", false},
        {R"({"pair":0,"symbol":null,"PAIR":"ethusdc"})", "hold", "", "", "SETTINGSPAIR", true},
        {R"({"symbol":123})", "hold", "", "", "123", false},
        {R"({"pair":"\tethbtc\u00a0"})", "hold", "", "", "ETHBTC", false},
    };
    // Every case is read with a fresh call counter, so one case's call to the supplier cannot
    // satisfy another case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        int asked = 0;
        // The supplier counts its calls and returns padded mixed-case text, so "SETTINGSPAIR"
        // shows that the fallback pair is also trimmed and uppercased.
        const auto fields = velmora::read_signal_fields(Json::parse(c.payload), [&] {
            ++asked;
            return std::string(" settingsPair ");
        });
        ASSERT_TRUE(fields.has_value());
        EXPECT_EQ(fields->signal, c.signal);
        EXPECT_EQ(fields->time_value, c.time_value);
        // The kind is checked apart from the equality above, so that a real read as 5.0 cannot
        // pass as the integer 5.
        EXPECT_EQ(fields->time_value.is_number_float(), c.time_value.is_number_float());  // 5.0 stays a real
        EXPECT_EQ(fields->time_text, c.time_text);
        EXPECT_EQ(fields->pair, c.pair);
        // The supplier is asked exactly once when neither "pair" nor "symbol" is truthy, and never
        // otherwise; {"pair":"x"} gives "X" with no call.
        EXPECT_EQ(asked, c.asks_settings ? 1 : 0);
    }
}

// When the supplied pair is empty as well, the reader ends with "BTCUSDC".
TEST(SignalFields, EmptySettingsPairFallsBackToBtcusdc) {
    const auto fields = velmora::read_signal_fields(Json::parse(R"({"signal":"buy"})"), [] { return std::string(); });
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(fields->pair, "BTCUSDC");
}

// Anything but an object gives no fields, even an array holding a signal object, and the supplier
// is never called.
TEST(SignalFields, NonObjectsAreNotSignalsAndAskNothing) {
    for (const char* text : {"null", "[]", "[{\"signal\":\"buy\"}]", "\"buy\"", "5", "true"}) {
        SCOPED_TRACE(text);
        bool asked = false;
        EXPECT_FALSE(velmora::read_signal_fields(Json::parse(text), [&] {
                         asked = true;
                         return std::string("BTCUSDC");
                     }).has_value());
        EXPECT_FALSE(asked);
    }
}

TEST(SignalFields, InvalidUtf8IsCarriedThroughUnharmed) {
    Json payload = Json::object();
    // This key only resembles "signal" and is not matched; the exact "signal" key below is the one
    // read.
    payload["SIGN\xffL"] = "x";
    payload["signal"] = std::string("B\xc3UY \xe2\x80", 7);
    payload["ts"] = "\xf0\x9f\x98";
    payload["pair"] = " \xe2\x80\xa8" "eth\x80";
    const auto fields = velmora::read_signal_fields(payload, [] { return std::string("BTCUSDC"); });
    ASSERT_TRUE(fields.has_value());
    // Only ASCII letters change case, and the trailing incomplete byte sequence is not trimmed
    // away.
    EXPECT_EQ(fields->signal, std::string("b\xc3uy \xe2\x80", 7));  // a broken character is not white space
    EXPECT_EQ(fields->time_text, "\xf0\x9f\x98");
    EXPECT_EQ(fields->pair, "ETH\x80");
    // The time text is kept byte for byte, but it does not read as a time.
    EXPECT_EQ(read_time_text(fields->time_value), "unreadable");
}

// Each of the three read keys is checked at max_signal_value_depth and one level past it; only the
// deeper value throws runtime_error.
TEST(SignalFields, DeeplyNestedValuesAreRefusedNotPrinted) {
    // Built by moving, never copied: a copy of such a value recurses as deep as it is nested.
    const auto nested = [](size_t lists) {
        Json v = 1;
        // Each pass wraps the value in a one-element array, so nested(3) is [[[1]]].
        for (size_t i = 0; i < lists; ++i) v = Json::array({std::move(v)});
        return v;
    };
    const auto symbol = [] { return std::string("BTCUSDC"); };
    for (const char* key : {"signal", "at", "pair"}) {
        SCOPED_TRACE(key);
        Json payload = Json::object();
        // A value nested far past the limit must still end in the exception.
        payload[key] = nested(50'000);
        EXPECT_THROW(velmora::read_signal_fields(payload, symbol), std::runtime_error);
        // One list past the limit is enough to be refused.
        payload[key] = nested(velmora::max_signal_value_depth + 1);
        EXPECT_THROW(velmora::read_signal_fields(payload, symbol), std::runtime_error);
        // Exactly at the limit, the value is read without error.
        payload[key] = nested(velmora::max_signal_value_depth);
        EXPECT_NO_THROW(velmora::read_signal_fields(payload, symbol));
    }
    // A member nobody reads is never looked at, however deep.
    Json payload = Json::object();
    payload["signal"] = "buy";
    // This member is nested 50,000 deep, yet the call below does not throw, because only the read
    // keys are walked.
    payload["other"] = nested(50'000);
    const auto fields = velmora::read_signal_fields(payload, symbol);
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(fields->signal, "buy");
}

// Numbers count as epoch seconds, and as milliseconds when above 1e12. Booleans count as 0 or 1.
// Text counts only as unsigned ASCII digits once trimmed. Any result outside the years 1 to 9999
// is unreadable.
TEST(SignalTime, ReadsNumbersAndDigitTextAsEpochSeconds) {
    struct Case {
        Json value;
        const char* iso;
    } cases[] = {
        {1700000000, "2023-11-14T22:13:20+00:00"},
        {1700000000123, "2023-11-14T22:13:20.123000+00:00"},  // above 1e12: milliseconds
        {1000000000001, "2001-09-09T01:46:40.001000+00:00"},
        {1000000000000, "unreadable"},  // 1e12 itself is seconds, far beyond the year 9999
        {1700000000.5, "2023-11-14T22:13:20.500000+00:00"},
        {0.0078125, "1970-01-01T00:00:00.007812+00:00"},  // 7812.5 microseconds: ties go to even
        {0.0234375, "1970-01-01T00:00:00.023438+00:00"},
        {true, "1970-01-01T00:00:01+00:00"},
        {false, "1970-01-01T00:00:00+00:00"},
        {-1.5, "1969-12-31T23:59:58.500000+00:00"},  // negative numbers lie before 1970
        {-62135596800, "0001-01-01T00:00:00+00:00"},
        {-62135596801, "unreadable"},
        {253402300799, "9999-12-31T23:59:59+00:00"},
        {253402300799000, "9999-12-31T23:59:59+00:00"},
        {253402300800000, "unreadable"},
        {253402300799.9999999, "unreadable"},  // reads as the year 10000
        {std::numeric_limits<std::uint64_t>::max(), "unreadable"},
        {std::numeric_limits<std::int64_t>::min(), "unreadable"},
        {1e308, "unreadable"},
        {-1e308, "unreadable"},
        {std::numeric_limits<double>::quiet_NaN(), "unreadable"},
        {std::numeric_limits<double>::infinity(), "unreadable"},
        {"1700000000", "2023-11-14T22:13:20+00:00"},
        {" \t1700000000123\n", "2023-11-14T22:13:20.123000+00:00"},
        {"\u00a01700000000\u2003", "2023-11-14T22:13:20+00:00"},
        {"1000000000000", "unreadable"},
        {"1700000000.5", "unreadable"},
        {"+1700000000", "unreadable"},
        {"17 00000000", "unreadable"},
        {"\u0661\u0667", "unreadable"},  // digits of other scripts are not digits here
        {std::string(400, '9'), "unreadable"},
        {"", "unreadable"},
        {nullptr, "unreadable"},
        {"None", "unreadable"},
        {Json::array({"2024-01-01"}), "unreadable"},
        {Json::object(), "unreadable"},
    };
    // The trace shows each value as JSON, because a case can be a number, text, null or a
    // container.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(read_time_text(c.value), c.iso);
    }
}

// Accepted: a date, then optionally one separator character of any kind and an hour, with optional
// minutes and seconds. Seconds may carry 3 or 6 fraction digits. An offset may follow as Z or
// ±HH:MM, with optional :SS and a 6-digit fraction. A time with no offset reads as UTC. Calendar
// dates are checked, leap days included.
TEST(SignalTime, ReadsOnlyTheStrictIsoForms) {
    struct Case {
        const char* text;
        const char* iso;
    } cases[] = {
        {"2024-01-01T10:00:00Z", "2024-01-01T10:00:00+00:00"},
        {"2024-01-01T10:00:00", "2024-01-01T10:00:00+00:00"},
        {"2024-01-01T12:00:00+02:00", "2024-01-01T12:00:00+02:00"},
        {" 2024-01-01T10:00:00Z\n", "2024-01-01T10:00:00+00:00"},
        {"2024-01-01", "2024-01-01T00:00:00+00:00"},
        {"2024-01-01 10", "2024-01-01T10:00:00+00:00"},
        {"2024-01-01T10:30", "2024-01-01T10:30:00+00:00"},
        {"2024-01-01x10:30:15", "2024-01-01T10:30:15+00:00"},
        {"2024-01-01\u00e910:30", "2024-01-01T10:30:00+00:00"},  // one character, two bytes
        {"2024-01-01T10:00:00.123", "2024-01-01T10:00:00.123000+00:00"},
        {"2024-01-01T10:00:00.123456Z", "2024-01-01T10:00:00.123456+00:00"},
        {"2024-01-01T10:00:00.000", "2024-01-01T10:00:00+00:00"},
        {"2024-01-01T10:00-05:30", "2024-01-01T10:00:00-05:30"},
        {"2024-01-01T10+01:00:30", "2024-01-01T10:00:00+01:00:30"},
        {"2024-01-01T10:00:00-00:00:00.000001", "2024-01-01T10:00:00-00:00:00.000001"},
        {"2024-01-01T10:00:00-00:00", "2024-01-01T10:00:00+00:00"},
        {"2024-01-01Z", "2024-01-01T00:00:00+00:00"},  // "+00:00" after the date reads as separator and time
        {"2024-02-29T23:59:59.999999", "2024-02-29T23:59:59.999999+00:00"},
        {"0001-01-01T00:00:00", "0001-01-01T00:00:00+00:00"},
        {"9999-12-31T23:59:59", "9999-12-31T23:59:59+00:00"},
        {"0001-01-01T00:00:00+01:00", "0001-01-01T00:00:00+01:00"},  // before the year 1 in UTC, still a time
        // Unreadable.
        {"2024-01-01T10:00:00.12", "unreadable"},
        {"2024-01-01T10:00:00.1234", "unreadable"},
        {"2024-01-01T10:00:00.1234567", "unreadable"},
        {"2024-01-01T10:00:00.", "unreadable"},
        {"2024-01-01T10.123", "unreadable"},
        {"2024-01-01T10:00:00z", "unreadable"},
        {"2024-01-01T10:00:00ZZ", "unreadable"},
        {"2024-01-01T10:00:00+01:00Z", "unreadable"},
        {"2024-01-01T10:00:00+01", "unreadable"},
        {"2024-01-01T10:00:00+1:00", "unreadable"},
        {"2024-01-01T10:00:00+01:00:00.123", "unreadable"},
        {"2024-01-01T10:00:00+24:00", "unreadable"},
        {"2024-01-01T10:00:00+01:60", "unreadable"},
        {"2024-01-01T10:00:00 ", "2024-01-01T10:00:00+00:00"},  // trimmed before reading
        {"2024-01-01T10:00:00 x", "unreadable"},
        {"2024-01-01T", "unreadable"},
        {"2024-01-01T1", "unreadable"},
        {"2024-01-01T10:", "unreadable"},
        {"2024-01-01T10:0", "unreadable"},
        {"2024-01-01T10:00:", "unreadable"},
        {"2024-01-01T10:00:00:00", "unreadable"},
        {"2024-01-01T24:00", "unreadable"},
        {"2024-01-01T10:60", "unreadable"},
        {"2024-01-01T10:00:60", "unreadable"},
        {"2024-01-01T+01:00", "unreadable"},
        {"2024-02-30", "unreadable"},
        {"2023-02-29", "unreadable"},
        {"2024-13-01", "unreadable"},
        {"2024-00-10", "unreadable"},
        {"2024-01-00", "unreadable"},
        {"0000-12-31", "unreadable"},
        {"10000-01-01", "unreadable"},
        {"-2024-01-01", "unreadable"},
        {"2024-1-01", "unreadable"},
        {"2024/01/01", "unreadable"},
        {"20240101T100000", "unreadable"},
        {"2024-01-01\xff" "10:00", "unreadable"},
        {"2024-01-01\xe2\x80" "10:00", "unreadable"},
        {"yesterday", "unreadable"},
    };
    // Each text is wrapped in Json, so it goes through the same string path as a payload value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_time_text(Json(c.text)), c.iso);
    }
}

// All five forms name 2024-01-01T10:00:00Z, which is epoch second 1704103200; for example, 04:30
// at -05:30 plus 5 h 30 min gives 10:00 UTC.
TEST(SignalTime, EquivalentTextsAreTheSameInstant) {
    const auto z = velmora::read_signal_time("2024-01-01T10:00:00Z");
    const auto naive = velmora::read_signal_time("2024-01-01T10:00:00");
    const auto plus2 = velmora::read_signal_time("2024-01-01T12:00:00+02:00");
    const auto minus = velmora::read_signal_time("2024-01-01T04:30:00-05:30");
    const auto number = velmora::read_signal_time(1704103200);
    for (const auto* t : {&z, &naive, &plus2, &minus, &number}) {
        ASSERT_TRUE(t->has_value());
        // instant() compares the UTC moment, so the offset kept for printing plays no part.
        EXPECT_EQ((*t)->instant(), at_epoch(1704103200));
    }
}

// The fraction appears only for nonzero microseconds, and the offset comes from the second member
// of IsoDateTime.
TEST(IsoText, PrintsFractionAndOffsetOnlyWhenThere) {
    EXPECT_EQ(velmora::iso8601_text(at_epoch(0)), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(velmora::iso8601_text(at_epoch(0, 1)), "1970-01-01T00:00:00.000001+00:00");
    // Negative seconds with positive microseconds: -1 s + 999999 µs is one microsecond before the
    // epoch.
    EXPECT_EQ(velmora::iso8601_text(at_epoch(-1, 999'999)), "1969-12-31T23:59:59.999999+00:00");
    // Epoch second 3600 is 01:00 UTC. The -90 minute offset prints as "-01:30", and the clock
    // digits are shown unchanged.
    EXPECT_EQ(velmora::iso8601_text(IsoDateTime{at_epoch(3600), -std::chrono::minutes(90)}),
              "1970-01-01T01:00:00-01:30");
}

// The earlier time is compared as text with the new time's text, so the integer 5 and the text "5"
// match, but 5.0 does not.
TEST(DuplicateTime, ComparesTextForms) {
    struct Case {
        Json last;
        Json time;
        bool duplicate;
    } cases[] = {
        {5, 5, true},
        {5, "5", true},  // the integer and the text of its digits are the same time
        {"5", 5, true},
        {5.0, 5, false},  // "5.0" is not "5"
        {5.0, 5.0, true},
        {"2024-01-01T10:00:00Z", "2024-01-01T10:00:00Z", true},
        {"2024-01-01T10:00:00Z", "2024-01-01T10:00:00+00:00", false},
        {true, "True", true},
        {"", "", false},  // an empty time is never a duplicate
        {0, 0, false},
        {nullptr, "None", false},
        {Json(), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last.dump() + " vs " + c.time.dump());
        // json_text gives the text form of the new time; true becomes "True", which matches the
        // earlier boolean true.
        EXPECT_EQ(velmora::is_duplicate_time(c.last, velmora::json_text(c.time)), c.duplicate);
    }
}

// A signal is early when its instant is at or before the arming instant. When there is no arming
// time, nothing counts as early.
TEST(PreArm, SignalsUpToTheArmingMomentAreEarly) {
    const UtcTime armed = at_epoch(1'700'000'000);
    EXPECT_TRUE(velmora::is_pre_arm(armed, IsoDateTime{armed, {}}));
    EXPECT_FALSE(velmora::is_pre_arm(armed, IsoDateTime{armed + std::chrono::microseconds(1), {}}));
    EXPECT_TRUE(velmora::is_pre_arm(armed, IsoDateTime{at_epoch(0), {}}));
    // nullopt means not armed, so even a signal at the epoch is not early.
    EXPECT_FALSE(velmora::is_pre_arm(std::nullopt, IsoDateTime{at_epoch(0), {}}));
    // Compared as instants: 12:00+02:00 is 10:00 UTC.
    const auto ten_utc = velmora::read_signal_time("2024-01-01T10:00:00Z")->instant();
    // 12:00+02:00 equals 10:00 UTC, so it is early. The 12:00:00.001 case below is one millisecond
    // later and is not.
    EXPECT_TRUE(velmora::is_pre_arm(ten_utc, *velmora::read_signal_time("2024-01-01T12:00:00+02:00")));
    EXPECT_FALSE(velmora::is_pre_arm(ten_utc, *velmora::read_signal_time("2024-01-01T12:00:00.001+02:00")));
}
