/*
 * Checks the json_util helpers: truthiness, number and value text, fixed-point text and strict
 * number reading. It also checks parse_json, through which every document is read. parse_json and
 * json_text share MAX_JSON_DEPTH, and the error text shows it as 512.
 */
#include "core/json_util.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using velmora::Json;
using velmora::testing::nested;

// Null, false, every zero including -0.0, and empty strings, arrays and objects are false.
// Anything else is true, even the string "0" or a single blank.
TEST(JsonTruthy, FollowsTheTruthTable) {
    struct Case {
        const char* json;
        bool truthy;
    } cases[] = {
        {"null", false}, {"false", false}, {"true", true},   {"0", false},     {"0.0", false}, {"-0.0", false},
        {"1", true},     {"-3", true},     {"0.5", true},    {"\"\"", false},  {"\"0\"", true}, {"\" \"", true},
        {"[]", false},   {"[0]", true},    {"{}", false},    {"{\"a\":0}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(velmora::json_truthy(Json::parse(c.json)), c.truthy);
    }
}

// Whole values keep a trailing ".0", and exponents carry a sign and at least two digits. The
// exponent form starts below 1e-4 and at 1e16, so 0.0001 stays plain while 0.00001 becomes 1e-05.
// 9999999999999998.0 stays plain while 1e16 does not.
TEST(RealText, MatchesShortestRoundTripLayout) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {9.0, "9.0"},          {0.8, "0.8"},           {0.00001, "1e-05"},   {0.0001, "0.0001"},
        {0.1 + 0.2, "0.30000000000000004"},            {1e16, "1e+16"},      {1.5e16, "1.5e+16"},
        {9999999999999998.0, "9999999999999998.0"},   {123.456, "123.456"}, {-2.5, "-2.5"},
        {0.0, "0.0"},          {-0.0, "-0.0"},         {1e-7, "1e-07"},      {1.25e-10, "1.25e-10"},
        {1e100, "1e+100"},     {27123.456, "27123.456"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(velmora::real_text(c.v), c.text);
    }
    EXPECT_EQ(velmora::real_text(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(velmora::real_text(std::nan("")), "nan");
}

TEST(JsonText, WritesEachKindOfValue) {
    struct Case {
        const char* json;
        const char* text;
    } cases[] = {
        {"null", "None"},
        {"true", "True"},
        {"false", "False"},
        {"5", "5"},
        {"-12", "-12"},
        {"5.0", "5.0"},
        {"1700000000123", "1700000000123"},
        {"\"2024-01-01T00:00:00Z\"", "2024-01-01T00:00:00Z"},
        {"[1, \"a\", null]", "[1, 'a', None]"},
        {"{\"a\": 1, \"b\": [true]}", "{'a': 1, 'b': [True]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(velmora::json_text(Json::parse(c.json)), c.text);
    }
}

// Rounds to the nearest unit of the last place, so 0.123456789 at 8 places gives 0.12345679. A
// value under half a unit, like 0.000000004, prints as all zeros.
TEST(FixedText, RoundsToNearestAtTheGivenPrecision) {
    EXPECT_EQ(velmora::fixed_text(0.00123, 8), "0.00123000");
    EXPECT_EQ(velmora::fixed_text(650.5, 8), "650.50000000");
    EXPECT_EQ(velmora::fixed_text(0.123456789, 8), "0.12345679");
    EXPECT_EQ(velmora::fixed_text(0.000123456789, 8), "0.00012346");
    EXPECT_EQ(velmora::fixed_text(0.000000004, 8), "0.00000000");
    EXPECT_EQ(velmora::fixed_text(1234.5678, 2), "1234.57");
    EXPECT_EQ(velmora::fixed_text(0.5, 6), "0.500000");
}

// Accepts JSON numbers and strings holding a decimal number, with surrounding blanks and exponents
// allowed. Commas, hex, inf/nan text, empty text, null and booleans all throw runtime_error.
TEST(JsonToDouble, ParsesDecimalTextAndRejectsTheRest) {
    EXPECT_DOUBLE_EQ(velmora::json_to_double(Json("1.25000000"), "price"), 1.25);
    EXPECT_DOUBLE_EQ(velmora::json_to_double(Json(3), "price"), 3.0);
    EXPECT_DOUBLE_EQ(velmora::json_to_double(Json(" 2e3 "), "price"), 2000.0);
    for (const char* bad : {"abc", "", "1,5", "0x10", "1.2.3", "inf", "nan", "8%"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(velmora::json_to_double(Json(bad), "price"), std::runtime_error);
    }
    EXPECT_THROW(velmora::json_to_double(Json(nullptr), "price"), std::runtime_error);
    EXPECT_THROW(velmora::json_to_double(Json(true), "price"), std::runtime_error);
}

// Every document the program reads goes through parse_json: one depth limit for all of them.
TEST(ParseJson, RefusesDocumentsNestedDeeperThanTheLimit) {
    const size_t limit = velmora::MAX_JSON_DEPTH;
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"lists to the limit", nested("[", "1", "]", limit), true},
        {"lists one past the limit", nested("[", "1", "]", limit + 1), false},
        {"objects to the limit", nested(R"({"a":)", "1", "}", limit), true},
        {"objects one past the limit", nested(R"({"a":)", "1", "}", limit + 1), false},
        {"mixed 30000 deep", nested(R"({"a":[)", "1", "]}", 15000), false},
        {"unclosed brackets", std::string(30000, '['), false},
        {"brackets inside a text do not count", R"({"at":")" + std::string(30000, '[') + R"("})", true},
        {"escaped quote inside a text", R"({"a":"\"[[[[","b":)" + nested("[", "1", "]", limit - 1) + "}", true},
    };
    // Unclosed brackets still fail with the depth message, not a syntax error, because depth is
    // counted while reading. In the last case, the escaped quote keeps "[[[[" inside the string.
    // The outer object plus limit − 1 lists then reaches exactly the limit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ok) {
            EXPECT_NO_THROW(velmora::parse_json(c.text));
            continue;
        }
        try {
            velmora::parse_json(c.text);
            ADD_FAILURE() << "expected a failure";
        } catch (const std::runtime_error& e) {
            // The message states the limit, so it must change along with MAX_JSON_DEPTH.
            EXPECT_EQ(std::string(e.what()), "JSON nested deeper than 512 levels");
        }
    }
}

TEST(ParseJson, FailsOnTextThatIsNoJsonWithAShortMessage) {
    // A 1 MiB string made invalid just before its closing quote. The message must stay within 210
    // characters, so the error cannot echo the whole input.
    const std::string long_text = "\"" + std::string(1 << 20, 'a') + "\x01\"";
    for (const std::string& bad : {std::string(), std::string("<html>busy</html>"), std::string("{\"a\":1}x"),
                                   long_text}) {
        SCOPED_TRACE(bad.substr(0, 20));
        try {
            velmora::parse_json(bad);
            ADD_FAILURE() << "expected a failure";
        } catch (const std::runtime_error& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find("parse error"), std::string::npos) << msg;
            EXPECT_LE(msg.size(), 210u);
        }
    }
    // Members come back in document order, b before a, not sorted.
    EXPECT_EQ(velmora::parse_json(R"({"b":1,"a":[2]})").dump(), R"({"b":1,"a":[2]})");  // member order kept
}

// json_text recurses once per level: no value, however it was built, takes it past the limit.
TEST(JsonText, RefusesValuesNestedDeeperThanTheLimit) {
    // Built by moving, never copied: a copy recurses as deep as the value is nested.
    const auto deep = [](size_t lists) {
        Json v = "x";
        // Each pass wraps the previous value by move. That keeps the build flat even at 50,000
        // levels.
        for (size_t i = 0; i < lists; ++i) v = Json::array({std::move(v)});
        return v;
    };
    // Each list adds "[" and "]", and the core is the quoted 'x' of 3 characters. So 512 lists
    // give 2 × 512 + 3 = 1027 characters.
    EXPECT_EQ(velmora::json_text(deep(velmora::MAX_JSON_DEPTH)).size(), 2 * velmora::MAX_JSON_DEPTH + 3);
    for (size_t lists : {velmora::MAX_JSON_DEPTH + 1, size_t{50'000}}) {
        SCOPED_TRACE(lists);
        EXPECT_THROW(velmora::json_text(deep(lists)), std::runtime_error);
    }
    Json obj = Json::object();
    // The object is one more level, so 512 lists inside it make 513 levels and the value is
    // refused.
    obj["k"] = deep(velmora::MAX_JSON_DEPTH);  // the object adds one level
    EXPECT_THROW(velmora::json_text(obj), std::runtime_error);
}
