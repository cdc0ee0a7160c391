#include "engine/trader_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace velmora {
namespace {

TEST(ParseSymbolParts, SplitsByKnownQuoteElseLastFourCharacters) {
    struct Case {
        std::string symbol, base, quote;
    };
    const Case cases[] = {
        {"BTCUSDC", "BTC", "USDC"}, {"BTCUSDT", "BTC", "USDT"}, {"ETHBTC", "ETH", "BTC"},
        {"BTCFDUSD", "BTC", "FDUSD"}, {"BTCTUSD", "BTC", "TUSD"}, {"BTCEUR", "BTC", "EUR"},
        {"SOLTRY", "SO", "LTRY"},  // no known quote: the last four characters
        {"USDT", "", "USDT"},      {"ABC", "", "ABC"},         {"", "", ""},
        {"btcusdt", "btc", "usdt"},  // no case change: falls back to four characters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol);
        const auto [base, quote] = _parse_symbol_parts(c.symbol);
        EXPECT_EQ(base, c.base);
        EXPECT_EQ(quote, c.quote);
    }
}

TEST(FloorToStep, FloorsExactlyInDecimal) {
    struct Case {
        double value, step, expected;
    };
    const Case cases[] = {
        {0.3, 0.1, 0.3},  // an exact multiple stays: a binary floor would give 0.2
        {1.23456, 0.001, 1.234},
        {0.0, 0.001, 0.0},
        {0.024875, 0.00001, 0.02487},
        {0.5005, 0.001, 0.5},
        {5.0, 0.0, 5.0},   // no step: unchanged
        {5.0, -1.0, 5.0},
        {2.9999, 1.0, 2.0},
        {-1.25, 0.1, -1.2},  // towards zero
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " step " + std::to_string(c.step));
        EXPECT_EQ(_floor_to_step(c.value, c.step), c.expected);
    }
}

TEST(FloorToStep, ValueThatIsNoNumberThrows) {
    EXPECT_THROW(_floor_to_step(std::numeric_limits<double>::quiet_NaN(), 0.1), std::exception);
    EXPECT_THROW(_floor_to_step(std::numeric_limits<double>::infinity(), 0.1), std::exception);
}

TEST(QuantizeToStep, RoundsToTheTickInTheGivenDirection) {
    struct Case {
        double value, step, down, up;
    };
    const Case cases[] = {
        {27123.456, 0.01, 27123.45, 27123.46},
        {100.0, 0.1, 100.0, 100.0},
        {0.3, 0.1, 0.3, 0.3},
        {-1.25, 0.1, -1.2, -1.3},  // down is towards zero, up away from it
        {0.000123456, 0.00001, 0.00012, 0.00013},  // a step written 1e-05 works like 0.1
        {26906.4624, 0.01, 26906.46, 26906.47},
        {27340.4376, 0.01, 27340.43, 27340.44},
        {59642.469344, 0.01, 59642.46, 59642.47},
        {7.0, 2.5, 5.0, 7.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(real_text(c.value) + " step " + real_text(c.step));
        EXPECT_EQ(_quantize_to_step(c.value, c.step, ROUND_DOWN), c.down);
        EXPECT_EQ(_quantize_to_step(c.value, c.step, ROUND_UP), c.up);
    }
}

TEST(QuantizeToStep, NoStepOrUnreadableValueReturnsTheValueUnrounded) {
    EXPECT_EQ(_quantize_to_step(1.23456, 0.0, ROUND_UP), 1.23456);
    EXPECT_EQ(_quantize_to_step(1.23456, -0.01, ROUND_DOWN), 1.23456);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(_quantize_to_step(nan, 0.01, ROUND_DOWN)));
    EXPECT_EQ(_quantize_to_step(1.5, nan, ROUND_DOWN), 1.5);
    EXPECT_EQ(_quantize_to_step(std::numeric_limits<double>::infinity(), 0.01, ROUND_UP),
              std::numeric_limits<double>::infinity());
}

// A protective price is the entry scaled by 1 +/- the distance, worked out in decimal: in
// binary 60000 x 1.015 is a hair below 60900 and the floor to the tick would take 0.01 off.
TEST(ScaleToStep, ScalesInDecimalThenRoundsToTheTick) {
    struct Case {
        double value, rate, step, down, up;
    };
    const Case cases[] = {
        {60000.0, 0.015, 0.01, 60900.0, 60900.0},
        {60000.0, -0.007, 0.01, 59580.0, 59580.0},
        {60000.0, 0.007, 0.01, 60420.0, 60420.0},
        {60000.0, -0.015, 0.01, 59100.0, 59100.0},
        {27123.45, -0.008, 0.01, 26906.46, 26906.47},  // 26906.4624
        {27123.45, 0.015, 0.01, 27530.3, 27530.31},    // 27530.30175
        {60123.457, 0.008, 0.01, 60604.44, 60604.45},  // 60604.444656
        {60000.0, 0.015, 0.0, 60900.0, 60900.0},       // no tick: the exact product
        {100.0, -1.5, 0.01, -50.0, -50.0},             // a distance past 100 % goes below zero
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(real_text(c.value) + " x (1 + " + real_text(c.rate) + ") step " + real_text(c.step));
        EXPECT_EQ(scale_to_step(c.value, c.rate, c.step, ROUND_DOWN), c.down);
        EXPECT_EQ(scale_to_step(c.value, c.rate, c.step, ROUND_UP), c.up);
    }
    EXPECT_THROW(scale_to_step(std::numeric_limits<double>::infinity(), 0.01, 0.01, ROUND_UP), std::invalid_argument);
}

TEST(Pct, ReadsPercentagesAndFractions) {
    struct Case {
        Json v;
        double expected;
    };
    const Case cases[] = {
        {0.8, 0.008}, {1.2, 0.012}, {0.5, 0.005}, {0.49, 0.49}, {0.008, 0.008}, {100, 1.0}, {-2, -0.02},
        {0, 0.0},     {"0.8%", 0.008},
        {" 1.5 % ", 0.015},
        {"0.3%", 0.3},  // "%" alone does not divide: the size decides
        {"2", 0.02},    {"abc", 0.0},     {Json(), 0.0},  {"", 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v.dump());
        EXPECT_DOUBLE_EQ(_pct(c.v), c.expected);
    }
}

// The fraction is the decimal one, to the last bit: a hair above it puts a long's stop-loss at
// 60000 x 1.1 % one tick low (59339.99) once the price is floored to the tick.
TEST(Pct, GivesTheExactDecimalFraction) {
    struct Case {
        double pct, fraction;
    };
    const Case cases[] = {{1.1, 0.011}, {0.7, 0.007}, {0.8, 0.008}, {2.3, 0.023}, {0.55, 0.0055}};
    for (const auto& c : cases) {
        SCOPED_TRACE(real_text(c.pct));
        EXPECT_EQ(_pct(Json(c.pct)), c.fraction);
        EXPECT_EQ(_pct(Json(real_text(c.pct) + "%")), c.fraction);
    }
    EXPECT_EQ(scale_to_step(60000.0, -_pct(Json(1.1)), 0.01, ROUND_DOWN), 59340.0);
    EXPECT_EQ(scale_to_step(60000.0, _pct(Json(0.7)), 0.01, ROUND_DOWN), 60420.0);
    EXPECT_EQ(scale_to_step(60000.0, _pct(Json(1.1)), 0.01, ROUND_UP), 60660.0);
    EXPECT_EQ(scale_to_step(60000.0, -_pct(Json(0.7)), 0.01, ROUND_UP), 59580.0);
}

}  // namespace
}  // namespace velmora
