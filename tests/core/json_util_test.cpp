#include "core/json_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using velmora::Json;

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

TEST(FixedText, RoundsToNearestAtTheGivenPrecision) {
    EXPECT_EQ(velmora::fixed_text(0.00123, 8), "0.00123000");
    EXPECT_EQ(velmora::fixed_text(650.5, 8), "650.50000000");
    EXPECT_EQ(velmora::fixed_text(0.123456789, 8), "0.12345679");
    EXPECT_EQ(velmora::fixed_text(0.000123456789, 8), "0.00012346");
    EXPECT_EQ(velmora::fixed_text(0.000000004, 8), "0.00000000");
    EXPECT_EQ(velmora::fixed_text(1234.5678, 2), "1234.57");
    EXPECT_EQ(velmora::fixed_text(0.5, 6), "0.500000");
}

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
