/*
 * Tests the engine's margin trade: one call to trade() with "buy" or "sell" reads borrow limits,
 * ticker and account, clears standing orders, closes an opposite position, then opens with
 * everything available and places protection. Each test builds a TradeRig, feeds it account states
 * (books) and canned exchange replies, and runs a table of cases, calling reset() before each one
 * so no case inherits another's replies or settings. Checks compare the exact ordered list of
 * "METHOD path" calls, the parameters of each order sent, the engine's log lines, the rig's clock,
 * and what the engine records in its UI state and _last_entry.
 */
#include "tests/engine/trade_rig.h"
#include "tests/fakes/smtp/fake_smtp_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

// Each key is built as "METHOD path" so it can be compared directly with the entries of
// rig.calls().
const std::string GET_BORROW = std::string("GET ") + MAX_BORROW;
const std::string GET_TICKER = std::string("GET ") + TICKER;
const std::string GET_ISO = std::string("GET ") + ISO_ACCOUNT;
const std::string GET_CROSS = std::string("GET ") + CROSS_ACCOUNT;
const std::string CANCEL = std::string("DELETE ") + OPEN_ORDERS;
const std::string LIST = std::string("GET ") + OPEN_ORDERS;
const std::string GET_INFO = std::string("GET ") + EXCHANGE_INFO;
const std::string POST_ORDER = std::string("POST ") + ORDER;
const std::string POST_OCO = std::string("POST ") + OCO;

// The portfolio line expected for a flat account holding 1000 USDC at the 60000 ticker price. The
// equity is simply 1000 because nothing is owed and no base is held.
const std::string FLAT_1000_USDC =
    "Portfolio BTCUSDC — pos=FLAT price=60000.00000000 | free: BTC 0.000000 USDC 1000.00 | debt: BTC 0.000000 USDC "
    "0.00 | est_eq: 1000.00 USDC";
// Limits line expected when both borrow reads succeed: 0.01 BTC and 500 USDC can be borrowed.
// These values feed the sizing in the cases below.
const std::string LIMITS_LINE = "📦 maxBorrowable on-demand (safety -0.00%) — BTC:0.010000  USDC:500.00";

// A missing quantity yields "(none)", which matches no expected quantity string, so an order
// without one fails the comparison instead of throwing.
std::string quantity_of(const RecordedRequest& r) { return r.param("quantity").value_or("(none)"); }

// A missing timestamp reads as 0. Only differences between two stamps are checked, so both sides
// must carry one.
std::int64_t stamp_of(const RecordedRequest& r) { return std::stoll(r.param("timestamp").value_or("0")); }

// ---- the main paths ---------------------------------------------------------------------------

TEST(TradeFromFlat, OpensWithEverythingAvailableThenProtectsThePosition) {
    // One row per opening: the settings change, the account states served in turn (before the
    // trade, then after each order), the exact call sequence, and the parameters of the opening
    // and protecting orders.
    struct Case {
        const char* name;
        std::function<void(Settings&)> settings;
        const char* signal;
        std::vector<Book> books;
        std::vector<std::string> calls;
        Params open;
        Params protect;
        Lines lines;
        const char* last_action;
        // Expected _last_entry.qty, taken from the executed quantity of the fill rather than from
        // the quantity requested.
        double entry_qty;
    };
    const Case cases[] = {
        {"buy on the isolated account, both distances set: one OCO order",
         [](Settings& s) {
             // With both distances set, protection goes out as one OCO. The prices follow from the
             // 60000 ticker: TP 60000 x 1.02 = 61200 and SL 60000 x 0.99 = 59400.
             s.sl_pct = 1.0;
             s.tp_pct = 2.0;
         },
         "buy",
         {Book{.free_quote = 1000.0}, Book{.free_base = 0.02487, .borrowed_quote = 500.0}},
         {GET_BORROW, GET_BORROW, GET_TICKER, GET_ISO, GET_ISO, LIST, GET_INFO, GET_ISO, GET_ISO, POST_ORDER, GET_ISO,
          POST_OCO},
         // (1000 free + 500 borrowable) x 0.995 / 60000 = 0.024875, floored to the 0.00001 lot.
         {{"symbol", "BTCUSDC"},
          {"side", "BUY"},
          {"type", "MARKET"},
          {"quantity", "0.02487000"},
          {"sideEffectType", "AUTO_BORROW_REPAY"},
          {"isIsolated", "TRUE"}},
         {{"symbol", "BTCUSDC"},
          {"side", "SELL"},
          {"quantity", "0.02487000"},
          {"price", "61200.00000000"},
          {"stopPrice", "59400.00000000"},
          {"stopLimitPrice", "59400.00000000"},
          {"stopLimitTimeInForce", "GTC"},
          {"sideEffectType", "AUTO_REPAY"},
          {"isIsolated", "TRUE"}},
         {LIMITS_LINE, "📊 Before " + FLAT_1000_USDC, "📊 AfterClose " + FLAT_1000_USDC,
          "🟢 OPEN BUY — qty=0.024870 BTC (ALL)", "✅ OPEN OK — side=BUY orderId=1001",
          "📊 AfterOpen Portfolio BTCUSDC — pos=LONG price=60000.00000000 | free: BTC 0.024870 USDC 0.00 | debt: BTC "
          "0.000000 USDC 500.00 | est_eq: 992.20 USDC",
          "🛡️🎯 OCO SL/TP: SL=59400.00000000 TP=61200.00000000"},
         "OPEN BUY",
         0.02487},
        {"sell on the cross account, repay off, stop-loss only: one stop-loss-limit order",
         [](Settings& s) {
             // Cross mode drops isIsolated and the /isolated account path, and auto_repay off
             // turns the protection's side effect into NO_SIDE_EFFECT. With no tp_pct, protection
             // is a single STOP_LOSS_LIMIT at 60000 x 1.01 = 60600 instead of an OCO.
             s.margin_mode = "cross";
             s.auto_repay = false;
             s.sl_pct = 1.0;
         },
         "sell",
         {Book{.free_base = 0.99}, Book{.borrowed_base = 0.995, .free_quote = 59700.0}},
         {GET_BORROW, GET_BORROW, GET_TICKER, GET_CROSS, GET_CROSS, LIST, GET_INFO, GET_CROSS, GET_CROSS, POST_ORDER,
          GET_CROSS, POST_ORDER},
         // (0.99 free + 0.01 borrowable) x 0.995.
         {{"symbol", "BTCUSDC"},
          {"side", "SELL"},
          {"type", "MARKET"},
          {"quantity", "0.99500000"},
          {"sideEffectType", "MARGIN_BUY"}},
         // The base debt after the sell, over the fee, rounded up to the lot.
         {{"symbol", "BTCUSDC"},
          {"side", "BUY"},
          {"type", "STOP_LOSS_LIMIT"},
          {"timeInForce", "GTC"},
          {"quantity", "0.99600000"},
          {"price", "60600.00000000"},
          {"stopPrice", "60600.00000000"},
          {"sideEffectType", "NO_SIDE_EFFECT"}},
         {LIMITS_LINE,
          "📊 Before Portfolio BTCUSDC — pos=FLAT price=60000.00000000 | free: BTC 0.990000 USDC 0.00 | debt: BTC "
          "0.000000 USDC 0.00 | est_eq: 59400.00 USDC",
          "📊 AfterClose Portfolio BTCUSDC — pos=FLAT price=60000.00000000 | free: BTC 0.990000 USDC 0.00 | debt: BTC "
          "0.000000 USDC 0.00 | est_eq: 59400.00 USDC",
          "🔴 OPEN SELL — qty=0.995000 BTC (ALL)", "✅ OPEN OK — side=SELL orderId=1001",
          "📊 AfterOpen Portfolio BTCUSDC — pos=SHORT price=60000.00000000 | free: BTC 0.000000 USDC 59700.00 | debt: "
          "BTC 0.995000 USDC 0.00 | est_eq: 0.00 USDC",
          "🛡️ SL: 60600.00000000"},
         "OPEN SELL",
         0.995},
    };
    // One rig serves every case; reset() at the top of the loop clears replies, settings, logs and
    // recorded requests between cases.
    TradeRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.reset();
        rig.change_settings(c.settings);
        rig.books(c.books);
        const double start = rig.clock.now();
        rig.trade(c.signal);

        // Two borrow reads (the limits line names two assets), then the ticker and account reads,
        // then the listing of open orders. Filters are read once a flat account is confirmed,
        // before sizing.
        EXPECT_EQ(rig.calls(), c.calls);
        EXPECT_TRUE(rig.all_signed());
        const auto orders = rig.orders();
        // Asserted so that orders[0] is never indexed on an empty list.
        ASSERT_GE(orders.size(), 1u);
        EXPECT_EQ(own_params(orders[0]), c.open);
        const auto ocos = rig.exchange.requests("POST", OCO);
        // Exactly one protective order must exist, whether it was sent as a second plain order
        // (stop-loss only) or as an OCO. The next line picks whichever one is present.
        ASSERT_EQ(orders.size() + ocos.size(), 2u);
        EXPECT_EQ(own_params(orders.size() > 1 ? orders[1] : ocos[0]), c.protect);
        EXPECT_EQ(rig.log.engine_lines(), c.lines);
        EXPECT_EQ(rig.clock.now(), start);  // nothing was closed, so nothing waited

        // last_action is "OPEN BUY" or "OPEN SELL" only after the opening order succeeded; the
        // stopping tests expect "-" instead.
        const UiState ui = rig.engine->get_ui_state();
        EXPECT_EQ(ui.last_action, c.last_action);
        EXPECT_EQ(ui.symbol, "BTCUSDC");
        EXPECT_EQ(rig.engine->_last_entry.symbol, "BTCUSDC");
        EXPECT_EQ(rig.engine->_last_entry.side, c.signal);
        EXPECT_NEAR(rig.engine->_last_entry.entry, 60010.0, 1e-6);  // the fill, not the ticker
        EXPECT_DOUBLE_EQ(rig.engine->_last_entry.qty, c.entry_qty);
    }
}

TEST(TradeReversal, ClosesTheOppositePositionWaitsThenOpens) {
    // Each row starts with an opposite position, followed by the flat state after the close and
    // the state after the open; it gives the close order's parameters and the quantity expected on
    // the opening order.
    struct Case {
        const char* name;
        const char* signal;
        std::vector<Book> books;
        Params close;
        Lines close_lines;
        // Compared as the formatted string, because both 0.02487000 and 0.29850000 depend on
        // flooring to the lot.
        std::string open_qty;
    };
    const Case cases[] = {
        {"a buy buys back 1.001 x the base debt over the fee, rounded up to the lot",
         "buy",
         {Book{.borrowed_base = 0.5, .free_quote = 30000.0}, Book{.free_quote = 1000.0},
          Book{.free_base = 0.02487, .borrowed_quote = 500.0}},
         {{"symbol", "BTCUSDC"},
          {"side", "BUY"},
          {"type", "MARKET"},
          {"quantity", "0.50101000"},
          {"sideEffectType", "AUTO_REPAY"},
          {"isIsolated", "TRUE"}},
         {"🔁 Closing SHORT...", "✅ CLOSE SHORT OK — orderId=1001"},
         "0.02487000"},
        {"a sell sells 0.999 x the free base, floored to the lot",
         "sell",
         {Book{.free_base = 0.123456, .borrowed_quote = 10000.0}, Book{.free_base = 0.29},
          Book{.borrowed_base = 0.2985, .free_quote = 17910.0}},
         {{"symbol", "BTCUSDC"},
          {"side", "SELL"},
          {"type", "MARKET"},
          {"quantity", "0.12333000"},
          {"sideEffectType", "AUTO_REPAY"},
          {"isIsolated", "TRUE"}},
         {"🔁 Closing LONG...", "✅ CLOSE LONG OK — orderId=1001"},
         "0.29850000"},
    };
    // Sell row traced: 0.123456 x 0.999 = 0.12333254, floored to 0.12333 for the close. The reopen
    // uses the second book's 0.29 free plus 0.01 borrowable, so 0.30 x 0.995 = 0.2985.
    TradeRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.reset();
        rig.books(c.books);
        const double start = rig.clock.now();
        rig.trade(c.signal);

        // The account is read again once the orders are cancelled: a stop may have filled meanwhile.
        EXPECT_EQ(rig.calls(), (std::vector<std::string>{GET_BORROW, GET_BORROW, GET_TICKER, GET_ISO, GET_ISO, CANCEL,
                                                         GET_INFO, GET_ISO, POST_ORDER, GET_ISO, GET_ISO, POST_ORDER,
                                                         GET_ISO}));
        // all_signed() is checked for reversals too, since they send twice as many orders as a
        // plain open.
        EXPECT_TRUE(rig.all_signed());
        const auto orders = rig.orders();
        // Buy row traced: 0.5 x 1.001 = 0.5005, divided for the fee gives about 0.501001, rounded
        // up to 0.50101 so that the whole debt is repaid.
        ASSERT_EQ(orders.size(), 2u);
        EXPECT_EQ(own_params(orders[0]), c.close);
        EXPECT_EQ(quantity_of(orders[1]), c.open_qty);
        // The close uses AUTO_REPAY to settle debt; the reopen uses AUTO_BORROW_REPAY so it can
        // borrow again.
        EXPECT_EQ(orders[1].param("sideEffectType"), "AUTO_BORROW_REPAY");

        // The account is read again only 0.6 s after the close, on the engine's clock.
        const auto reads = rig.exchange.requests("GET", ISO_ACCOUNT);
        // The six account reads are two before the cancel, one after it, one after the close, and
        // two more around the open. reads[3] is therefore the first read after the close order.
        ASSERT_EQ(reads.size(), 6u);
        EXPECT_EQ(stamp_of(reads[3]) - stamp_of(orders[0]), 600);
        // The 0.6 s wait moves the rig's clock rather than real time, so the test runs instantly
        // and the 600 ms gap can be checked exactly.
        EXPECT_DOUBLE_EQ(rig.clock.now(), start + 0.6);

        const Lines lines = rig.log.engine_lines();
        // Eight lines in all: the limits line, Before, the two close lines, AfterClose, then the
        // opening, its result and AfterOpen.
        ASSERT_EQ(lines.size(), 8u);
        EXPECT_EQ(lines[2], c.close_lines[0]);
        EXPECT_EQ(lines[3], c.close_lines[1]);
        // rfind with position 0 only matches at the start, so this is a prefix check; the rest of
        // the line depends on the second book.
        EXPECT_EQ(lines[4].rfind("📊 AfterClose Portfolio BTCUSDC — pos=FLAT ", 0), 0u) << lines[4];
        EXPECT_EQ(rig.engine->get_ui_state().last_action, std::string("OPEN ") + (c.signal[0] == 'b' ? "BUY" : "SELL"));
    }
}

// ---- trades that stop early ------------------------------------------------------------------

TEST(TradeStops, PositionAlreadyOpenInTheSignalsDirectionIsLeftAlone) {
    // Calls expected for a position already open: limits, ticker and account reads, and no
    // listing, cancel or order after them.
    const std::vector<std::string> read = {GET_BORROW, GET_BORROW, GET_TICKER, GET_ISO, GET_ISO};
    std::vector<std::string> read_filters = read;
    read_filters.push_back(GET_INFO);  // whether the short is too small to trade
    struct Case {
        const char* name;
        const char* signal;
        Book book;
        const char* line;
        std::vector<std::string> calls;
    };
    // Quote debt decides "long" even when base debt is also present, as the second row shows with
    // both assets owing.
    const Case cases[] = {
        {"buy while long", "buy", Book{.free_base = 0.02, .borrowed_quote = 500.0},
         "✅ BUY ignorato: già LONG (debito quote presente).", read},
        {"buy while both assets carry debt: quote debt means long", "buy",
         Book{.borrowed_base = 0.001, .borrowed_quote = 10.0}, "✅ BUY ignorato: già LONG (debito quote presente).",
         read},
        {"sell while short", "sell", Book{.borrowed_base = 0.5, .free_quote = 30000.0},
         "✅ SELL ignorato: già SHORT (debito base presente).", read_filters},
    };
    TradeRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.reset();
        rig.books({c.book});
        rig.trade(c.signal);
        EXPECT_EQ(rig.calls(), c.calls);
        const Lines lines = rig.log.engine_lines();
        // Exactly three lines: limits, Before, and the refusal. Any cancel, close or open would
        // add more.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1].rfind("📊 Before Portfolio BTCUSDC", 0), 0u) << lines[1];
        EXPECT_EQ(lines[2], c.line);
        // "-" is last_action when nothing was opened.
        EXPECT_EQ(rig.engine->get_ui_state().last_action, "-");
    }
}

// A long that owes nothing (bought without borrowing, or with nothing left to borrow) reads flat;
// the protection that stands for it is what tells the trade the position is already there. A
// listing that fails stops the trade before anything is cancelled.
TEST(TradeStops, OnAFlatAccountStandingProtectionMeansAlreadyInThatDirection) {
    // Two SELL orders of the kinds a long's stop-loss and take-profit use. Against a flat account
    // they mark a long that owes nothing.
    const Json long_protection = Json::array({Json{{"orderId", 1}, {"side", "SELL"}, {"type", "STOP_LOSS_LIMIT"}},
                                              Json{{"orderId", 2}, {"side", "SELL"}, {"type", "LIMIT_MAKER"}}});
    struct Case {
        const char* name;
        bool auto_borrow;
        const char* signal;
        Json orders;
        // True when the trade must stop without sending any order.
        bool skipped;
    };
    const Case cases[] = {
        {"buy, borrowing off, a long's protection stands", false, "buy", long_protection, true},
        {"sell, borrowing off, a short's protection stands", false, "sell",
         Json::array({Json{{"orderId", 3}, {"side", "BUY"}, {"type", "TAKE_PROFIT_LIMIT"}}}), true},
        {"sell, borrowing off, a long's protection stands: the long is sold", false, "sell", long_protection, false},
        {"buy, borrowing off, nothing stands", false, "buy", Json::array(), false},
        {"buy, borrowing on, a long that owes nothing is protected", true, "buy", long_protection, true},
        {"buy, borrowing on, nothing stands", true, "buy", Json::array(), false},
    };
    TradeRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.reset();
        rig.change_settings([&](Settings& s) { s.auto_borrow = c.auto_borrow; });
        // The account holds both assets but owes nothing, so it reads flat. Only the standing
        // orders can tell whether a position is already there.
        rig.books({Book{.free_base = 0.02, .free_quote = 1000.0}, Book{.free_quote = 2000.0}});
        rig.exchange.reply("GET", OPEN_ORDERS, 200, c.orders.dump());
        rig.trade(c.signal);
        const auto calls = rig.calls();
        // The listing happens exactly once per case, both when it leads to a skip and when the
        // trade goes ahead.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), LIST), 1);
        // What the listing showed is cancelled; an empty listing needs no cancel.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), CANCEL), c.skipped || c.orders.empty() ? 0 : 1);
        // A skipped trade sends no order at all; a trade that goes on sends at least the opening.
        EXPECT_EQ(rig.orders().empty(), c.skipped);
        const Lines lines = rig.log.engine_lines();
        ASSERT_FALSE(lines.empty());
        if (c.skipped) {
            // The true reason: no debt, but orders stand on the side that would close the position.
            EXPECT_EQ(lines.back(), std::string(c.signal) == "buy"
                                        ? "✅ BUY ignorato: ordini SELL di stop-loss/take-profit aperti su BTCUSDC (nessun debito)."
                                        : "✅ SELL ignorato: ordini BUY di stop-loss/take-profit aperti su BTCUSDC (nessun debito).");
        }
    }
}

TEST(TradeStops, WithoutKeyAndSecretNothingIsSent) {
    TradeRig rig;
    for (const bool key_missing : {true, false}) {
        SCOPED_TRACE(key_missing ? "no key" : "no secret");
        rig.reset();
        // Each pass clears only one of the two credentials, checking that either one missing is
        // enough to stop the trade.
        rig.change_settings([&](Settings& s) { (key_missing ? s.api_key : s.api_secret).clear(); });
        const int calls_before = rig.settings.calls();
        rig.trade("buy");
        // The only log line, with no limits or portfolio lines before it, shows the credential
        // check comes first.
        EXPECT_EQ(rig.log.lines(), Lines{"❌ Trade: API/Secret mancanti."});
        EXPECT_TRUE(rig.exchange.requests().empty());
        // The settings are read exactly once by the trade before it stops.
        EXPECT_EQ(rig.settings.calls(), calls_before + 1);
    }
}

TEST(TradeStops, EachFailingStepBeforeTheOpeningOrderEndsTheTradeWithItsLine) {
    // Refusal and rate-limit bodies, reused verbatim in the expected lines, because the engine
    // quotes the exchange body after the path.
    const std::string refused = R"({"code":-2010,"msg":"Account has insufficient balance for requested action."})";
    const std::string busy = R"({"code":-1003,"msg":"Too many requests."})";
    struct Case {
        const char* name;
        const char* signal;
        // Runs after the shared settings below, so a row's replies and books override the
        // defaults.
        std::function<void(TradeRig&)> setup;
        std::string last_line;
        std::vector<std::string> calls;
    };
    // Rows run in the order the engine performs its steps, and each row's call list ends at the
    // failing request.
    const Case cases[] = {
        {"price unreadable",
         "buy",
         [](TradeRig& rig) { rig.exchange.reply("GET", TICKER, 400, R"({"code":-1121,"msg":"Invalid symbol."})"); },
         R"(❌ Trade: ticker fail HTTP 400 /api/v3/ticker/price -> {"code":-1121,"msg":"Invalid symbol."})",
         {GET_BORROW, GET_BORROW, GET_TICKER}},
        {"position unreadable",
         "buy",
         [](TradeRig& rig) {
             // A handler rather than a fixed reply, so every account read fails, including the
             // first one.
             rig.exchange.on("GET", ISO_ACCOUNT, [](const RecordedRequest&) {
                 return Reply{400, R"({"code":-3052,"msg":"Isolated margin account does not exist."})"};
             });
         },
         R"(❌ Trade: read position fail HTTP 400 /sapi/v1/margin/isolated/account -> {"code":-3052,"msg":"Isolated margin account does not exist."})",
         {GET_BORROW, GET_BORROW, GET_TICKER, GET_ISO}},
        {"close order refused",
         "buy",
         [&](TradeRig& rig) {
             // A short with no free quote: the close is attempted and its market order is refused.
             rig.books({Book{.borrowed_base = 0.5}});
             rig.market_replies({Reply{400, refused}});
         },
         "❌ Close FAIL: HTTP 400 /sapi/v1/margin/order -> " + refused,
         {GET_BORROW, GET_BORROW, GET_TICKER, GET_ISO, GET_ISO, CANCEL, GET_INFO, GET_ISO, POST_ORDER}},
        {"recheck unreadable",
         "buy",
         [](TradeRig& rig) {
             // The handler is copied into the rig, so the counter lives in shared storage that
             // every copy updates.
             auto reads = std::make_shared<std::atomic<int>>(0);
             rig.exchange.on("GET", ISO_ACCOUNT, [reads](const RecordedRequest&) {
                 // The first two reads (position and flat check) succeed; the third, the recheck
                 // after the listing, gets the 503.
                 if (++*reads <= 2) return Reply{200, isolated_reply(Book{.free_quote = 1000.0}).dump()};
                 return Reply{503, "Service Unavailable"};
             });
         },
         "❌ Recheck fail: HTTP 503 /sapi/v1/margin/isolated/account -> Service Unavailable",
         {GET_BORROW, GET_BORROW, GET_TICKER, GET_ISO, GET_ISO, LIST, GET_INFO, GET_ISO}},
        {"long with nothing free to sell: the debt is still there after the close",
         "sell",
         [](TradeRig& rig) { rig.books({Book{.borrowed_quote = 500.0}}); },
         "⚠️ Non flat dopo close (pos=long) — stop.",
         {GET_BORROW, GET_BORROW, GET_TICKER, GET_ISO, GET_ISO, CANCEL, GET_INFO, GET_ISO, GET_ISO, GET_ISO}},
        // Whether a long that owes nothing stands is unknown: nothing is cancelled.
        {"flat, the listing of open orders fails",
         "buy",
         [&](TradeRig& rig) { rig.exchange.reply("GET", OPEN_ORDERS, 429, busy); },
         "❌ Trade: open orders fail HTTP 429 /sapi/v1/margin/openOrders -> " + busy,
         {GET_BORROW, GET_BORROW, GET_TICKER, GET_ISO, GET_ISO, LIST}},
        // The old position's stop would fill against the new one, or lock what the close needs.
        {"the cancel fails and an order still stands",
         "buy",
         [&](TradeRig& rig) {
             // A short, so the bulk cancel is tried directly, without the listing a flat account
             // gets first.
             rig.books({Book{.borrowed_base = 0.5, .free_quote = 31000.0}});
             rig.exchange.reply("DELETE", OPEN_ORDERS, 429, busy);
             // The listing after the failed bulk cancel still shows order 7. The single cancel of
             // it fails, and a final listing confirms it still stands.
             rig.exchange.reply("GET", OPEN_ORDERS, 200, R"([{"orderId":7,"side":"BUY","type":"STOP_LOSS_LIMIT"}])");
             rig.exchange.reply("DELETE", ORDER, 429, busy);
         },
         "❌ Cancel FAIL: ordini ancora aperti su BTCUSDC — stop.",
         {GET_BORROW, GET_BORROW, GET_TICKER, GET_ISO, GET_ISO, CANCEL, LIST, "DELETE " + std::string(ORDER), LIST}},
        {"the cancel fails and so does the listing",
         "sell",
         [&](TradeRig& rig) {
             rig.books({Book{.free_base = 0.02, .borrowed_quote = 500.0}});
             // The bulk cancel fails with an empty body; the expected line quotes the listing's
             // 429 instead, since that failure is what ends the trade.
             rig.exchange.reply("DELETE", OPEN_ORDERS, 503, "");
             rig.exchange.reply("GET", OPEN_ORDERS, 429, busy);
         },
         "❌ Cancel FAIL: HTTP 429 /sapi/v1/margin/openOrders -> " + busy + " — stop.",
         {GET_BORROW, GET_BORROW, GET_TICKER, GET_ISO, GET_ISO, CANCEL, LIST, LIST}},
        {"opening order refused",
         "buy",
         [&](TradeRig& rig) {
             rig.market_replies({Reply{400, refused}});
         },
         "❌ OPEN FAIL: HTTP 400 /sapi/v1/margin/order -> " + refused,
         {GET_BORROW, GET_BORROW, GET_TICKER, GET_ISO, GET_ISO, LIST, GET_INFO, GET_ISO, GET_ISO, POST_ORDER}},
    };
    // Every row must leave the clock, last_action and _last_entry as they were before the trade.
    TradeRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.reset();
        // Protection and mail are set up, so anything after a failed step would show.
        rig.change_settings([](Settings& s) {
            s.sl_pct = 1.0;
            s.tp_pct = 2.0;
            s.email_enabled = true;
            s.email_provider = "custom";
            s.smtp_host = "127.0.0.1";
            // Mail is switched on toward a local port, so any step after a failure that reached
            // the notifier would show up in the calls or lines.
            s.smtp_port = unused_port();
        });
        // A preset entry for another pair; finding it untouched proves no failed trade recorded an
        // entry.
        rig.engine->_last_entry = LastEntry{"ETHUSDC", "sell", 3000.0, 1.5, {}};
        c.setup(rig);
        const double start = rig.clock.now();
        rig.trade(c.signal);

        EXPECT_EQ(rig.calls(), c.calls);
        const Lines lines = rig.log.engine_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.last_line);
        EXPECT_EQ(rig.clock.now(), start);  // a close that failed is not waited for
        EXPECT_EQ(rig.engine->get_ui_state().last_action, "-");
        // The symbol and quantity still hold the preset values, so nothing was overwritten.
        EXPECT_EQ(rig.engine->_last_entry.symbol, "ETHUSDC");
        EXPECT_DOUBLE_EQ(rig.engine->_last_entry.qty, 1.5);
    }
}

// The bulk cancel failed but its fallback cancelled each order: the trade goes on.
TEST(TradeStops, ACancelDoneOneByOneLetsTheTradeGoOn) {
    TradeRig rig;
    // Three states: the short before the trade, flat after the close, and long after the open.
    rig.books({Book{.borrowed_base = 0.5, .free_quote = 31000.0}, Book{.free_quote = 1000.0},
               Book{.free_base = 0.02487, .borrowed_quote = 500.0}});
    // The bulk cancel is rate-limited, the listing shows one order, and deleting that single order
    // succeeds.
    rig.exchange.reply("DELETE", OPEN_ORDERS, 429, R"({"code":-1003,"msg":"Too many requests."})");
    rig.exchange.reply("GET", OPEN_ORDERS, 200, R"([{"orderId":7,"side":"BUY","type":"STOP_LOSS_LIMIT"}])");
    rig.exchange.reply("DELETE", ORDER, 200, R"({"orderId":7,"status":"CANCELED"})");
    rig.trade("buy");
    ASSERT_EQ(rig.orders().size(), 2u);
    EXPECT_EQ(quantity_of(rig.orders()[1]), "0.02487000");
    // A short skips the flat-account listing, so the only listing is the one made by the fallback
    // cancel.
    EXPECT_EQ(rig.exchange.count("GET", OPEN_ORDERS), 1u);  // the fallback's listing only
    // The trade reaches its last step: the AfterOpen portfolio line ends the log.
    EXPECT_EQ(rig.log.engine_lines().back().rfind("📊 AfterOpen ", 0), 0u);
}

// ---- sizing ----------------------------------------------------------------------------------

TEST(TradeSizing, FreeBalancePlusBorrowableFlooredToTheLotAndNeverBelowMinimum) {
    // Each row changes the default setup (1000 USDC free, 500 USDC and 0.01 BTC borrowable, ticker
    // 60000) and expects either the formatted quantity or the refusal line.
    struct Case {
        const char* name;
        const char* signal;
        std::function<void(TradeRig&)> setup;
        std::string quantity;  // empty: no order goes out
        std::string line;     // the opening line, or the refusal
    };
    const Case cases[] = {
        {"buy: (free quote + borrowable) x 0.995 / price, floored to LOT_SIZE", "buy", [](TradeRig&) {}, "0.02487000",
         "🟢 OPEN BUY — qty=0.024870 BTC (ALL)"},
        {"sell: (free base + borrowable) x 0.995, floored to LOT_SIZE", "sell",
         [](TradeRig& rig) { rig.books({Book{.free_base = 0.99}}); }, "0.99500000",
         "🔴 OPEN SELL — qty=0.995000 BTC (ALL)"},
        {"automatic borrowing off: free balance only, whatever the cache holds", "buy",
         [](TradeRig& rig) { rig.change_settings([](Settings& s) { s.auto_borrow = false; }); }, "0.01658000",
         "🟢 OPEN BUY — qty=0.016580 BTC (ALL)"},
        {"cache holds another pair and the refresh fails: nothing borrowable", "buy",
         [](TradeRig& rig) {
             // The cache is set for another pair and the refresh is refused, so nothing can be
             // borrowed: 1000 x 0.995 / 60000 = 0.0165833, floored to 0.01658.
             rig.engine->_cached = BorrowLimits{"ETHUSDC", "ETH", "USDC", 5.0, 5000.0};
             rig.exchange.reply("GET", MAX_BORROW, 400, R"({"code":-3045,"msg":"no"})");
         },
         "0.01658000", "🟢 OPEN BUY — qty=0.016580 BTC (ALL)"},
        {"no LOT_SIZE: MARKET_LOT_SIZE's step", "buy",
         [](TradeRig& rig) {
             // After erasing the entry at index 1, the next entry moves into index 1. Its 0.001
             // step turns 0.024875 into 0.024.
             Json filters = filter_list();
             filters.erase(1);
             filters[1]["stepSize"] = "0.00100000";
             filters[1]["minQty"] = "0.00100000";
             // With no readable filters the quantity is neither floored nor checked, so the full
             // 0.024875 is sent.
             rig.exchange.reply("GET", EXCHANGE_INFO, 200, exchange_info(filters));
         },
         "0.02400000", "🟢 OPEN BUY — qty=0.024000 BTC (ALL)"},
        {"unreadable filters: unfloored and unchecked", "buy",
         [](TradeRig& rig) { rig.exchange.reply("GET", EXCHANGE_INFO, 500, "Internal Server Error"); }, "0.02487500",
         "🟢 OPEN BUY — qty=0.024875 BTC (ALL)"},
        {"a filter value that is no number counts as no filter", "buy",
         [](TradeRig& rig) {
             // "lots" is not a number, so that filter is ignored and the quantity goes out
             // unfloored.
             rig.exchange.reply("GET", EXCHANGE_INFO, 200, exchange_info(filter_list("0.01", "0.00001", "lots")));
         },
         "0.02487500", "🟢 OPEN BUY — qty=0.024875 BTC (ALL)"},
        {"floored below minQty: not sent", "buy",
         [](TradeRig& rig) {
             rig.change_settings([](Settings& s) { s.auto_borrow = false; });
             rig.books({Book{.free_quote = 10.0}});  // 9.95 / 60000 = 0.000166 -> 0.0001 < 0.0002
             rig.exchange.reply("GET", EXCHANGE_INFO, 200,
                                exchange_info(filter_list("0.01", "0.00010000", "0.00020000")));
         },
         "", "❌ BUY: qty troppo piccola per MARKET"},
        {"the floor comes before the minQty test: 0.000288 is floored to 0.0002, below 0.00025", "buy",
         [](TradeRig& rig) {
             rig.change_settings([](Settings& s) { s.auto_borrow = false; });
             // 17.4 x 0.995 = 17.313, and 17.313 / 60000 = 0.00028855. The 0.0001 step floors this
             // to 0.0002, which is below the 0.00025 minimum, so nothing is sent.
             rig.books({Book{.free_quote = 17.4}});
             rig.exchange.reply("GET", EXCHANGE_INFO, 200,
                                exchange_info(filter_list("0.01", "0.00010000", "0.00025000")));
         },
         "", "❌ BUY: qty troppo piccola per MARKET"},
        {"a quantity equal to minQty is sent", "buy",
         [](TradeRig& rig) {
             rig.change_settings([](Settings& s) { s.auto_borrow = false; });
             rig.books({Book{.free_quote = 12.07}});  // 12.00965 / 60000 = 0.00020016 -> 0.0002
             rig.exchange.reply("GET", EXCHANGE_INFO, 200,
                                exchange_info(filter_list("0.01", "0.00010000", "0.00020000")));
         },
         "0.00020000", "🟢 OPEN BUY — qty=0.000200 BTC (ALL)"},
        {"price 0: nothing to buy", "buy",
         [](TradeRig& rig) { rig.exchange.reply("GET", TICKER, 200, R"({"symbol":"BTCUSDC","price":"0.00000000"})"); },
         "", "❌ BUY: qty troppo piccola per MARKET"},
        {"nothing to sell", "sell",
         [](TradeRig& rig) {
             // With borrowing off and no free base, the sell size is zero.
             rig.change_settings([](Settings& s) { s.auto_borrow = false; });
             rig.books({Book{.free_quote = 1000.0}});
         },
         "", "❌ SELL: qty troppo piccola per MARKET"},
    };
    TradeRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.reset();
        c.setup(rig);
        rig.trade(c.signal);
        const auto orders = rig.orders();
        const Lines lines = rig.log.engine_lines();
        // An empty quantity means a refusal is expected as the last line. Otherwise exactly one
        // order carries the quantity, and its opening line appears somewhere in the log.
        if (c.quantity.empty()) {
            EXPECT_TRUE(orders.empty());
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), c.line);
        } else {
            ASSERT_EQ(orders.size(), 1u);
            EXPECT_EQ(quantity_of(orders[0]), c.quantity);
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
        }
    }
}

// ---- what the trade leaves behind ------------------------------------------------------------

TEST(TradeEntry, RecordsTheAverageFillElseThePriceAndTheExecutedQuantity) {
    // Each row replaces the opening order's reply and expects the entry price, quantity, log line
    // and OCO that follow from it.
    struct Case {
        const char* name;
        std::string reply;
        double entry;
        double qty;
        std::string open_line;
        std::string protected_qty;  // of the OCO order; empty: none
    };
    // Traced: 121 / 0.002 = 60500 is the average fill, and the OCO protects the 0.002 filled, not
    // the 0.02487 requested.
    const Case cases[] = {
        {"fill of 0.002 for 121: protected for what was filled",
         R"({"orderId":77,"executedQty":"0.002","cummulativeQuoteQty":"121"})", 60500.0, 0.002,
         "✅ OPEN OK — side=BUY orderId=77", "0.00200000"},
        {"no executed quantity: the price, and nothing to protect", R"({"orderId":"abc-1","status":"NEW"})", 60000.0,
         0.0, "✅ OPEN OK — side=BUY orderId=abc-1", ""},
        {"unreadable amounts", R"({"executedQty":"n/a","cummulativeQuoteQty":"x"})", 60000.0, 0.0,
         "✅ OPEN OK — side=BUY orderId=", ""},
        {"quote amount null: the price", R"({"orderId":5,"executedQty":"0.01000000","cummulativeQuoteQty":null})",
         60000.0, 0.01, "✅ OPEN OK — side=BUY orderId=5", "0.01000000"},
    };
    TradeRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.reset();
        rig.change_settings([](Settings& s) {
            s.sl_pct = 1.0;
            s.tp_pct = 2.0;
        });
        // Only the opening market order gets this reply; the account and other reads keep the
        // rig's defaults.
        rig.market_replies({Reply{200, c.reply}});
        rig.trade("buy");
        const Lines lines = rig.log.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.open_line), lines.end()) << c.open_line;
        EXPECT_EQ(rig.engine->_last_entry.symbol, "BTCUSDC");
        EXPECT_EQ(rig.engine->_last_entry.side, "buy");
        EXPECT_DOUBLE_EQ(rig.engine->_last_entry.entry, c.entry);
        EXPECT_DOUBLE_EQ(rig.engine->_last_entry.qty, c.qty);
        EXPECT_EQ(rig.engine->get_ui_state().last_action, "OPEN BUY");
        const auto ocos = rig.exchange.requests("POST", OCO);
        // Asserted so that ocos[0] is only read when an OCO is expected.
        ASSERT_EQ(ocos.size(), c.protected_qty.empty() ? 0u : 1u);
        if (!ocos.empty()) {
            EXPECT_EQ(quantity_of(ocos[0]), c.protected_qty);
        }
    }
}

}  // namespace
}  // namespace velmora::testing
