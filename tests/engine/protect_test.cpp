/*
 * Checks how the engine places the stop-loss and take-profit that guard a fresh margin position,
 * against the fake exchange inside TradeRig. Each test resets one shared rig and may override an
 * exchange reply. It then calls _place_protective_orders or a helper in engine_detail directly. It
 * compares the POSTed order parameters and the engine's log lines with literal expectations. The
 * refusal tests feed the recorded GuardRefusal back into still_refused to learn when the same
 * orders may be tried again. The TradeNotice fixture runs whole trades through a TLS fake SMTP
 * server to see where the mail falls after the protection.
 */
#include "engine/protection.h"
#include "tests/engine/trade_rig.h"
#include "tests/fakes/smtp/fake_smtp_server.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

// The reference price of the protective orders, off the tick grid in both directions.
constexpr double ENTRY = 60123.457;

// A short's account after the fill: the base debt a buy of 0.02488 repays once the fee is taken.
const DebtPosition SHORT_HELD{.pos = "short", .borrowed_base = 0.02485};

// One protection stage on its own client, as a trade hands it over after the opening order.
struct Protect {
    // "buy" makes the protective orders SELL, as the cases expect; "sell" makes them BUY against a
    // short.
    const char* signal = "buy";
    // A fraction of ENTRY, not a percent. After a buy, 60123.457 × 0.992 = 59642.469344, which the
    // tick floors to 59642.46.
    double sl_pct = 0.008;
    // After a buy, 60123.457 × 1.015 = 61025.308855, floored to 61025.30. A value of 0.0 leaves
    // the take-profit out.
    double tp_pct = 0.015;
    // Floored to the lot, this gives the 0.02487 that the long cases expect.
    double exec_qty = 0.0248799;
    // When false, the request carries no isIsolated member at all, as the cross case of oco()
    // shows.
    bool is_isolated = true;
    // Picks the sideEffectType: AUTO_REPAY when true, NO_SIDE_EFFECT when false.
    bool auto_repay = true;
    // A long's expected quantity reads as the lesser of this free base and exec_qty. With 1.0, the
    // fill itself sets the limit.
    DebtPosition held{.free_base = 1.0};  // the account after the fill
};

// Each call gets a fresh client from the rig and protects BTCUSDC around ENTRY, so the cases
// differ only in their Protect.
void run(TradeRig& rig, const Protect& p) {
    auto cli = rig.client();
    rig.engine->_place_protective_orders(cli, "BTCUSDC", p.signal, p.is_isolated, p.auto_repay, p.sl_pct, p.tp_pct,
                                         ENTRY, p.exec_qty, p.held);
}

// Every order request after the filters, as path and own parameters.
std::vector<std::pair<std::string, Params>> placed(const TradeRig& rig) {
    std::vector<std::pair<std::string, Params>> out;
    // Only POSTs count as placed orders. The GET that brings the exchange filters is left out, so
    // a case that makes no order yields an empty list.
    for (const auto& r : rig.exchange.requests())
        if (r.method == "POST") out.emplace_back(r.path, own_params(r));
    return out;
}

// Builds the parameters an OCO must carry, in the engine's order. The take-profit goes in price,
// and the stop-loss fills both stopPrice and stopLimitPrice, so the stop triggers and limits at
// one price.
Params oco(const std::string& side, const std::string& qty, const std::string& tp, const std::string& sl,
           const std::string& effect = "AUTO_REPAY", bool isolated = true) {
    Params p{{"symbol", "BTCUSDC"},
             {"side", side},
             {"quantity", qty},
             {"price", tp},
             {"stopPrice", sl},
             {"stopLimitPrice", sl},
             {"stopLimitTimeInForce", "GTC"},
             {"sideEffectType", effect}};
    // Cross margin is expressed by leaving isIsolated out, not by sending FALSE.
    if (isolated) p.emplace_back("isIsolated", "TRUE");
    return p;
}

// A lone protective order uses one price as both its limit and its trigger. It is always
// AUTO_REPAY on the isolated account, which matches what the default Protect sends.
Params single(const std::string& type, const std::string& side, const std::string& qty, const std::string& price) {
    return {{"symbol", "BTCUSDC"}, {"side", side},   {"type", type},       {"timeInForce", "GTC"},
            {"quantity", qty},     {"price", price}, {"stopPrice", price}, {"sideEffectType", "AUTO_REPAY"},
            {"isIsolated", "TRUE"}};
}

// Rounding goes away from the market's far side. After a buy, both prices and the quantity go
// down. After a sell, both prices and the quantity go up, so the buy-back covers the whole debt.
TEST(ProtectiveOrders, PricedFromTheEntryRoundedAwayFromTheMarketsFarSide) {
    struct Case {
        const char* name;
        Protect p;
        // Runs after the rig's reset and before the orders, so any reply it sets applies to that
        // case only.
        std::function<void(TradeRig&)> setup;
        std::vector<std::pair<std::string, Params>> orders;
        Lines lines;
    };
    const auto no_setup = [](TradeRig&) {};
    // In the sell case, 60123.457 × 1.008 = 60604.444656 rounds up to 60604.45, and × 0.985 =
    // 59221.605145 rounds up to 59221.61. The debt 0.02485 divided by the 0.999 left after the fee
    // is 0.0248749, which rounds up to the lot as 0.02488.
    const Case cases[] = {
        {"after a buy: a selling OCO, both prices rounded down, quantity floored to the lot",
         Protect{},
         no_setup,
         {{OCO, oco("SELL", "0.02487000", "61025.30000000", "59642.46000000")}},
         {"🛡️🎯 OCO SL/TP: SL=59642.46000000 TP=61025.30000000"}},
        {"after a sell on the cross account, repay off: a buying OCO, both prices and the quantity rounded up",
         Protect{.signal = "sell", .is_isolated = false, .auto_repay = false, .held = SHORT_HELD},
         no_setup,
         {{OCO, oco("BUY", "0.02488000", "59221.61000000", "60604.45000000", "NO_SIDE_EFFECT", false)}},
         {"🛡️🎯 OCO SL/TP: SL=60604.45000000 TP=59221.61000000"}},
        {"stop-loss only: one stop-loss-limit order, no OCO",
         Protect{.tp_pct = 0.0},
         no_setup,
         {{ORDER, single("STOP_LOSS_LIMIT", "SELL", "0.02487000", "59642.46000000")}},
         {"🛡️ SL: 59642.46000000"}},
        {"take-profit only after a sell: one take-profit-limit order",
         Protect{.signal = "sell", .sl_pct = 0.0, .held = SHORT_HELD},
         no_setup,
         {{ORDER, single("TAKE_PROFIT_LIMIT", "BUY", "0.02488000", "59221.61000000")}},
         {"🎯 TP: 59221.61000000"}},
        {"a stop 100 % away after a buy would be 0: only the take-profit goes out",
         Protect{.sl_pct = 1.0},
         no_setup,
         {{ORDER, single("TAKE_PROFIT_LIMIT", "SELL", "0.02487000", "61025.30000000")}},
         {"🎯 TP: 61025.30000000"}},
        {"no PRICE_FILTER: prices unrounded",
         Protect{},
         [](TradeRig& rig) {
             // Erasing the first entry removes PRICE_FILTER, so the prices go out unrounded at
             // eight decimals: 59642.469344 and 61025.308855.
             Json filters = filter_list();
             filters.erase(0);
             rig.exchange.reply("GET", EXCHANGE_INFO, 200, exchange_info(filters));
         },
         {{OCO, oco("SELL", "0.02487000", "61025.30885500", "59642.46934400")}},
         {"🛡️🎯 OCO SL/TP: SL=59642.46934400 TP=61025.30885500"}},
        {"tick 0: prices unrounded",
         Protect{.signal = "sell", .tp_pct = 0.0, .held = SHORT_HELD},
         [](TradeRig& rig) { rig.exchange.reply("GET", EXCHANGE_INFO, 200, exchange_info(filter_list("0.00000000"))); },
         {{ORDER,
           {{"symbol", "BTCUSDC"},
            {"side", "BUY"},
            {"type", "STOP_LOSS_LIMIT"},
            {"timeInForce", "GTC"},
            {"quantity", "0.02488000"},
            {"price", "60604.44465600"},
            {"stopPrice", "60604.44465600"},
            {"sideEffectType", "AUTO_REPAY"},
            {"isIsolated", "TRUE"}}}},
         {"🛡️ SL: 60604.44465600"}},
        {"no LOT_SIZE: MARKET_LOT_SIZE's step",
         Protect{},
         [](TradeRig& rig) {
             Json filters = filter_list();
             // Once LOT_SIZE is erased, index 1 holds MARKET_LOT_SIZE. Its 0.001 step then floors
             // 0.0248799 to 0.024.
             filters.erase(1);
             filters[1]["stepSize"] = "0.00100000";
             rig.exchange.reply("GET", EXCHANGE_INFO, 200, exchange_info(filters));
         },
         {{OCO, oco("SELL", "0.02400000", "61025.30000000", "59642.46000000")}},
         {"🛡️🎯 OCO SL/TP: SL=59642.46000000 TP=61025.30000000"}},
    };
    TradeRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rig is shared across cases, so it is reset before each one to keep one case's
        // requests and lines out of the next.
        rig.reset();
        c.setup(rig);
        run(rig, c.p);
        EXPECT_EQ(placed(rig), c.orders);
        EXPECT_EQ(rig.log.engine_lines(), c.lines);
        // Every placed order must also carry a valid signature.
        EXPECT_TRUE(rig.all_signed());
    }
}

// A zero executed quantity, or no positive distance for either order, means nothing is protected.
// Not even the exchange info is read, and nothing is logged.
TEST(ProtectiveOrders, NothingToProtectMakesNoRequest) {
    TradeRig rig;
    for (const Protect& p :
         {Protect{.exec_qty = 0.0}, Protect{.sl_pct = 0.0, .tp_pct = 0.0}, Protect{.sl_pct = -0.01, .tp_pct = 0.0}}) {
        rig.reset();
        run(rig, p);
        EXPECT_TRUE(rig.exchange.requests().empty());
        EXPECT_TRUE(rig.log.lines().empty());
    }
}

// Prices of 60000 x (1 +/- distance) land on the tick exactly; binary arithmetic lands a hair
// below and the floor to the tick then takes a whole tick off.
TEST(ProtectiveOrders, PricesAreWorkedOutInDecimal) {
    TradeRig rig;
    for (const char* signal : {"buy", "sell"}) {
        SCOPED_TRACE(signal);
        rig.reset();
        auto cli = rig.client();
        rig.engine->_place_protective_orders(cli, "BTCUSDC", signal, true, true, 0.007, 0.015, 60000.0, 0.02487,
                                             std::string(signal) == "buy" ? DebtPosition{.free_base = 1.0} : SHORT_HELD);
        // Decimal products of 60000: × 0.993 = 59580 and × 1.015 = 60900 for a long; × 1.007 =
        // 60420 and × 0.985 = 59100 for a short.
        const Lines want = std::string(signal) == "buy"
                               ? Lines{"🛡️🎯 OCO SL/TP: SL=59580.00000000 TP=60900.00000000"}
                               : Lines{"🛡️🎯 OCO SL/TP: SL=60420.00000000 TP=59100.00000000"};
        EXPECT_EQ(rig.log.engine_lines(), want);
    }
}

// After a buy the fee was taken from the coins received, so the account holds less than the
// executed quantity; after a sell the buy must repay the whole debt once its own fee is gone.
TEST(ProtectiveOrders, QuantityComesFromWhatTheAccountHoldsAndOwes) {
    struct Case {
        const char* name;
        Protect p;
        const char* qty;
    };
    // Worked quantities. 0.02484513 floors to 0.02484. 0.024875 / 0.999 = 0.0248999 rounds up to
    // 0.02490. 0.01 / 0.999 = 0.01001001 rounds up to 0.01002. (0.024875 − 0.01) / 0.999 =
    // 0.0148899 rounds up to 0.01490.
    const Case cases[] = {
        {"long: the fee left 0.999 of the fill, floored to the lot",
         Protect{.exec_qty = 0.02487, .held = DebtPosition{.free_base = 0.02484513}},
         "0.02484000"},
        {"long: spare coins held from before do not enlarge the protection",
         Protect{.exec_qty = 0.02487, .held = DebtPosition{.free_base = 0.5}},
         "0.02487000"},
        {"short: debt with interest, over the fee, rounded up to the lot",
         Protect{.signal = "sell", .exec_qty = 0.02487, .held = DebtPosition{.borrowed_base = 0.024875}},
         "0.02490000"},
        // Buying back the coins sold from the account's own would open a long nothing watches.
        {"short: coins held before were sold too: only the debt is bought back",
         Protect{.signal = "sell", .exec_qty = 0.02487, .held = DebtPosition{.borrowed_base = 0.01}},
         "0.01002000"},
        {"short: base already held covers part of the debt",
         Protect{.signal = "sell", .exec_qty = 0.02487, .held = DebtPosition{.borrowed_base = 0.024875, .free_base = 0.01}},
         "0.01490000"},
    };
    TradeRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.reset();
        run(rig, c.p);
        const auto orders = placed(rig);
        ASSERT_EQ(orders.size(), 1u);
        // Every case here sends an OCO, whose third parameter is quantity. A lone order's third
        // parameter would be type.
        EXPECT_EQ(orders[0].second[2], (std::pair<std::string, std::string>{"quantity", c.qty}));
    }
}

TEST(ProtectiveOrders, RefusedOcoLeavesTheStopLossAloneAndLogsEachRefusal) {
    const std::string refused = R"({"code":-2010,"msg":"Order would trigger immediately."})";
    // A refusal line names the HTTP status, the path and the exchange's body exactly as received.
    const std::string refusal_line = "⚠️ SL/TP non piazzati: HTTP 400 " + std::string(OCO) + " -> " + refused;
    const std::string order_refusal_line = "⚠️ SL/TP non piazzati: HTTP 400 " + std::string(ORDER) + " -> " + refused;
    TradeRig rig;
    for (const bool sl_refused : {false, true}) {
        SCOPED_TRACE(sl_refused ? "the stop-loss refused too: the take-profit alone" : "the stop-loss alone");
        rig.reset();
        // Only the OCO path is refused, so the engine falls back to lone orders on ORDER.
        rig.exchange.reply("POST", OCO, 400, refused);
        // Only the STOP_LOSS_LIMIT is refused, so the TAKE_PROFIT_LIMIT that follows it still
        // stands.
        if (sl_refused) rig.order_reply("STOP_LOSS_LIMIT", Reply{400, refused});
        run(rig, Protect{});
        // The fallback tries the stop-loss first. In this test, a stop-loss that stands leaves no
        // take-profit order at all.
        std::vector<std::pair<std::string, Params>> want = {
            {OCO, oco("SELL", "0.02487000", "61025.30000000", "59642.46000000")},
            {ORDER, single("STOP_LOSS_LIMIT", "SELL", "0.02487000", "59642.46000000")},
        };
        // Each refusal gets its own line, placed before the line of the order that finally stood.
        Lines lines = {refusal_line};
        if (sl_refused) {
            want.push_back({ORDER, single("TAKE_PROFIT_LIMIT", "SELL", "0.02487000", "61025.30000000")});
            lines.push_back(order_refusal_line);
            lines.push_back("🎯 TP: 61025.30000000");
        } else {
            lines.push_back("🛡️ SL: 59642.46000000");
        }
        EXPECT_EQ(placed(rig), want);
        EXPECT_EQ(rig.log.engine_lines(), lines);
    }
}

TEST(ProtectiveOrders, FailuresAreLoggedAndNeverThrown) {
    struct Case {
        const char* name;
        Protect p;
        std::function<void(TradeRig&)> setup;
        Lines lines;
        size_t orders;
    };
    // An exchange-info 500 stops the work before any order is sent. A refused lone stop-loss still
    // counts as one order, because placed() counts POSTs, not accepted orders.
    const Case cases[] = {
        {"filters unreadable",
         Protect{},
         [](TradeRig& rig) { rig.exchange.reply("GET", EXCHANGE_INFO, 500, "Internal Server Error"); },
         {"⚠️ SL/TP non piazzati: HTTP 500 /api/v3/exchangeInfo -> Internal Server Error"},
         0},
        {"a lone stop-loss refused",
         Protect{.tp_pct = 0.0},
         [](TradeRig& rig) {
             rig.order_reply("STOP_LOSS_LIMIT",
                             Reply{400, R"({"code":-2010,"msg":"Order would trigger immediately."})"});
         },
         {R"(⚠️ SL/TP non piazzati: HTTP 400 /sapi/v1/margin/order -> {"code":-2010,"msg":"Order would trigger immediately."})"},
         1},
    };
    TradeRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.reset();
        c.setup(rig);
        // A failure must end in a log line, never in an exception out of _place_protective_orders.
        EXPECT_NO_THROW(run(rig, c.p));
        EXPECT_EQ(rig.log.engine_lines(), c.lines);
        EXPECT_EQ(placed(rig).size(), c.orders);
    }
}

// The trade's OCO refused: how long the refusal holds the same OCO back depends on why it came.
// A refusal for the price holds while the price reads where it did when the orders were priced
// (ENTRY here), or where the orders cannot stand; one for want of balance holds 60 s; any other
// holds until the orders change.
TEST(ProtectiveOrders, ARefusalHoldsTheSameOrdersBackAsLongAsItsCause) {
    // No Look has lapsed_for set to for_good, so those bodies must stay refused in every look.
    enum Held { for_good, sixty_seconds, until_the_price_moves, nothing };
    struct Case {
        const char* body;
        Held held;
    };
    const Case cases[] = {
        {R"({"code":-2010,"msg":"Order would trigger immediately."})", until_the_price_moves},
        {R"({"code":-2010,"msg":"The relationship of the prices for the orders is not correct."})",
         until_the_price_moves},
        {R"({"code":-1013,"msg":"The relationship of the prices for the orders is not correct."})",
         until_the_price_moves},
        {R"({"code":-2010,"msg":"Order would immediately match and take."})", until_the_price_moves},
        {R"({"code":-1013,"msg":"Filter failure: PRICE_FILTER"})", until_the_price_moves},
        {R"({"code":-1013,"msg":"Filter failure: PERCENT_PRICE_BY_SIDE"})", until_the_price_moves},
        {R"({"code":-2010,"msg":"Account has insufficient balance for requested action."})", sixty_seconds},
        {R"({"code":-1013,"msg":"Filter failure: NOTIONAL"})", for_good},
        {R"({"code":-1013,"msg":"Filter failure: LOT_SIZE"})", for_good},
        {R"({"code":-1013,"msg":"Stop loss orders are not supported for this symbol."})", for_good},
        {R"({"code":-1102,"msg":"Mandatory parameter 'price' was not sent, was empty/null, or malformed."})",
         for_good},
    };
    struct Look {
        const char* name;
        double after_s;
        double price;
        Held lapsed_for;  // the refusal that has lapsed by then; nothing: none has
    };
    // The default Protect puts the stop at 59642.46 and the take-profit at 61025.30. 59600 is past
    // the stop and 61100 past the take-profit, so a price refusal holds there. 60200 lies between
    // them and differs from ENTRY, so the refusal lapses. A price of 0.0 lapses nothing.
    const Look looks[] = {
        {"59 s later at the same price", 59, ENTRY, nothing},
        {"60 s later at the same price", 60, ENTRY, sixty_seconds},
        {"1 s later, the price unknown", 1, 0.0, nothing},
        {"1 s later, past the stop", 1, 59600.0, nothing},
        {"1 s later, past the take-profit", 1, 61100.0, nothing},
        {"1 s later, between both", 1, 60200.0, until_the_price_moves},
    };
    TradeRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        rig.reset();
        rig.exchange.reply("POST", OCO, 400, c.body);
        // The refusal's time. Each look adds seconds to it instead of moving the rig's clock.
        const double t0 = rig.clock.now();
        run(rig, Protect{});
        // A refused OCO leaves a record on the engine that holds the attempt it refused.
        ASSERT_TRUE(rig.engine->_guard_refused.has_value());
        const GuardRefusal& refused = *rig.engine->_guard_refused;
        for (const auto& l : looks) {
            SCOPED_TRACE(l.name);
            // Only the refusal whose kind matches the look's lapsed_for is expected to lapse; all
            // the others stay refused.
            const bool lapsed = c.held == l.lapsed_for;
            // The attempt passed in is the refused one itself, so only the time and the price
            // decide the outcome.
            EXPECT_EQ(bool(engine_detail::still_refused(refused, refused.attempt, t0 + l.after_s, l.price).oco),
                      !lapsed);
        }
    }
}

// A refusal for the price lapses for each way to protect on its own side of the market: a long's
// stop below the price and its take-profit above, a short's the other way round; the OCO needs
// both. Another quantity or price is another order, refused by nothing yet.
TEST(ProtectiveOrders, ARefusalForThePriceLapsesWhereItsOrderCanStand) {
    // Each of the OCO, the stop-loss and the take-profit is refused for the price, with 60000 as
    // that price.
    const auto refused_at_60000 = [](const ProtectiveAttempt& a) {
        const OrderRefusal r{RefusedFor::price, 100.0, 60000.0};
        return GuardRefusal{a, RefusedOrders{r, r, r}};
    };
    // The values after the side are quantity, stop and take-profit: a long's stop 59400 lies below
    // and its take-profit 61200 above.
    const ProtectiveAttempt long_orders{"BTCUSDC", "SELL", 0.01, 59400.0, 61200.0};
    const ProtectiveAttempt short_orders{"BTCUSDC", "BUY", 0.01, 60600.0, 58800.0};
    struct Case {
        const char* name;
        const ProtectiveAttempt& orders;
        double price;
        bool oco, sl, tp;  // still refused
    };
    // At 59400, a long's selling stop would trigger at once, so the stop and the OCO holding it
    // stay refused while the take-profit above can stand. 59900 is neither 60000 nor past either
    // price, so all three lapse.
    const Case cases[] = {
        {"a long between both", long_orders, 59900.0, false, false, false},
        {"a long at its stop", long_orders, 59400.0, true, true, false},
        {"a long past its take-profit", long_orders, 61300.0, true, false, true},
        {"a short between both", short_orders, 60100.0, false, false, false},
        {"a short at its stop", short_orders, 60600.0, true, true, false},
        {"a short past its take-profit", short_orders, 58700.0, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RefusedOrders r = engine_detail::still_refused(refused_at_60000(c.orders), c.orders, 200.0, c.price);
        EXPECT_EQ(bool(r.oco), c.oco);
        EXPECT_EQ(bool(r.sl), c.sl);
        EXPECT_EQ(bool(r.tp), c.tp);
    }
    // Only the quantity differs, and that alone makes it a new attempt, even at the refusal's own
    // price of 60000.
    ProtectiveAttempt more = long_orders;
    more.qty = 0.02;
    const RefusedOrders r = engine_detail::still_refused(refused_at_60000(long_orders), more, 200.0, 60000.0);
    EXPECT_FALSE(r.oco || r.sl || r.tp);
}

// ---- the notice ------------------------------------------------------------------------------

// What a cancel's or a query's answer says an order sold; anything that is no fill of it says nothing.
TEST(ProtectiveOrders, AReportedFillReadsOnlyAsAFill) {
    struct Case {
        const char* name;
        const char* answer;
        std::optional<double> fill;
    };
    // A list whose reports are 0.005 and 0 reads as 0.005. A negative or non-numeric executedQty,
    // an empty list, or an answer that is no object gives no fill.
    const Case cases[] = {
        {"a lone order", R"({"orderId":7,"executedQty":"0.00500000","status":"CANCELED"})", 0.005},
        {"an OCO list's reports", R"({"orderListId":3,"orderReports":[{"executedQty":"0.005"},{"executedQty":"0"}]})",
         0.005},
        {"no fill member", R"({"orderId":7,"status":"CANCELED"})", std::nullopt},
        {"a fill below zero", R"({"orderId":7,"executedQty":"-0.005"})", std::nullopt},
        {"a fill that is no number", R"({"orderId":7,"executedQty":"lots"})", std::nullopt},
        {"a list of no reports", R"({"orderListId":3,"orderReports":[]})", std::nullopt},
        {"no record at all", R"([1,2])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(engine_detail::reported_fill(Json::parse(c.answer)), c.fill);
    }
}

// A price band the market must move several-fold to reach keeps a refusal for the price standing.
TEST(ProtectiveOrders, PriceFiltersBoundWhereAnOrderCanStand) {
    // Against a market at 60000, PERCENT_PRICE_BY_SIDE's factors of 0.2 and 5 bound orders to the
    // range 12000 to 300000, and PRICE_FILTER caps prices at 1000000.
    const Json filters = Json::parse(R"({
        "PRICE_FILTER": {"filterType": "PRICE_FILTER", "minPrice": "0.01", "maxPrice": "1000000", "tickSize": "0.01"},
        "PERCENT_PRICE_BY_SIDE": {"filterType": "PERCENT_PRICE_BY_SIDE", "bidMultiplierUp": "5", "bidMultiplierDown": "0.2",
                                  "askMultiplierUp": "5", "askMultiplierDown": "0.2", "avgPriceMins": 5}})");
    // PERCENT_PRICE's factors of 0.8 and 1.2 bound orders to the range 48000 to 72000, so 47000
    // fails and 49000 fits.
    const Json tight = Json::parse(R"({"PERCENT_PRICE": {"filterType": "PERCENT_PRICE", "multiplierUp": "1.2",
                                                         "multiplierDown": "0.8", "avgPriceMins": 5}})");
    struct Case {
        const char* name;
        const Json& filters;
        const char* side;
        double order_price;
        bool fits;
    };
    // 9000 falls below 12000 and 300100 lies above 300000. 1000000.01 breaks PRICE_FILTER's
    // maximum. With no filters at all, even 9000 fits.
    const Case cases[] = {
        {"a long's stop 1 % down", filters, "SELL", 59400.0, true},
        {"a long's stop 85 % down, below a fifth of the market", filters, "SELL", 9000.0, false},
        {"a short's stop five times up and more", filters, "BUY", 300100.0, false},
        {"a short's stop 1 % up", filters, "BUY", 60600.0, true},
        {"above the fixed maximum", filters, "BUY", 1000000.01, false},
        {"outside the band of PERCENT_PRICE", tight, "SELL", 47000.0, false},
        {"inside it", tight, "SELL", 49000.0, true},
        {"no filters", Json::object(), "SELL", 9000.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(engine_detail::within_price_filters(c.filters, c.side, c.order_price, 60000.0), c.fits);
    }
}

class TradeNotice : public ::testing::Test {
protected:
    // The fake server speaks TLS from the first byte, with the test PKI's certificate, which the
    // rig trusts because trust_test_ca is set.
    static FakeSmtpServer::Options server_options() {
        FakeSmtpServer::Options o;
        o.mode = FakeSmtpServer::Mode::implicit_tls;
        o.cert = test_pki().server_cert;
        o.key = test_pki().server_key;
        return o;
    }

    // Mail through the fake server; the engine's CA file is the test CA.
    void mail_to(int port) {
        // Here sl_pct and tp_pct are percents. A buy gets SL=59400 and TP=61200, which are 1 %
        // below and 2 % above 60000, as the next test's expected line shows.
        rig.change_settings([&](Settings& s) {
            s.sl_pct = 1.0;
            s.tp_pct = 2.0;
            s.email_enabled = true;
            s.email_provider = "custom";
            s.smtp_host = "127.0.0.1";
            s.smtp_port = port;
            s.smtp_secure = true;
            // The login uses the fake server's own default credentials.
            s.smtp_user = server_options().user;
            s.smtp_pass = server_options().password;
            s.mail_to = "ops@velmora.test";
        });
    }

    TradeRig rig{/*trust_test_ca=*/true};
};

TEST_F(TradeNotice, SentAfterTheProtectionWithTheTradesSubjectAndBody) {
    FakeSmtpServer server(server_options());
    struct Case {
        const char* signal;
        double at;  // engine clock, seconds into 2024-01-01 12:00
        std::string subject;
        std::string body;
        Book opened;
    };
    // The first trade, at 0.25 s, prints microseconds in its UTC line. The second, at 61 s, prints
    // no fraction. Each trade's orderId follows the previous one.
    const Case cases[] = {
        {"sell", 0.25, "Velmora Drivix — SELL BTCUSDC",
         "Azione eseguita: SELL BTCUSDC\r\norderId: 1001\r\nUTC: 2024-01-01T12:00:00.250000+00:00\r\n",
         Book{.borrowed_base = 0.01, .free_quote = 31000.0}},
        {"buy", 61.0, "Velmora Drivix — BUY BTCUSDC",
         "Azione eseguita: BUY BTCUSDC\r\norderId: 1002\r\nUTC: 2024-01-01T12:01:01+00:00\r\n",
         Book{.free_base = 0.52, .borrowed_quote = 500.0}},
    };
    mail_to(server.port());
    int sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        // The clock is set before each trade, so each mail's UTC line follows it.
        rig.clock.set(utc_epoch(2024, 1, 1, 12, 0, c.at));
        rig.books({Book{.free_base = 0.5, .free_quote = 1000.0}, c.opened});
        rig.log.clear();
        rig.trade(c.signal);

        // sent counts the mails so far on this one server. wait_closed waits until that many
        // sessions have closed.
        ASSERT_TRUE(server.wait_closed(++sent));
        const auto messages = server.messages();
        ASSERT_EQ(messages.size(), static_cast<size_t>(sent));
        EXPECT_EQ(messages.back()["subject"], c.subject);
        EXPECT_EQ(messages.back()["body"], c.body);
        EXPECT_EQ(messages.back()["rcpt_tos"], Json::array({"ops@velmora.test"}));
        const Lines lines = rig.log.engine_lines();
        ASSERT_GE(lines.size(), 2u);
        // The OCO line comes just before the mail line, so the mail goes out only after the
        // protection.
        EXPECT_EQ(lines[lines.size() - 2].rfind("🛡️🎯 OCO SL/TP: ", 0), 0u) << lines[lines.size() - 2];
        EXPECT_EQ(lines.back(), "📧 Email inviata.");
    }
}

TEST_F(TradeNotice, OffMeansNoAttemptAndAFailedOneLeavesTheTradeDone) {
    for (const bool enabled : {false, true}) {
        SCOPED_TRACE(enabled ? "mail on, server unreachable" : "mail off");
        rig.reset();
        // Both passes point the mail at an unused port; only email_enabled differs between them.
        mail_to(unused_port());  // any attempt ends in a failure line
        rig.change_settings([&](Settings& s) { s.email_enabled = enabled; });
        rig.trade("buy");
        const Lines lines = rig.log.engine_lines();
        ASSERT_FALSE(lines.empty());
        if (enabled) {
            EXPECT_EQ(lines.back().rfind("❌ Email FAIL: ", 0), 0u) << lines.back();
            EXPECT_GT(lines.back().size(), std::string("❌ Email FAIL: ").size());
        } else {
            // With mail off, the OCO line is the last thing logged.
            EXPECT_EQ(lines.back(), "🛡️🎯 OCO SL/TP: SL=59400.00000000 TP=61200.00000000");
        }
        // Whether the mail failed or was never tried, the trade is recorded and exactly one OCO is
        // placed.
        EXPECT_EQ(rig.engine->get_ui_state().last_action, "OPEN BUY");
        EXPECT_DOUBLE_EQ(rig.engine->_last_entry.qty, 0.02487);
        EXPECT_EQ(rig.exchange.count("POST", OCO), 1u);
    }
}

}  // namespace
}  // namespace velmora::testing
