/*
 * Drives the engine's guard: the part of a pass that lists the open orders of an open position and
 * counts a stop-loss and a take-profit on its closing side. It then puts back what is missing as
 * one OCO order or a single order, cancelling a lone take-profit first. Each case calls start_case
 * on a shared GuardRig, which restarts the rig and scripts settings, account and exchange replies
 * afresh. The case then runs one pass at a fixed moment and reads back what the fake exchange
 * recorded, through placed, types_placed and cancelled. It also checks the engine's log lines and
 * the have_sl and have_tp flags of the display.
 */
#include "tests/engine/monitor_rig.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {
namespace {

using Lines = std::vector<std::string>;

// Lines the guard logs for each missing protection, before it places anything.
const std::string SL_LINE = "🛡️ SL mancante → riposiziono";
const std::string TP_LINE = "🎯 TP mancante → riposiziono";

// A long is told from a short by a positive borrowed_quote. LONG holds 0.0412 of the base, which
// caps its protective quantity in the placement cases.
const Account LONG{0.0, 2500.0, 0.0412, 3.5};
const Account SHORT{0.5, 0.0, 0.0, 31000.0};

// An exchangeInfo reply listing BTCUSDC with the given filters, from which the guard takes its
// tick and lot steps.
Json filters(const Json& list) { return Json{{"symbols", {Json{{"symbol", "BTCUSDC"}, {"filters", list}}}}}; }

// The lot step 0.00001 and the tick 0.01 are what the placement numbers below are rounded to.
const Json LOT = {
    {"filterType", "LOT_SIZE"}, {"minQty", "0.00001000"}, {"maxQty", "9000.00000000"}, {"stepSize", "0.00001000"}};
const Json TICK = {{"filterType", "PRICE_FILTER"},
                   {"minPrice", "0.01000000"},
                   {"maxPrice", "1000000.00000000"},
                   {"tickSize", "0.01000000"}};

// Every listed order shares orderId 29001, so cancelling it shows as "29001". Only side and type
// matter to the classification.
Json order(const char* side, const char* type) { return Json{{"orderId", 29001}, {"side", side}, {"type", type}}; }

// A monitor with both protection percentages set and the pair's filters on the exchange.
struct GuardRig : MonitorRig {
    explicit GuardRig(const Account& a = LONG) { start_case(a); }
    // Resets the shared rig for a new case. Restart comes first, then both percentages, the
    // account, and default replies for filters, single orders, OCO orders and cancels, which a
    // case may override afterwards.
    void start_case(const Account& a) {
        restart();
        change_settings([](Settings& s) {
            s.sl_pct = 0.8;
            s.tp_pct = 1.5;
        });
        set_account(a);
        exchange.reply("GET", EXCHANGE_INFO, 200, filters(Json::array({LOT, TICK})).dump());
        exchange.reply("POST", ORDER, 200, R"({"orderId":30001,"status":"NEW"})");
        exchange.reply("POST", OCO, 200,
                       R"({"orderListId":7,"contingencyType":"OCO","orders":[{"symbol":"BTCUSDC","orderId":30002},)"
                       R"({"symbol":"BTCUSDC","orderId":30003}]})");
        exchange.reply("DELETE", ORDER, 200, R"({"orderId":29001,"status":"CANCELED"})");
    }
    // Scripts the open-order listing the guard reads; any JSON is accepted, list or not.
    void orders_open(const Json& list) { exchange.reply("GET", OPEN_ORDERS, 200, list.dump()); }
    // The display's flags, which show what the guard last found standing or placed.
    std::pair<bool, bool> flags() {
        const UiState ui = engine->get_ui_state();
        return {ui.have_sl, ui.have_tp};
    }
};

// Each protective order in the order sent, as "type side quantity price stopPrice sideEffectType
// isIsolated"; an OCO order as "OCO side quantity price stopPrice sideEffectType isIsolated"
// (its stop-limit price is checked to equal its stop price).
std::vector<std::string> placed(const FakeExchange& ex) {
    std::vector<std::string> out;
    for (const auto& r : ex.requests()) {
        // Only single-order and OCO posts count as placements; cancels and listings are skipped.
        if (r.method != "POST" || (r.path != ORDER && r.path != OCO)) continue;
        EXPECT_TRUE(r.signature_ok);
        const bool oco = r.path == OCO;
        // Every protective order is good-till-cancelled, and an OCO order sets this on its
        // stop-limit leg.
        EXPECT_EQ(r.param(oco ? "stopLimitTimeInForce" : "timeInForce"), "GTC");
        if (oco) {
            EXPECT_EQ(r.param("stopLimitPrice"), r.param("stopPrice"));
        }
        // An absent isIsolated prints "-", which is how cross-margin orders appear below; any
        // other absent field prints "?".
        out.push_back((oco ? std::string("OCO") : r.param("type").value_or("?")) + " " +
                      r.param("side").value_or("?") + " " + r.param("quantity").value_or("?") + " " +
                      r.param("price").value_or("?") + " " + r.param("stopPrice").value_or("?") + " " +
                      r.param("sideEffectType").value_or("?") + " " + r.param("isIsolated").value_or("-"));
    }
    return out;
}

std::vector<std::string> types_placed(const FakeExchange& ex) {
    std::vector<std::string> out;
    // Keeps the first word: the order type, or "OCO".
    for (const auto& o : placed(ex)) out.push_back(o.substr(0, o.find(' ')));
    return out;
}

// The "orderId" of each single cancel, in the order sent.
std::vector<std::string> cancelled(const FakeExchange& ex) {
    std::vector<std::string> out;
    for (const auto& r : ex.requests("DELETE", ORDER)) out.push_back(r.param("orderId").value_or("?"));
    return out;
}

// Both missing go back as one OCO order; a missing stop-loss beside a standing take-profit
// replaces that take-profit with one OCO order (two orders on the same coins: a long's second
// is refused, a short's can both fill); a standing stop-loss is never joined by a take-profit.
TEST(GuardClassification, CountsOnlyProtectionOnTheClosingSide) {
    struct Case {
        const char* name;
        Account account;
        Json orders;
        bool have_sl, have_tp;
        std::vector<std::string> types;
        Lines lines;
        std::vector<std::string> cancels = {};
    };
    const Case cases[] = {
        {"long: stop-loss limit and an OCO's limit leg",
         LONG,
         Json::array({order("SELL", "STOP_LOSS_LIMIT"), order("SELL", "LIMIT_MAKER")}),
         true,
         true,
         {},
         {}},
        {"long: plain stop-loss and limit",
         LONG,
         Json::array({order("SELL", "STOP_LOSS"), order("SELL", "LIMIT")}),
         true,
         true,
         {},
         {}},
        {"long: a stop-loss alone stays alone",
         LONG,
         Json::array({order("SELL", "STOP_LOSS_LIMIT")}),
         true,
         false,
         {},
         {}},
        {"long: take-profit types, lower case too, are replaced with one OCO order",
         LONG,
         Json::array({order("sell", "take_profit_limit"), Json{{"orderId", "29002"}, {"side", "SELL"}, {"type", "TAKE_PROFIT"}}}),
         false,
         true,
         {"OCO"},
         {SL_LINE},
         {"29001", "29002"}},
        {"long: buying orders do not protect it",
         LONG,
         Json::array({order("BUY", "STOP_LOSS_LIMIT"), order("BUY", "LIMIT_MAKER")}),
         false,
         false,
         {"OCO"},
         {SL_LINE, TP_LINE}},
        {"long: a market order counts for nothing",
         LONG,
         Json::array({order("SELL", "MARKET")}),
         false,
         false,
         {"OCO"},
         {SL_LINE, TP_LINE}},
        {"short: buying stop-loss limit and take-profit limit",
         SHORT,
         Json::array({order("BUY", "STOP_LOSS_LIMIT"), order("BUY", "TAKE_PROFIT_LIMIT")}),
         true,
         true,
         {},
         {}},
        {"short: selling orders do not protect it; its own take-profit is replaced",
         SHORT,
         Json::array({order("SELL", "STOP_LOSS_LIMIT"), order("BUY", "LIMIT")}),
         false,
         true,
         {"OCO"},
         {SL_LINE},
         {"29001"}},
        {"elements that are no record, or lack side or type",
         LONG,
         Json::array({42, "STOP_LOSS_LIMIT", Json{{"type", "STOP_LOSS_LIMIT"}}, Json{{"side", "SELL"}},
                      Json{{"side", nullptr}, {"type", "LIMIT"}}}),
         false,
         false,
         {"OCO"},
         {SL_LINE, TP_LINE}},
        {"a reply that is no list",
         LONG,
         Json{{"side", "SELL"}, {"type", "STOP_LOSS_LIMIT"}},
         false,
         false,
         {"OCO"},
         {SL_LINE, TP_LINE}},
    };
    GuardRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.start_case(c.account);
        rig.orders_open(c.orders);
        rig.run_at(T0);
        // The window shows what stands after the run: what was listed and what was placed.
        const auto placed_one = [&](const char* type) {
            // An OCO order counts as both a stop-loss and a take-profit, so either flag is
            // expected set once one was placed. A single order counts only for its own type.
            return std::count(c.types.begin(), c.types.end(), type) + std::count(c.types.begin(), c.types.end(), "OCO") > 0;
        };
        EXPECT_EQ(rig.flags(), std::make_pair(c.have_sl || placed_one("STOP_LOSS_LIMIT"),
                                              c.have_tp || placed_one("TAKE_PROFIT_LIMIT")));
        EXPECT_EQ(types_placed(rig.exchange), c.types);
        EXPECT_EQ(cancelled(rig.exchange), c.cancels);
        Lines lines = c.lines;
        if (!c.types.empty()) {
            const bool is_long = c.account.borrowed_quote > 0;
            // Any placement here is an OCO order at the run's price of 60000. A long's stop sits
            // 0.8 % below, at 59520, and its target 1.5 % above, at 60900; a short's are mirrored
            // at 60480 and 59100.
            lines.push_back(is_long ? "🛡️🎯 OCO SL/TP: SL=59520.00000000 TP=60900.00000000"
                                    : "🛡️🎯 OCO SL/TP: SL=60480.00000000 TP=59100.00000000");
        }
        EXPECT_EQ(rig.log.engine_lines(), lines);
        // The listing is made for the pair in its margin mode, signed.
        const auto listing = rig.exchange.requests("GET", OPEN_ORDERS);
        // Exactly one listing per run, made before any placing.
        ASSERT_EQ(listing.size(), 1u);
        EXPECT_EQ(listing[0].param("symbol"), "BTCUSDC");
        EXPECT_EQ(listing[0].param("isIsolated"), "TRUE");
        EXPECT_TRUE(listing[0].signature_ok);
    }
}

TEST(GuardPlacement, PricesFromTheEntryRoundedAwayFromTheMarketsWrongSide) {
    struct Case {
        const char* name;
        Account account;
        LastEntry entry;
        Json filter_list;
        bool isolated = true;
        bool auto_repay = true;
        double sl = 0.8, tp = 1.5;
        std::vector<std::string> orders;
    };
    // A long's 0.0123456 truncates to the step as 0.01234, and 0.05 is capped at the 0.0412 held.
    // A short's 0.5 is grossed up for the fee to about 0.5005 and rounded up to 0.50051. With no
    // filters, 0.0123456789 prints to eight places as 0.01234568. A percentage of 0 leaves a
    // single order whose price equals its stop price.
    const Case cases[] = {
        {.name = "long: one selling OCO order, both prices rounded down to the tick",
         .account = LONG,
         .entry = {"BTCUSDC", "buy", 27123.45, 0.0123456, {}},
         .filter_list = Json::array({LOT, TICK}),
         .orders = {"OCO SELL 0.01234000 27530.30000000 26906.46000000 AUTO_REPAY TRUE"}},
        {.name = "short: one buying OCO order, prices and quantity rounded up; the debt repaid after the fee",
         .account = SHORT,
         .entry = {"BTCUSDC", "sell", 27123.45, 0.5, {}},
         .filter_list = Json::array({LOT, TICK}),
         .orders = {"OCO BUY 0.50051000 26716.60000000 27340.44000000 AUTO_REPAY TRUE"}},
        {.name = "long: never more than the account holds",
         .account = LONG,
         .entry = {"BTCUSDC", "buy", 27123.45, 0.05, {}},
         .filter_list = Json::array({LOT, TICK}),
         .orders = {"OCO SELL 0.04120000 27530.30000000 26906.46000000 AUTO_REPAY TRUE"}},
        {.name = "cross account, automatic repay off",
         .account = LONG,
         .entry = {"BTCUSDC", "buy", 27123.45, 0.0123456, {}, false},
         .filter_list = Json::array({LOT, TICK}),
         .isolated = false,
         .auto_repay = false,
         .orders = {"OCO SELL 0.01234000 27530.30000000 26906.46000000 NO_SIDE_EFFECT -"}},
        {.name = "an entry of the isolated account says nothing of the cross account's long",
         .account = LONG,
         .entry = {"BTCUSDC", "buy", 27123.45, 0.0123456, {}},
         .filter_list = Json::array({LOT, TICK}),
         .isolated = false,
         .auto_repay = false,
         .orders = {"OCO SELL 0.04120000 27530.30000000 26906.46000000 NO_SIDE_EFFECT -"}},
        {.name = "no price filter: unrounded; no lot filter: the market lot step",
         .account = LONG,
         .entry = {"BTCUSDC", "buy", 27123.45, 0.0123456, {}},
         .filter_list = Json::array({Json{{"filterType", "MARKET_LOT_SIZE"}, {"stepSize", "0.00100000"}}}),
         .orders = {"OCO SELL 0.01200000 27530.30175000 26906.46240000 AUTO_REPAY TRUE"}},
        {.name = "no filters at all: quantity as it is",
         .account = LONG,
         .entry = {"BTCUSDC", "buy", 100.0, 0.0123456789, {}},
         .filter_list = Json::array(),
         .orders = {"OCO SELL 0.01234568 101.50000000 99.20000000 AUTO_REPAY TRUE"}},
        {.name = "only the stop-loss percentage set",
         .account = LONG,
         .entry = {"BTCUSDC", "buy", 27123.45, 0.0123456, {}},
         .filter_list = Json::array({LOT, TICK}),
         .tp = 0.0,
         .orders = {"STOP_LOSS_LIMIT SELL 0.01234000 26906.46000000 26906.46000000 AUTO_REPAY TRUE"}},
        {.name = "only the take-profit percentage set",
         .account = SHORT,
         .entry = {"BTCUSDC", "sell", 27123.45, 0.0123456, {}},
         .filter_list = Json::array({LOT, TICK}),
         .sl = 0.0,
         .orders = {"TAKE_PROFIT_LIMIT BUY 0.50051000 26716.60000000 26716.60000000 AUTO_REPAY TRUE"}},
    };
    GuardRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.start_case(c.account);
        // Margin mode, repay and percentages change per case, after start_case has set the
        // defaults.
        rig.change_settings([&](Settings& s) {
            s.margin_mode = c.isolated ? "isolated" : "cross";
            s.auto_repay = c.auto_repay;
            s.sl_pct = c.sl;
            s.tp_pct = c.tp;
        });
        // Replaces the default filter reply with this case's list.
        rig.exchange.reply("GET", EXCHANGE_INFO, 200, filters(c.filter_list).dump());
        rig.engine->_last_entry = c.entry;
        rig.set_price(real_text(c.entry.entry));  // the market where the position was opened
        rig.run_at(T0);
        EXPECT_EQ(placed(rig.exchange), c.orders);
        const auto info = rig.exchange.requests("GET", EXCHANGE_INFO);
        // The filters are read once per run, for the pair alone.
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info[0].param("symbol"), "BTCUSDC");
    }
}

// A long's stop at entry x (1 - fraction) is 0 or below from a fraction of 1 on: no stop-loss
// can be placed, so none is asked for. Putting it back would cancel the take-profit at every
// run and place it again alone. A short's stop sits above the entry at any fraction.
TEST(GuardPlacement, AStopLossThatPricesNoStopIsNotAskedFor) {
    // Under the usual rule, a standing take-profit beside a missing stop-loss is cancelled and
    // replaced by an OCO order.
    const Json standing_tp = Json::array({order("SELL", "TAKE_PROFIT_LIMIT")});
    struct Case {
        const char* name;
        Account account;
        double sl;
        Json orders;
        std::vector<std::string> types;  // placed at the first run, none after
        Lines lines;
        std::vector<std::string> cancels = {};
    };
    // At 99.99999 %, the stop for 60000 is 0.006, which the 0.01 tick rounds down to 0. A short at
    // 100 % sits at 60000 x 2 = 120000.
    const Case cases[] = {
        {"long, 100 %, beside its take-profit", LONG, 100.0, standing_tp, {}, {}},
        {"long, 1e5 %, beside its take-profit", LONG, 1e5, standing_tp, {}, {}},
        {"long, 99.99999 %, whose stop the tick rounds to 0, beside its take-profit", LONG, 99.99999, standing_tp, {}, {}},
        {"long, 100 %, nothing standing: the take-profit alone",
         LONG,
         100.0,
         Json::array(),
         {"TAKE_PROFIT_LIMIT"},
         {TP_LINE, "🎯 TP: 60900.00000000"}},
        {"short, 100 %: its stop at twice the price",
         SHORT,
         100.0,
         Json::array({order("BUY", "TAKE_PROFIT_LIMIT")}),
         {"OCO"},
         {SL_LINE, "🛡️🎯 OCO SL/TP: SL=120000.00000000 TP=59100.00000000"},
         {"29001"}},
    };
    GuardRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.start_case(c.account);
        rig.change_settings([&](Settings& s) { s.sl_pct = c.sl; });
        rig.orders_open(c.orders);
        rig.run_at(T0);
        EXPECT_EQ(types_placed(rig.exchange), c.types);
        EXPECT_EQ(cancelled(rig.exchange), c.cancels);
        EXPECT_EQ(rig.log.engine_lines(), c.lines);
        // Cases that placed something end here. The rest run three more passes 12 s apart, so the
        // cooldown lets each one run.
        if (!c.types.empty()) continue;
        for (const double t : {T0 + 12, T0 + 24, T0 + 36}) rig.run_at(t);
        // One listing per pass, four in all, and none of them places, cancels or logs.
        EXPECT_EQ(rig.exchange.count("GET", OPEN_ORDERS), 4u);
        EXPECT_TRUE(placed(rig.exchange).empty());
        EXPECT_TRUE(cancelled(rig.exchange).empty());
        EXPECT_TRUE(rig.log.engine_lines().empty());
    }
}

// When the entry is another pair's, belongs to the opposite side or lacks a price, the run's price
// is used instead. When it lacks a quantity, or names less than a short owes, the quantity comes
// from the account: what a long holds, or a short's base debt grossed up for the fee.
TEST(GuardPlacement, WithoutAFittingEntryTheAccountAndPriceStandIn) {
    const Json lot_milli = {{"filterType", "LOT_SIZE"}, {"stepSize", "0.00100000"}};
    struct Case {
        const char* name;
        Account account;
        LastEntry entry;
        std::vector<std::string> orders;
        const char* price = "60000";
    };
    // With a 0.001 lot step, the short's 0.5 debt over the fee, about 0.5005, rounds up to 0.501.
    // At the run's 60000, a short's target is 59100 and its stop 60480.
    const std::string short_at_entry = "OCO BUY 0.50100000 26716.60000000 27340.44000000 AUTO_REPAY TRUE";
    const std::string short_at_price = "OCO BUY 0.50100000 59100.00000000 60480.00000000 AUTO_REPAY TRUE";
    const Case cases[] = {
        {"short without a quantity: the base debt over the fee, rounded up", SHORT, {"BTCUSDC", "sell", 27123.45, 0.0, {}},
         {short_at_entry}, "27123.45"},
        {"long without a quantity: what is held",
         Account{0.0, 2500.0, 2.0, 0.0},
         {"BTCUSDC", "buy", 27123.45, 0.0, {}},
         {"OCO SELL 2.00000000 27530.30000000 26906.46000000 AUTO_REPAY TRUE"},
         "27123.45"},
        {"no entry price: the run's price; a quantity short of the debt: the debt", SHORT,
         {"BTCUSDC", "sell", 0.0, 0.25, {}}, {short_at_price}},
        {"nothing recorded since start", SHORT, LastEntry{}, {short_at_price}},
        // Another pair's entry would put the orders at that pair's prices.
        {"the entry of another pair", SHORT, {"ETHUSDC", "sell", 3000.0, 1.5, {}}, {short_at_price}},
        // A long's entry would trigger a short's take-profit at once.
        {"the entry of the opposite side", SHORT, {"BTCUSDC", "buy", 27123.45, 0.25, {}}, {short_at_price}},
    };
    GuardRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.start_case(c.account);
        rig.exchange.reply("GET", EXCHANGE_INFO, 200, filters(Json::array({lot_milli, TICK})).dump());
        rig.engine->_last_entry = c.entry;
        rig.set_price(c.price);
        rig.run_at(T0);
        EXPECT_EQ(placed(rig.exchange), c.orders);
    }
}

TEST(GuardPlacement, NoEntryPriceAndNoMarketPricePlacesNothingButShowsTheFlags) {
    GuardRig rig;
    // With the ticker failing and no entry recorded, there is no price to base orders on.
    rig.exchange.reply("GET", TICKER, 500, "{}");
    rig.orders_open(Json::array({order("SELL", "STOP_LOSS_LIMIT")}));
    rig.run_at(T0);
    // The flags still follow the listing, though the filters are never read and nothing is placed.
    EXPECT_EQ(rig.flags(), std::make_pair(true, false));
    EXPECT_EQ(rig.exchange.count("GET", EXCHANGE_INFO), 0u);
    EXPECT_EQ(rig.exchange.count("POST", ORDER), 0u);
    EXPECT_TRUE(rig.log.engine_lines().empty());
}

// The guard runs only while a position is open. The first open position runs it at once, and each
// run sets the next allowed moment 12 s later, which is reached inclusively.
TEST(GuardCadence, RunsAtMostEveryTwelveSecondsOnceAPositionIsOpen) {
    GuardRig rig(Account{0.0, 0.0, 0.0, 1000.0});
    struct Step {
        double t;
        Account account;
        size_t listings;
    };
    const Step steps[] = {
        {T0, Account{0.0, 0.0, 0.0, 1000.0}, 0},  // flat: no guard, and the cooldown does not start
        {T0 + 3, LONG, 1},                       // the first open position: at once
        {T0 + 6, LONG, 1},
        {T0 + 9, LONG, 1},
        {T0 + 12, LONG, 1},
        {T0 + 15, LONG, 2},  // at the stored moment exactly
        {T0 + 18, LONG, 2},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.t - T0);
        rig.set_account(s.account);
        rig.run_at(s.t);
        EXPECT_EQ(rig.exchange.count("GET", OPEN_ORDERS), s.listings);
    }
    // The run at T0 + 15 moved the next moment to T0 + 27.
    EXPECT_EQ(rig.engine->_guard_next, T0 + 27);
}

TEST(GuardFailures, ARefusedOcoLeavesTheStopLossAloneAndSaysSo) {
    const std::string refused = R"({"code":-2010,"msg":"Stop price would trigger immediately."})";
    GuardRig rig;
    rig.engine->_last_entry = {"BTCUSDC", "buy", 27123.45, 0.0123456, {}};
    rig.set_price("27123.45");
    // A 400 on the OCO makes the guard log the refusal and fall back to a lone stop-loss.
    rig.exchange.reply("POST", OCO, 400, refused);
    rig.run_at(T0);
    EXPECT_EQ(types_placed(rig.exchange), (std::vector<std::string>{"OCO", "STOP_LOSS_LIMIT"}));
    EXPECT_EQ(rig.log.engine_lines(), (Lines{SL_LINE, TP_LINE, std::string("⚠️ SL/TP non piazzati: HTTP 400 ") + OCO + " -> " + refused,
                                             "🛡️ SL: 26906.46000000"}));
    // The run goes on: the reading is published and kept.
    EXPECT_EQ(rig.engine->get_ui_state().position, "long");
    EXPECT_EQ(rig.engine->_pos_last.pos, "long");

    // The stop-loss stands now; the take-profit stays missing beside it.
    rig.orders_open(Json::array({order("SELL", "STOP_LOSS_LIMIT")}));
    rig.exchange.clear_requests();
    // Twelve seconds on, the cooldown lets the next run list again.
    rig.run_at(T0 + 12);
    EXPECT_EQ(rig.flags(), std::make_pair(true, false));
    EXPECT_TRUE(placed(rig.exchange).empty());
}

// The take-profit must be cancelled before an OCO order can replace it. The failed cancel stops
// the placement and leaves the take-profit as it was.
TEST(GuardFailures, ATakeProfitThatCannotBeCancelledStaysAndNothingIsPlaced) {
    GuardRig rig;
    rig.orders_open(Json::array({order("SELL", "TAKE_PROFIT_LIMIT")}));
    rig.exchange.reply("DELETE", ORDER, 400, R"({"code":-2011,"msg":"Unknown order sent."})");
    rig.run_at(T0);
    EXPECT_EQ(cancelled(rig.exchange), std::vector<std::string>{"29001"});
    EXPECT_TRUE(placed(rig.exchange).empty());
    EXPECT_EQ(rig.log.engine_lines(),
              Lines{R"(⚠️ SL/TP non piazzati: HTTP 400 /sapi/v1/margin/order -> {"code":-2011,"msg":"Unknown order sent."})"});
}

// Nothing is known of what stands: placing blind could put a second set beside the first,
// and for a short both sets can fill.
TEST(GuardFailures, AFailedListingPlacesNothingAndKeepsTheFlags) {
    GuardRig rig;
    rig.engine->_last_entry = {"BTCUSDC", "buy", 27123.45, 0.0123456, {}};
    rig.set_price("27123.45");
    rig.orders_open(Json::array({order("SELL", "STOP_LOSS_LIMIT"), order("SELL", "LIMIT_MAKER")}));
    rig.run_at(T0);
    ASSERT_EQ(rig.flags(), std::make_pair(true, true));

    // A 503 on the listing.
    rig.exchange.reply_once("GET", OPEN_ORDERS, 503, R"({"code":-1001,"msg":"Internal error."})");
    rig.run_at(T0 + 12);
    EXPECT_EQ(rig.flags(), std::make_pair(true, true));
    EXPECT_TRUE(placed(rig.exchange).empty());
    EXPECT_EQ(rig.exchange.count("GET", EXCHANGE_INFO), 0u);
    EXPECT_TRUE(rig.log.engine_lines().empty());
    // A failed run still sets the cooldown, so the next run comes 12 s later.
    EXPECT_EQ(rig.engine->_guard_next, T0 + 24);

    // The next guard run lists again and puts back what is missing.
    rig.orders_open(Json::array());
    rig.run_at(T0 + 24);
    EXPECT_EQ(types_placed(rig.exchange), std::vector<std::string>{"OCO"});
}

TEST(GuardFailures, AFailedFilterReadPlacesNothingAndSaysNothing) {
    GuardRig rig;
    rig.exchange.reply("GET", EXCHANGE_INFO, 400, R"({"code":-1121,"msg":"Invalid symbol."})");
    rig.run_at(T0);
    EXPECT_EQ(rig.exchange.count("GET", EXCHANGE_INFO), 1u);
    EXPECT_EQ(rig.exchange.count("POST", ORDER), 0u);
    EXPECT_TRUE(rig.log.engine_lines().empty());
    EXPECT_EQ(rig.engine->get_ui_state().position, "long");
    // A failed filter read still publishes the position and sets the 12 s cooldown from T0.
    EXPECT_EQ(rig.engine->_guard_next, T0 + 12);
}

// A close too small for the exchange would only take the protection away: nothing is cancelled.
TEST(GuardFailures, ACloseTooSmallToSendCancelsNothing) {
    // Holds 0.000005 of the base, half the 0.00001 lot step.
    GuardRig rig(Account{0.0, 500.0, 0.000005, 0.0});
    Json stop = order("SELL", "STOP_LOSS_LIMIT");
    stop["stopPrice"] = "61000.00000000";  // the price of 60000 is past it
    rig.orders_open(Json::array({stop, order("SELL", "LIMIT_MAKER")}));
    // The long's stop at 61000 lies above the 60000 market, so a close is tried. Its quantity
    // truncates to 0, and the close is refused before any cancel-all or order is sent.
    rig.run_at(T0);
    EXPECT_EQ(rig.exchange.count("DELETE", OPEN_ORDERS), 0u);
    EXPECT_EQ(rig.exchange.count("POST", ORDER), 0u);
    EXPECT_EQ(rig.log.engine_lines(), Lines{"❌ Close FAIL: quantity 0.00000000 too small for a market order"});
}

TEST(GuardFlags, KeepTheirValuesWhileTheGuardDoesNotRun) {
    GuardRig rig;
    rig.orders_open(Json::array({order("SELL", "STOP_LOSS_LIMIT"), order("SELL", "LIMIT_MAKER")}));
    rig.run_at(T0);
    ASSERT_EQ(rig.flags(), std::make_pair(true, true));

    // Both orders gone, but the cooldown holds; then the position closes; then protection is off.
    rig.orders_open(Json::array());
    // Three seconds into the cooldown the guard does not run, so the flags keep their values
    // though the listing is now empty.
    rig.run_at(T0 + 3);
    EXPECT_EQ(rig.flags(), std::make_pair(true, true));
    rig.set_account(Account{0.0, 0.0, 0.0, 1000.0});
    // Flat at T0 + 15: no guard run, so the flags are unchanged.
    rig.run_at(T0 + 15);
    EXPECT_EQ(rig.flags(), std::make_pair(true, true));
    rig.set_account(LONG);
    rig.change_settings([](Settings& s) {
        s.sl_pct = 0.0;
        s.tp_pct = 0.0;
    });
    // With both percentages at 0 nothing is guarded, yet the flags still show what the last run
    // found.
    rig.run_at(T0 + 18);
    EXPECT_EQ(rig.flags(), std::make_pair(true, true));
    // The guard's one listing: the close looks for a take-profit filled in part only among the
    // orders the engine placed, and it placed none.
    EXPECT_EQ(rig.exchange.count("GET", OPEN_ORDERS), 1u);
    EXPECT_EQ(rig.exchange.count("POST", ORDER), 0u);
}

}  // namespace
}  // namespace velmora::testing
