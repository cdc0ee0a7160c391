/*
 * Tests two engine helpers against canned replies on an EngineRig's fake exchange.
 * TraderEngine::_position_by_debt reads the isolated or cross margin account and turns one pair's
 * debt and free amounts into a DebtPosition: quote debt means long, base debt without quote debt
 * means short, and no debt means flat. _log_portfolio_snapshot writes one portfolio line from such
 * a reading and a price, reading the price itself when it is given as zero or less. The helpers
 * below build replies in each account's shape, and each fixture queues a reply before making its
 * call.
 */
#include "tests/engine/engine_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::testing {
namespace {

// The isolated account path is used when is_isolated is true; the cross path otherwise.
const char* const ISO_PATH = "/sapi/v1/margin/isolated/account";
const char* const CROSS_PATH = "/sapi/v1/margin/account";

// Builds one asset record with its four amount fields, given either as decimal text or as JSON
// numbers.
Json asset(const Json& borrowed, const Json& interest, const Json& free, const Json& locked) {
    return Json{{"borrowed", borrowed}, {"interest", interest}, {"free", free}, {"locked", locked}};
}

Json iso_row(const std::string& symbol, const Json& base, const Json& quote) {
    return Json{{"baseAsset", base}, {"quoteAsset", quote}, {"symbol", symbol}};
}

// Builds a cross row by copying the amounts and adding the asset's name.
Json cross_row(const std::string& name, const Json& a) {
    Json row = a;
    row["asset"] = name;
    return row;
}

const Json ZERO = asset("0.00000000", "0.00000000", "0.00000000", "0.00000000");

class PositionByDebt : public ::testing::Test {
protected:
    // Queues the reply on the chosen account's path, then reads the fixed pair BTCUSDC, BTC and
    // USDC.
    DebtPosition read(bool is_isolated, const Json& reply) {
        rig.exchange.reply("GET", is_isolated ? ISO_PATH : CROSS_PATH, 200, reply.dump());
        auto cli = rig.client();
        return TraderEngine::_position_by_debt(cli, "BTCUSDC", is_isolated, "BTC", "USDC");
    }
    EngineRig rig;
};

TEST_F(PositionByDebt, ReadsDebtAndFreeAmountsOfBothAccounts) {
    struct Case {
        const char* name;
        bool is_isolated;
        Json reply;
        DebtPosition expected;
    };
    // Expected values are pos, borrowed base, borrowed quote, free base and free quote. Borrowed
    // includes interest, for example 0.5 + 0.0001 = 0.5001. Free includes locked, for example 1 +
    // 2 = 3. The isolated row is the pair's row in any letter case, or the first row if none
    // matches.
    const Case cases[] = {
        {"interest only on the quote asset is still long", true,
         Json{{"assets", {iso_row("BTCUSDC", ZERO, asset("0", "0.00000001", "5", "0"))}}},
         {"long", 0.0, 0.00000001, 0.0, 5.0}},
        {"quote debt wins over base debt", true,
         Json{{"assets", {iso_row("BTCUSDC", asset("0.001", "0", "0", "0"), asset("10", "0", "0", "0"))}}},
         {"long", 0.001, 10.0, 0.0, 0.0}},
        {"base debt only is short; locked counts as free", true,
         Json{{"assets", {iso_row("BTCUSDC", asset("0.5", "0.0001", "1", "2"), asset("0", "0", "100", "0"))}}},
         {"short", 0.5001, 0.0, 3.0, 100.0}},
        {"no debt is flat whatever is held", true,
         Json{{"assets", {iso_row("BTCUSDC", asset("0", "0", "1", "0"), asset("0", "0", "1000", "0"))}}},
         {"flat", 0.0, 0.0, 1.0, 1000.0}},
        {"an empty assets list falls back to data", true,
         Json{{"assets", Json::array()}, {"data", {iso_row("BTCUSDC", ZERO, asset("7", "0", "0", "0"))}}},
         {"long", 0.0, 7.0, 0.0, 0.0}},
        {"rows of other pairs only: the first row", true,
         Json{{"assets",
               {iso_row("ETHUSDC", asset("2", "0", "0", "0"), ZERO), iso_row("SOLUSDC", ZERO, asset("9", "0", "0", "0"))}}},
         {"short", 2.0, 0.0, 0.0, 0.0}},
        {"the pair's row is found in any case, after another pair's", true,
         Json{{"assets",
               {iso_row("ETHUSDC", asset("2", "0", "0", "0"), ZERO), iso_row("btcusdc", ZERO, asset("3", "0", "0", "0"))}}},
         {"long", 0.0, 3.0, 0.0, 0.0}},
        {"no rows at all", true, Json::object(), {"flat", 0.0, 0.0, 0.0, 0.0}},
        {"numbers and decimal text read the same", true,
         Json{{"assets", {iso_row("BTCUSDC", asset(0.001, 0, 1, 2), asset("0.00100000", "0", "1", "2"))}}},
         {"long", 0.001, 0.001, 3.0, 3.0}},
        {"null, empty and missing amounts read as zero; missing asset records too", true,
         Json{{"assets", {Json{{"symbol", "BTCUSDC"}, {"quoteAsset", Json{{"borrowed", nullptr}, {"free", ""}}}}}}},
         {"flat", 0.0, 0.0, 0.0, 0.0}},
        {"cross: base and quote rows, other assets ignored", false,
         Json{{"userAssets",
               {cross_row("BNB", asset("201", "0", "2346", "0")), cross_row("BTC", asset("0.002", "0.0001", "0.5", "0")),
                cross_row("USDC", asset("0", "0", "12.5", "0.5"))}}},
         {"short", 0.0021, 0.0, 0.5, 13.0}},
        {"cross: no quote row leaves its amounts at zero", false,
         Json{{"userAssets", {cross_row("BTC", asset("0", "0", "0.25", "0"))}}}, {"flat", 0.0, 0.0, 0.25, 0.0}},
        {"cross: a later row of the same asset overwrites; names are upper-cased", false,
         Json{{"userAssets",
               {cross_row("USDC", asset("50", "0", "1", "0")), cross_row("usdc", asset("0", "0", "2", "0"))}}},
         {"flat", 0.0, 0.0, 0.0, 2.0}},
        {"cross: missing list", false, Json{{"userAssets", nullptr}}, {"flat", 0.0, 0.0, 0.0, 0.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DebtPosition dp = read(c.is_isolated, c.reply);
        EXPECT_EQ(dp.pos, c.expected.pos);
        EXPECT_DOUBLE_EQ(dp.borrowed_base, c.expected.borrowed_base);
        EXPECT_DOUBLE_EQ(dp.borrowed_quote, c.expected.borrowed_quote);
        EXPECT_DOUBLE_EQ(dp.free_base, c.expected.free_base);
        EXPECT_DOUBLE_EQ(dp.free_quote, c.expected.free_quote);
    }
    // One signed account read per call, each accepted by the exchange's checks.
    const auto reqs = rig.exchange.requests();
    // Every case makes exactly one account read, whose signature must pass. Isolated reads also
    // name the pair.
    size_t signed_reads = 0;
    for (const auto& r : reqs)
        if (r.path == ISO_PATH || r.path == CROSS_PATH) {
            ++signed_reads;
            EXPECT_TRUE(r.signature_ok);
            if (r.path == ISO_PATH) {
                EXPECT_EQ(r.param("symbols"), "BTCUSDC");
            }
        }
    EXPECT_EQ(signed_reads, std::size(cases));
}

TEST_F(PositionByDebt, RepliesThatCannotBeReadThrowToTheCaller) {
    struct Case {
        const char* name;
        bool is_isolated;
        Json reply;
    };
    // Each of these replies has a value of the wrong JSON type or an amount that is not a number,
    // and the read must throw.
    const Case cases[] = {
        {"reply is no object", true, Json::array({1, 2})},
        {"row is no object", true, Json{{"assets", {5}}}},
        {"assets is no list", true, Json{{"assets", "BTCUSDC"}}},
        {"amount text is no number", true, Json{{"assets", {iso_row("BTCUSDC", ZERO, asset("abc", "0", "0", "0"))}}}},
        {"asset record is no object", true, Json{{"assets", {iso_row("BTCUSDC", "BTC", ZERO)}}}},
        {"cross row is no object", false, Json{{"userAssets", {"BTC"}}}},
        {"cross amount is no number", false, Json{{"userAssets", {cross_row("BTC", asset("1", "x", "0", "0"))}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(read(c.is_isolated, c.reply), std::exception);
    }
    // A refused read throws an ExchangeError whose text is "HTTP status path -> body".
    rig.exchange.reply("GET", ISO_PATH, 400, R"({"code":-3003,"msg":"Margin account does not exist."})");
    auto cli = rig.client();
    try {
        TraderEngine::_position_by_debt(cli, "BTCUSDC", true, "BTC", "USDC");
        ADD_FAILURE() << "a refused account read must throw";
    } catch (const ExchangeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  R"(HTTP 400 /sapi/v1/margin/isolated/account -> {"code":-3003,"msg":"Margin account does not exist."})");
    }
}

class PortfolioSnapshot : public ::testing::Test {
protected:
    // Runs the snapshot for isolated BTCUSDC and returns only the engine's lines.
    std::vector<std::string> snapshot(double price, const std::string& tag) {
        rig.log.clear();
        auto cli = rig.client();
        rig.engine->_log_portfolio_snapshot(cli, "BTCUSDC", true, "BTC", "USDC", price, tag);
        return rig.log.engine_lines();
    }
    EngineRig rig;
};

TEST_F(PortfolioSnapshot, WritesTheDocumentedLines) {
    rig.exchange.reply("GET", ISO_PATH, 200,
                       Json{{"assets", {iso_row("BTCUSDC", asset("0", "0", "0.0249", "0"),
                                                asset("500.12", "0", "3.5", "0"))}}}
                           .dump());
    // The equity of 997.38 is 0.0249 × 60000 + 3.5 − 500.12. The line shows the base with six
    // decimals and the quote with two.
    EXPECT_EQ(snapshot(60000, "Before"),
              std::vector<std::string>{"📊 Before Portfolio BTCUSDC — pos=LONG price=60000.00000000 | free: BTC "
                                       "0.024900 USDC 3.50 | debt: BTC 0.000000 USDC 500.12 | est_eq: 997.38 USDC"});
    EXPECT_EQ(rig.exchange.count("GET", "/api/v3/ticker/price"), 0u);  // a price was given

    rig.exchange.reply("GET", ISO_PATH, 200,
                       Json{{"assets", {iso_row("BTCUSDC", ZERO, asset("0", "0", "1000", "0"))}}}.dump());
    rig.exchange.reply("GET", "/api/v3/ticker/price", 400, R"({"code":-1121,"msg":"Invalid symbol."})");
    // A price of 0 leads to a price lookup. When that lookup fails, the price and est_eq parts are
    // left out, and an empty tag leaves no tag word.
    EXPECT_EQ(snapshot(0.0, ""), std::vector<std::string>{"📊 Portfolio BTCUSDC — pos=FLAT | free: BTC 0.000000 USDC "
                                                          "1000.00 | debt: BTC 0.000000 USDC 0.00"});
    EXPECT_EQ(rig.exchange.count("GET", "/api/v3/ticker/price"), 1u);
}

TEST_F(PortfolioSnapshot, ReadsThePriceWhenNoneIsGivenAndTrimsTheTag) {
    // Short: quote free 100, base debt 0.01 and base free 0.002.
    rig.exchange.reply("GET", ISO_PATH, 200,
                       Json{{"assets", {iso_row("BTCUSDC", asset("0.01", "0", "0.002", "0"),
                                                asset("0", "0", "100", "0"))}}}
                           .dump());
    rig.exchange.reply("GET", "/api/v3/ticker/price", 200, R"({"symbol":"BTCUSDC","price":"50000.00000000"})");
    // A price of −1 is looked up (50000) and the tag is trimmed. Equity is 0.002 × 50000 + 100 −
    // 0.01 × 50000 = −300.
    EXPECT_EQ(snapshot(-1.0, "  AfterCloseBG "),
              std::vector<std::string>{"📊 AfterCloseBG Portfolio BTCUSDC — pos=SHORT price=50000.00000000 | free: "
                                       "BTC 0.002000 USDC 100.00 | debt: BTC 0.010000 USDC 0.00 | est_eq: -300.00 USDC"});
    const auto price_reqs = rig.exchange.requests("GET", "/api/v3/ticker/price");
    ASSERT_EQ(price_reqs.size(), 1u);
    EXPECT_EQ(price_reqs[0].param("symbol"), "BTCUSDC");
}

TEST_F(PortfolioSnapshot, AFailedAccountReadLogsOneErrorLineAndDoesNotThrow) {
    rig.exchange.reply("GET", ISO_PATH, 400, R"({"code":-1003,"msg":"Too many requests."})");
    // A refused read writes one warning line carrying the error text, instead of throwing.
    EXPECT_EQ(snapshot(60000, "Before"),
              std::vector<std::string>{
                  R"(⚠️ Portfolio log error: HTTP 400 /sapi/v1/margin/isolated/account -> {"code":-1003,"msg":"Too many requests."})"});

    // A free amount that is not a number also ends in the warning line.
    rig.exchange.reply("GET", ISO_PATH, 200, R"({"assets":[{"symbol":"BTCUSDC","baseAsset":{"free":"x"}}]})");
    const auto lines = snapshot(60000, "Before");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("⚠️ Portfolio log error: ", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace velmora::testing
