/*
 * Tests drive the margin simulator through the real BinanceMarginClient over HTTP, so each check
 * covers both the sim's JSON replies and the balances behind them. A test sets balances with
 * set_asset and caps with set_max_borrowable, moves the market with set_price, and then reads back
 * the client's replies and the sim's fills, open orders and asset rows. Scripted faults apply only
 * to the next request matching their method and path: refuse_next, answer_after_acting,
 * answer_late, cut_after_acting and move_price_on_next. refusal() turns a thrown ExchangeError
 * into the exchange's error body, so an expected refusal compares as one string.
 */
#include "tests/fakes/exchange/margin_sim.h"

#include "exchange/binance_margin.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

using velmora::BinanceMarginClient;
using velmora::Json;
using velmora::ParamMap;
using velmora::testing::FakeExchange;
using velmora::testing::kFakeApiKey;
using velmora::testing::kFakeApiSecret;
using velmora::testing::LogSink;
using velmora::testing::MarginSim;
using velmora::testing::SimAccount;
using velmora::testing::SimAsset;
using velmora::testing::SimOrder;

namespace {

// These are the exact JSON bodies of the exchange's refusals. refusal() returns the body text as
// sent, so these must match the sim's reply byte for byte, key order included.
const char* const ORDER = "/sapi/v1/margin/order";
const char* const OPEN_ORDERS = "/sapi/v1/margin/openOrders";
const char* const UNKNOWN_ORDER = R"({"code":-2011,"msg":"Unknown order sent."})";
const char* const INSUFFICIENT = R"({"code":-2010,"msg":"Account has insufficient balance for requested action."})";
const char* const LOT = R"({"code":-1013,"msg":"Filter failure: LOT_SIZE"})";
const char* const NOTIONAL = R"({"code":-1013,"msg":"Filter failure: NOTIONAL"})";
const char* const INTERNAL =
    R"({"code":-1001,"msg":"Internal error; unable to process your request. Please try again."})";

// The exchange's error body when `call` is refused, "" when it is accepted.
std::string refusal(const std::function<void()>& call) {
    try {
        call();
        // An accepted call yields "", so a table row that expects acceptance compares against the
        // empty string.
        return "";
    } catch (const velmora::ExchangeError& e) {
        const std::string what = e.what();
        // The message carries the request, then " -> ", then the body, as the replaced-reply cases
        // show ("HTTP 500 <path> -> <body>"). Everything after that marker is returned. Only
        // ExchangeError is caught, so any other exception escapes and fails the test.
        return what.substr(what.find("-> ") + 3);
    }
}

// A signed request sent on a connection of its own, so nothing can send it again; false when no
// reply came within `timeout`.
bool send_signed_alone(const FakeExchange& exchange, const BinanceMarginClient& signer, const std::string& method,
                       const std::string& path, const ParamMap& params,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The parameters are copied so the timestamp and a 60000 ms receive window can be appended
    // before signing. The signature covers them, so they must be in place before _sign runs.
    ParamMap p = params;
    p.emplace_back("timestamp", signer._ts());
    p.emplace_back("recvWindow", std::int64_t{60000});
    // The signer supplies only its clock and signature. The request goes out through this separate
    // client, whose read timeout alone decides when the call gives up.
    httplib::Client c(exchange.root());
    // When the fake serves TLS, its CA file is trusted, so certificate verification can stay
    // enabled.
    if (!exchange.ca_file().empty()) c.set_ca_cert_path(exchange.ca_file().c_str());
    c.enable_server_certificate_verification(true);
    c.set_read_timeout(timeout);
    const httplib::Headers h{{"X-MBX-APIKEY", kFakeApiKey}};
    const std::string target = path + "?" + signer._sign(p);
    // POST sends an empty text/plain body, with every parameter in the query string. Any other
    // method is sent as DELETE.
    const auto res = method == "POST" ? c.Post(target, h, std::string(), "text/plain") : c.Delete(target, h);
    // The result converts to false only when no response arrived, whether from the read timeout or
    // a broken connection. The HTTP status is not checked, so an error reply still counts as true.
    return static_cast<bool>(res);
}

// This is a 0.01 BTC market buy on the isolated account. At 60000 it costs 600 USDC and, less the
// 0.1 % fee taken in BTC, leaves 0.00999 BTC.
const ParamMap MARKET_BUY{{"symbol", std::string("BTCUSDC")},
                          {"side", std::string("BUY")},
                          {"type", std::string("MARKET")},
                          {"quantity", std::string("0.01000000")},
                          {"isIsolated", std::string("TRUE")}};
// The pair's open orders on its isolated account and on the cross account, to cancel them all.
const ParamMap ISOLATED_PAIR{{"symbol", std::string("BTCUSDC")}, {"isIsolated", std::string("TRUE")}};
// Sent to cancel-all on the account that holds nothing, these pairs show that an order cannot be
// seen from the other account.
const ParamMap CROSS_PAIR{{"symbol", std::string("BTCUSDC")}, {"isIsolated", std::string("FALSE")}};

// A BTCUSDC account at 60000 reached through the real exchange client.
class SimTest : public ::testing::Test {
protected:
    // Each test gets its own fake and sim, so balances, orders and scripted faults do not carry
    // over between tests. Within one test, table cases share one sim and its state builds up.
    SimTest() : sim(exchange) {}

    // These are snapshots of rows on the account used when none is named, which is the one the
    // iso=true calls trade on.
    SimAsset btc() const { return sim.asset("BTC"); }
    SimAsset usdc() const { return sim.asset("USDC"); }

    // Sends on a connection of its own with the fixture's client as signer. The timeout bounds how
    // long it waits for a reply.
    bool send_alone(const std::string& method, const std::string& path, const ParamMap& params,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return send_signed_alone(exchange, cli, method, path, params, timeout);
    }

    // Members are built in declaration order, so exchange exists before sim attaches to it, and
    // log exists before cli takes its callback. Reordering these fields would hand them unbuilt
    // objects.
    FakeExchange exchange;
    MarginSim sim;
    LogSink log;
    BinanceMarginClient cli{kFakeApiKey, kFakeApiSecret, log.cb(), exchange.root()};
};

TEST_F(SimTest, OrdersMustPassTheLotPriceAndNotionalFilters) {
    sim.set_price(50000);  // 0.0001 BTC is worth the minimum notional, 5 USDC
    // Balances are large, so only the filters, never funds, can refuse a row.
    sim.set_asset("USDC", {.free = 100000.0});
    sim.set_asset("BTC", {.free = 1.0});
    // Rows run in order against one sim, so accepted rows leave fills and standing orders behind.
    // The counts checked after the loop depend on every row.
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string refused;  // "" when accepted
    } cases[] = {
        {"half a step", [&] { cli.market_buy_qty("BTCUSDC", 0.000015, true, false, false); }, LOT},
        {"whole steps", [&] { cli.market_buy_qty("BTCUSDC", 0.00101, true, false, false); }, ""},
        {"the minimum itself passes the lot filter, not the notional one",
         [&] { cli.market_sell_qty("BTCUSDC", 0.00001, true, false, false); }, NOTIONAL},
        {"a hundred steps", [&] { cli.market_sell_qty("BTCUSDC", 0.001, true, false, false); }, ""},
        {"below the minimum", [&] { cli.market_sell_qty("BTCUSDC", 0.000005, true, false, false); }, LOT},
        {"a step plus a hair", [&] { cli.close_long_sell("BTCUSDC", 0.01000001, true, false); }, LOT},
        {"price off the tick",
         [&] { cli.place_tp_take_profit_limit("BTCUSDC", "SELL", 0.001, 61000.005, true, false); },
         R"({"code":-1013,"msg":"Filter failure: PRICE_FILTER"})"},
        {"stop price off the tick", [&] { cli.place_sl_stop("BTCUSDC", "SELL", 0.001, 59000.001, true, false); },
         R"({"code":-1013,"msg":"Filter failure: PRICE_FILTER"})"},
        {"OCO quantity off the step",
         [&] { cli.place_oco_sl_tp("BTCUSDC", "SELL", 0.0010001, 61000, 59000, 59000, true, false); }, LOT},
        {"market buy at the minimum", [&] { cli.market_buy_qty("BTCUSDC", 0.0001, true, false, false); }, ""},
        {"market sell a step short", [&] { cli.market_sell_qty("BTCUSDC", 0.00009, true, false, false); }, NOTIONAL},
        {"market buy for a quote amount short of it",
         [&] { cli.market_buy_quote("BTCUSDC", 4.99, true, false, false); }, NOTIONAL},
        {"limit at the minimum", [&] { cli.place_tp_limit("BTCUSDC", "BUY", 0.0002, 25000, true, false); }, ""},
        {"limit a tick short", [&] { cli.place_tp_limit("BTCUSDC", "BUY", 0.0001, 49999.99, true, false); }, NOTIONAL},
        {"stop-limit at its limit price",
         [&] { cli.place_sl_stop_limit("BTCUSDC", "SELL", 0.0001, 49000, true, false); }, NOTIONAL},
        {"market stop at its stop price", [&] { cli.place_sl_stop("BTCUSDC", "SELL", 0.0001, 49000, true, false); },
         NOTIONAL},
        {"take-profit limit above it",
         [&] { cli.place_tp_take_profit_limit("BTCUSDC", "SELL", 0.0001, 51000, true, false); }, ""},
        {"OCO whose stop leg is short",
         [&] { cli.place_oco_sl_tp("BTCUSDC", "SELL", 0.0001, 51000, 49000, 49000, true, false); }, NOTIONAL},
        {"OCO whose limit leg is short",
         [&] { cli.place_oco_sl_tp("BTCUSDC", "BUY", 0.0001, 49000, 51000, 51000, true, false); }, NOTIONAL},
        {"OCO whose limit leg is at the minimum",
         [&] { cli.place_oco_sl_tp("BTCUSDC", "BUY", 0.0002, 25000, 51000, 51000, true, false); }, ""},
    };
    // Traced at 50000, the step is 0.00001: 0.000015 is half a step over one. 0.00001 passes LOT
    // but is worth only 0.5 USDC. A limit is valued at its own price, so 0.0002 at 25000 is
    // exactly 5, while 0.0001 at 49999.99 is 4.999999. Stop-limits and market stops are valued at
    // their limit or stop price, so 0.0001 at 49000 is 4.9. An OCO is refused when either leg
    // falls short.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refusal(c.call), c.refused);
    }
    // Three rows filled: the 0.00101 buy, the 0.001 sell and the 0.0001 buy. Four orders stand:
    // the limit at the minimum, the take-profit limit and both legs of the last OCO.
    EXPECT_EQ(sim.fills().size(), 3u);
    EXPECT_EQ(sim.open_orders().size(), 4u);
    // The NOTIONAL filter is read back through the client with every field, so any change to its
    // shape in the exchange info shows up here.
    EXPECT_EQ(cli.exchange_filters("BTCUSDC")["NOTIONAL"],
              Json::parse(R"({"filterType":"NOTIONAL","minNotional":"5.00000000","applyMinToMarket":true,)"
                          R"("maxNotional":"9000000.00000000","applyMaxToMarket":false,"avgPriceMins":5})"));
}

TEST_F(SimTest, TheFeeIsTakenFromTheAssetReceived) {
    sim.set_asset("USDC", {.free = 1000.0});
    // At 60000, 0.01 BTC costs 600 USDC. The 0.1 % fee comes out of the BTC received, 0.00001,
    // leaving 0.00999 BTC and 400 USDC.
    const Json buy = cli.market_buy_qty("BTCUSDC", 0.01, true, false, false);
    EXPECT_EQ(buy["executedQty"], "0.01000000");
    EXPECT_EQ(buy["cummulativeQuoteQty"], "600.00000000");
    EXPECT_EQ(buy["status"], "FILLED");
    EXPECT_EQ(buy["fills"][0]["commission"], "0.00001000");
    EXPECT_EQ(buy["fills"][0]["commissionAsset"], "BTC");
    EXPECT_EQ(btc().free, 0.00999);
    EXPECT_EQ(usdc().free, 400.0);

    // Selling everything bought is refused: the fee left less than was bought.
    EXPECT_EQ(refusal([&] { cli.close_long_sell("BTCUSDC", 0.01, true, false); }), INSUFFICIENT);
    // Selling 0.00999 brings 599.4 USDC, less a 0.5994 fee now taken in USDC, so 400 + 598.8006 =
    // 998.8006.
    const Json sell = cli.close_long_sell("BTCUSDC", 0.00999, true, false);
    EXPECT_EQ(sell["fills"][0]["commission"], "0.59940000");
    EXPECT_EQ(sell["fills"][0]["commissionAsset"], "USDC");
    EXPECT_EQ(btc().free, 0.0);
    EXPECT_EQ(usdc().free, 998.8006);
}

TEST_F(SimTest, AutomaticBorrowingLendsTheShortfallAndAutomaticRepayPaysInterestFirst) {
    sim.set_asset("USDC", {.free = 100.0});
    sim.set_max_borrowable("USDC", 1000.0);
    // The client reads back the cap set just above, before any borrowing lowers it.
    EXPECT_EQ(cli.max_borrowable("USDC", "BTCUSDC", true), 1000.0);

    // Without borrowing, or beyond what may be borrowed, the buy is refused and nothing moves.
    EXPECT_EQ(refusal([&] { cli.market_buy_qty("BTCUSDC", 0.01, true, false, false); }), INSUFFICIENT);
    // 0.02 BTC costs 1200 USDC. With 100 free the shortfall is 1100, above the 1000 that may be
    // borrowed, so the buy is refused even with borrowing on.
    EXPECT_EQ(refusal([&] { cli.market_buy_qty("BTCUSDC", 0.02, true, true, false); }), INSUFFICIENT);
    EXPECT_EQ(usdc().borrowed, 0.0);

    // The buy costs 600 USDC with 100 free, so exactly the 500 shortfall is borrowed. Free drops
    // to 0 and the borrowable cap falls from 1000 to 500.
    const Json buy = cli.market_buy_qty("BTCUSDC", 0.01, true, true, false);  // MARGIN_BUY
    EXPECT_EQ(buy["marginBuyBorrowAsset"], "USDC");
    EXPECT_EQ(usdc().borrowed, 500.0);
    EXPECT_EQ(usdc().free, 0.0);
    EXPECT_EQ(sim.max_borrowable("USDC"), 500.0);
    EXPECT_EQ(btc().free, 0.00999);

    // Interest is set directly in the sim. The isolated account read below shows it beside the
    // principal, both as 8-decimal strings.
    sim.add_interest("USDC", 1.5);
    const Json acct = cli.margin_account_isolated("BTCUSDC");
    EXPECT_EQ(acct["assets"][0]["quoteAsset"]["borrowed"], "500.00000000");
    EXPECT_EQ(acct["assets"][0]["quoteAsset"]["interest"], "1.50000000");
    EXPECT_EQ(acct["assets"][0]["baseAsset"]["free"], "0.00999000");

    // 599.4 received, 0.5994 fee: the rest pays 1.5 interest, then the 500 principal.
    cli.close_long_sell("BTCUSDC", 0.00999, true, true);  // AUTO_REPAY
    // 1.5 interest and then 500 principal come out of 598.8006, leaving 97.3006. Repaying restores
    // the cap to 1000.
    EXPECT_EQ(usdc().interest, 0.0);
    EXPECT_EQ(usdc().borrowed, 0.0);
    EXPECT_EQ(usdc().free, 97.3006);
    EXPECT_EQ(sim.max_borrowable("USDC"), 1000.0);
}

TEST_F(SimTest, TheIsolatedAndCrossAccountsStandApart) {
    // A row of the quote asset as the account read of each answers it.
    const auto usdc_row = [&](bool iso) -> Json {
        // The isolated read nests rows per pair. The cross read is a flat userAssets list searched
        // by asset name, and yields null when no USDC row is found.
        if (iso) return cli.margin_account_isolated("BTCUSDC")["assets"][0]["quoteAsset"];
        const Json cross = cli.margin_account_cross();
        for (const Json& row : cross["userAssets"])
            if (row["asset"] == "USDC") return row;
        return nullptr;
    };
    // The two cases mirror each other. "own" is where the client trades; "other" is seeded with
    // its own balances and must stay exactly as seeded.
    struct Case {
        const char* what;
        SimAccount own, other;
        bool iso;  // the own account's isIsolated
    } cases[] = {{"trading on the isolated account", SimAccount::isolated, SimAccount::cross, true},
                 {"trading on the cross account", SimAccount::cross, SimAccount::isolated, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim.set_asset("USDC", {.free = 1000.0}, c.own);
        sim.set_asset("USDC", {.free = 50.0}, c.other);
        sim.set_asset("BTC", {.free = 0.002}, c.other);
        sim.set_max_borrowable("USDC", 300.0, c.own);
        sim.set_max_borrowable("USDC", 20.0, c.other);
        // Fills on the other account are counted before acting, since the earlier case traded
        // there.
        const size_t other_fills = sim.fills(c.other).size();

        // The limit buy locks 0.01 × 59000 = 590, the market buy spends 0.001 × 60000 = 60, and
        // the borrow adds 100. Free is then 1000 − 590 − 60 + 100 = 450.
        const Json limit = cli.place_tp_limit("BTCUSDC", "BUY", 0.01, 59000, c.iso, false);
        cli.market_buy_qty("BTCUSDC", 0.001, c.iso, false, false);
        cli.borrow_repay("USDC", 100.0, "BORROW", c.iso, "BTCUSDC");
        EXPECT_EQ(sim.asset("USDC", c.own).locked, 590.0);
        EXPECT_EQ(sim.asset("USDC", c.own).free, 450.0);
        EXPECT_EQ(sim.asset("USDC", c.own).borrowed, 100.0);
        EXPECT_EQ(sim.asset("USDC", c.other).free, 50.0);
        EXPECT_EQ(sim.asset("USDC", c.other).locked + sim.asset("USDC", c.other).borrowed, 0.0);
        EXPECT_EQ(sim.asset("BTC", c.other).free, 0.002);
        EXPECT_EQ(sim.fills(c.other).size(), other_fills);
        EXPECT_TRUE(sim.open_orders(c.other).empty());
        // The cap of 300 falls by the 100 just borrowed, while the other account keeps its 20.
        EXPECT_EQ(cli.max_borrowable("USDC", "BTCUSDC", c.iso), 200.0);
        EXPECT_EQ(cli.max_borrowable("USDC", "BTCUSDC", !c.iso), 20.0);
        EXPECT_EQ(usdc_row(c.iso)["locked"], "590.00000000");
        EXPECT_EQ(usdc_row(!c.iso)["free"], "50.00000000");
        EXPECT_EQ(usdc_row(!c.iso)["locked"], "0.00000000");

        // The order is listed and cancelled through its own account only.
        EXPECT_EQ(cli.open_orders("BTCUSDC", !c.iso), Json::array());
        // Cancelling by id through the wrong account answers as it would for an id that never
        // existed.
        EXPECT_EQ(refusal([&] { cli.cancel_order("BTCUSDC", limit["orderId"], !c.iso); }), UNKNOWN_ORDER);
        // Cancel-all on the pair through the wrong account finds nothing and gets the same
        // unknown-order refusal.
        EXPECT_EQ(refusal([&] { cli._signed("DELETE", OPEN_ORDERS, c.iso ? CROSS_PAIR : ISOLATED_PAIR); }),
                  UNKNOWN_ORDER);
        ASSERT_EQ(cli.open_orders("BTCUSDC", c.iso).size(), 1u);
        // Cancelling through the right account unlocks all 590.
        cli.cancel_order("BTCUSDC", limit["orderId"], c.iso);
        EXPECT_EQ(sim.asset("USDC", c.own).locked, 0.0);
    }

    // One market: a move fills what it reaches on both; an order id names one order of either.
    const Json iso_sell = cli.place_tp_limit("BTCUSDC", "SELL", 0.001, 61000, true, false);
    // After the loop each account holds at least 0.001 BTC, either seeded as 0.002 or bought
    // there, so each sell can lock its quantity.
    const Json cross_sell = cli.place_tp_limit("BTCUSDC", "SELL", 0.001, 61000, false, false);
    EXPECT_NE(iso_sell["orderId"], cross_sell["orderId"]);
    // A single price move reaches standing orders on both accounts, and each account records the
    // fill of its own order.
    sim.set_price(61000);
    EXPECT_EQ(sim.fills(SimAccount::isolated).back().order_id, iso_sell["orderId"]);
    EXPECT_EQ(sim.fills(SimAccount::cross).back().order_id, cross_sell["orderId"]);
}

TEST_F(SimTest, BorrowAndRepayMoveFreeAndDebt) {
    sim.set_asset("BTC", {.free = 0.001, .borrowed = 0.01, .interest = 0.0001});
    // Repaying 0.01 needs 0.01 free, but only 0.001 is, so the answer is -3041. Borrowing 0.03
    // exceeds the 0.02 cap, so the answer is -3006.
    sim.set_max_borrowable("BTC", 0.02);
    EXPECT_EQ(refusal([&] { cli.borrow_repay("BTC", 0.01, "REPAY", true, "BTCUSDC"); }),
              R"({"code":-3041,"msg":"Balance is not enough"})");
    // The borrow is sent through _signed with the amount as the exact string "0.03".
    EXPECT_EQ(refusal([&] {
                  cli._signed("POST", "/sapi/v1/margin/borrow-repay",
                              ParamMap{{"asset", std::string("BTC")},
                                       {"amount", std::string("0.03")},
                                       {"type", std::string("BORROW")},
                                       {"isIsolated", std::string("TRUE")},
                                       {"symbol", std::string("BTCUSDC")}});
              }),
              R"({"code":-3006,"msg":"Your borrow amount has exceed maximum borrow amount."})");
    // The 0.0005 repayment pays the 0.0001 interest first, then 0.0004 of principal. Borrowed goes
    // from 0.01 to 0.0096 and free from 0.001 to 0.0005.
    cli.borrow_repay("BTC", 0.0005, "REPAY", true, "BTCUSDC");
    EXPECT_EQ(btc().interest, 0.0);
    EXPECT_EQ(btc().borrowed, 0.0096);
    EXPECT_EQ(btc().free, 0.0005);
}

TEST_F(SimTest, StandingOrdersLockWhatTheyMaySellOrSpend) {
    sim.set_asset("BTC", {.free = 0.01});
    sim.set_asset("USDC", {.free = 1000.0});
    // A stop that would trigger at once is refused, whichever way it faces.
    for (const char* side : {"SELL", "BUY"}) {
        SCOPED_TRACE(side);
        // At 60000 a stop at 60000 is already reached from either side, so both sides are refused
        // before anything is locked.
        EXPECT_EQ(refusal([&] { cli.place_sl_stop_limit("BTCUSDC", side, 0.001, 60000, true, false); }),
                  R"({"code":-2010,"msg":"Order would trigger immediately."})");
    }

    // A sell stop-limit locks its whole quantity of the base asset, here all 0.01 free BTC.
    const Json stop = cli.place_sl_stop_limit("BTCUSDC", "SELL", 0.01, 59000, true, true);
    EXPECT_TRUE(stop.contains("orderId"));
    EXPECT_FALSE(stop.contains("status"));  // a stop is acknowledged, not reported in full
    EXPECT_EQ(btc().free, 0.0);
    EXPECT_EQ(btc().locked, 0.01);
    // The same coins cannot be sold twice.
    EXPECT_EQ(refusal([&] { cli.place_tp_take_profit_limit("BTCUSDC", "SELL", 0.01, 61000, true, true); }),
              INSUFFICIENT);
    EXPECT_EQ(refusal([&] { cli.close_long_sell("BTCUSDC", 0.01, true, true); }), INSUFFICIENT);

    // A buy locks its quantity at its limit price.
    const Json limit = cli.place_tp_limit("BTCUSDC", "BUY", 0.01, 59000.5, true, false);
    // The lock is 0.01 × 59000.5 = 590.005 USDC. This reply carries status NEW and an empty fills
    // array, unlike the stop's acknowledgement.
    EXPECT_EQ(limit["status"], "NEW");
    EXPECT_EQ(limit["fills"], Json::array());
    EXPECT_EQ(usdc().locked, 590.005);
    const Json listed = cli.open_orders("BTCUSDC", true);
    // The listing follows placement order here: the stop first, then the limit.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["type"], "STOP_LOSS_LIMIT");
    EXPECT_EQ(listed[0]["stopPrice"], "59000.00000000");
    // Margin order records carry no list id: an OCO leg reads as a lone order of its type.
    EXPECT_FALSE(listed[0].contains("orderListId"));
    EXPECT_EQ(listed[1]["price"], "59000.50000000");

    // Cancel-all answers with one report per cancelled order and returns every locked amount to
    // free.
    const Json cancelled = cli._signed("DELETE", OPEN_ORDERS, ISOLATED_PAIR);
    EXPECT_EQ(cancelled.size(), 2u);
    EXPECT_EQ(cancelled[0]["status"], "CANCELED");
    EXPECT_EQ(btc().free, 0.01);
    EXPECT_EQ(usdc().free, 1000.0);
    EXPECT_EQ(usdc().locked, 0.0);
    // Nothing left to cancel: the exchange's unknown-order refusal.
    EXPECT_EQ(refusal([&] { cli._signed("DELETE", OPEN_ORDERS, ISOLATED_PAIR); }),
              UNKNOWN_ORDER);
}

TEST_F(SimTest, AnOcoLocksOnceForBothLegsAndGoesWholeWhenALegGoes) {
    sim.set_asset("BTC", {.free = 0.01});
    sim.set_asset("USDC", {.free = 1000.0});
    // A take-profit at 59500 sits below the 60000 price, which breaks the relationship even though
    // it is above the stop.
    EXPECT_EQ(refusal([&] { cli.place_oco_sl_tp("BTCUSDC", "SELL", 0.01, 59500, 59000, 59000, true, true); }),
              R"({"code":-2010,"msg":"The relationship of the prices for the orders is not correct."})");

    // The stop is at 59000 with its limit at 58990, and the take-profit LIMIT_MAKER is at 61000.
    // The 0.01 BTC is locked once for both legs, not 0.02.
    const Json oco = cli.place_oco_sl_tp("BTCUSDC", "SELL", 0.01, 61000, 59000, 58990, true, true);
    EXPECT_EQ(oco["contingencyType"], "OCO");
    EXPECT_EQ(oco["orderReports"][0]["type"], "STOP_LOSS_LIMIT");
    EXPECT_EQ(oco["orderReports"][1]["type"], "LIMIT_MAKER");
    // The sim lists the stop-limit leg first, so legs[1] is the take-profit.
    const std::vector<SimOrder> legs = sim.open_orders();
    ASSERT_EQ(legs.size(), 2u);
    EXPECT_EQ(legs[0].order_list_id, legs[1].order_list_id);
    EXPECT_EQ(legs[0].price, 58990.0);
    EXPECT_EQ(legs[0].stop_price, 59000.0);
    EXPECT_EQ(btc().locked, 0.01);

    // Cancelling one leg cancels the list and frees the coins once.
    cli.cancel_order("BTCUSDC", legs[1].order_id, true);
    EXPECT_TRUE(sim.open_orders().empty());
    EXPECT_EQ(btc().free, 0.01);
    EXPECT_EQ(btc().locked, 0.0);

    // A buy OCO locks the quantity at the dearer of its prices; its take-profit leg filling
    // takes the stop with it and gives back what the fill did not spend.
    cli.place_oco_sl_tp("BTCUSDC", "BUY", 0.01, 59000, 61000, 61000, true, false);
    // A buy OCO locks its quantity at the dearer price: 0.01 × 61000 = 610, which covers whichever
    // leg executes.
    EXPECT_EQ(usdc().locked, 610.0);
    // 58900 is below the take-profit buy at 59000, which fills at its own price. That spends 590
    // and returns 20 of the 610, so free is 1000 − 590 = 410, and 0.01 × 0.999 = 0.00999 BTC is
    // added to the 0.01 held.
    sim.set_price(58900);
    EXPECT_TRUE(sim.open_orders().empty());
    EXPECT_EQ(usdc().locked, 0.0);
    EXPECT_EQ(usdc().free, 410.0);
    EXPECT_EQ(btc().free, 0.01999);
    ASSERT_EQ(sim.fills().size(), 1u);
    EXPECT_EQ(sim.fills()[0].type, "LIMIT_MAKER");
    EXPECT_EQ(sim.fills()[0].price, 59000.0);
}

TEST_F(SimTest, APriceMoveFillsAShortsStopAndRepaysTheBaseDebtExactly) {
    // A short's stop covers its debt only when the bought coins, less the fee, reach it.
    struct Case {
        // A stop buy of qty at 61000 locks qty × 61000. When filled it receives qty × 0.999 BTC,
        // which repays the 0.01 debt first. 0.01001 brings 0.00999999, leaving 0.00000001 owed.
        // 0.01002 brings 0.01000998, clearing the debt with 0.00000998 to spare. The quote left is
        // 1200 minus the lock.
        double qty, quote_locked, quote_left, debt_left, btc_free;
    } cases[] = {{0.01001, 610.61, 589.39, 0.00000001, 0.0}, {0.01002, 611.22, 588.78, 0.0, 0.00000998}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.qty);
        // Price and both rows are set afresh, so each case starts from the same account.
        sim.set_price(60000);
        sim.set_asset("BTC", {.borrowed = 0.01});
        sim.set_asset("USDC", {.free = 1200.0});
        cli.place_sl_stop_limit("BTCUSDC", "BUY", c.qty, 61000, true, true);
        EXPECT_EQ(usdc().locked, c.quote_locked);
        // One hundredth short of the stop leaves it standing. The trigger is reached only at 61000
        // itself.
        sim.set_price(60999.99);
        EXPECT_EQ(sim.open_orders().size(), 1u);
        sim.set_price(61000);
        EXPECT_TRUE(sim.open_orders().empty());
        EXPECT_EQ(btc().borrowed, c.debt_left);
        EXPECT_EQ(btc().free, c.btc_free);
        EXPECT_EQ(usdc().free, c.quote_left);
        EXPECT_EQ(usdc().locked, 0.0);
    }
}

TEST(SimNotional, AZeroMinimumLeavesTheFilterOut) {
    FakeExchange exchange;
    MarginSim::Options opt;
    // The minimum is given as the text the filter would carry. "0" makes the sim leave NOTIONAL
    // out of the exchange info entirely, so a sell worth 0.6 USDC (0.00001 × 60000) passes.
    opt.min_notional = "0";
    MarginSim sim(exchange, opt);
    LogSink log;
    BinanceMarginClient cli(kFakeApiKey, kFakeApiSecret, log.cb(), exchange.root());
    sim.set_asset("BTC", {.free = 1.0});
    EXPECT_FALSE(cli.exchange_filters("BTCUSDC").contains("NOTIONAL"));
    EXPECT_EQ(refusal([&] { cli.market_sell_qty("BTCUSDC", 0.00001, true, false, false); }), "");
}

TEST_F(SimTest, InterestAccruesOnEveryDebtRoundedUpToAUnit) {
    // accrue_interest applies one rate to every debt. 1.0 × 0.0000041 is exactly 0.0000041, while
    // a 0.01 debt's share falls below the 0.00000001 unit and rounds up to 0.00000005.
    struct Case {
        const char* what;
        SimAsset btc;
        double interest;
    } cases[] = {
        {"a share that is whole units", {.borrowed = 1.0}, 0.0000041},
        {"a share below a unit rounds up", {.borrowed = 0.01}, 0.00000005},  // 0.000000041
        {"added to the interest owed", {.borrowed = 0.01, .interest = 0.0001}, 0.00010005},
        {"no debt, no interest", {.free = 1.0}, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The whole BTC row is replaced each case, so interest accrued in an earlier case is not
        // carried over. The last case, with no debt, reads exactly 0.
        sim.set_asset("BTC", c.btc);
        // USDC's 500 debt accrues 500 × 0.0000041 = 0.00205 in every case. Interest is added to
        // what is owed and not taken from free, which stays 10.
        sim.set_asset("USDC", {.free = 10.0, .borrowed = 500.0});
        sim.accrue_interest(0.0000041);  // an hour at 3.6 % a year
        EXPECT_EQ(btc().interest, c.interest);
        EXPECT_EQ(btc().borrowed, c.btc.borrowed);
        EXPECT_EQ(usdc().interest, 0.00205);
        EXPECT_EQ(usdc().free, 10.0);
    }
}

TEST_F(SimTest, AMoveQueuedForARequestComesBeforeItAndFillsWhatItReaches) {
    sim.set_asset("USDC", {.free = 1000.0});
    sim.set_asset("BTC", {.free = 0.01});
    // The standing sell locks all 0.01 BTC at 60500, which lies between the current price and the
    // first queued move.
    cli.place_tp_limit("BTCUSDC", "SELL", 0.01, 60500, true, false);
    // Moves queue for this method and path, and each matching request consumes one. Nothing moves
    // until such a request arrives.
    sim.move_price_on_next("POST", ORDER, 61000);
    sim.move_price_on_next("POST", ORDER, 59000);
    EXPECT_EQ(sim.price(), 60000.0);

    // The 61000 move is applied before the buy. It first fills the standing sell at 60500, then
    // the buy executes at 61000: 0.01 × 61000 = 610.
    const Json buy = cli.market_buy_qty("BTCUSDC", 0.01, true, false, false);
    EXPECT_EQ(buy["fills"][0]["price"], "61000.00000000");
    EXPECT_EQ(buy["cummulativeQuoteQty"], "610.00000000");
    ASSERT_EQ(sim.fills().size(), 2u);
    EXPECT_EQ(sim.fills()[0].price, 60500.0);  // the standing sell the move reached went first
    EXPECT_TRUE(sim.open_orders().empty());

    // The second move belongs to the next request: a stop is checked against the new price.
    EXPECT_EQ(refusal([&] { cli.place_sl_stop_limit("BTCUSDC", "SELL", 0.001, 59500, true, false); }),
              R"({"code":-2010,"msg":"Order would trigger immediately."})");
    // The stop request consumed the 59000 move before its trigger check, so a sell stop at 59500
    // is already reached.
    EXPECT_EQ(sim.price(), 59000.0);
}

TEST_F(SimTest, APartFillOfAnOcoLegExpiresTheOtherAndRepaysFromWhatItReceived) {
    // The take-profit sells 0.004 of 0.01 at 61000: 244 less the 0.244 fee pays 1 of interest,
    // then principal.
    struct Case {
        const char* what;
        // The part fill is 0.004 × 61000 = 244; less the 0.244 fee, 243.756 is left, and paying 1
        // of interest leaves 242.756. Against 600 owed, 357.244 remains and nothing is free.
        // Against 100 owed, the debt clears and 142.756 is free. In the first case the rest, 366
        // less its 0.366 fee, repays 357.244 and leaves 8.39.
        double borrowed;
        double debt_after_part, usdc_after_part;
        bool cancel_rest;  // else the rest fills at 61000: 366 less 0.366 fee
        double usdc_at_end, btc_at_end;
    } cases[] = {
        {"the part pays some of the debt, the rest fills", 600.0, 357.244, 0.0, false, 8.39, 0.0},
        {"the part pays the whole debt, the rest is cancelled", 100.0, 0.0, 142.756, true, 142.756, 0.006},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim.set_price(60000);
        sim.set_asset("BTC", {.free = 0.01});
        sim.set_asset("USDC", {.borrowed = c.borrowed, .interest = 1.0});
        cli.place_oco_sl_tp("BTCUSDC", "SELL", 0.01, 61000, 59000, 59000, true, true);  // AUTO_REPAY
        // open_orders lists the stop leg first, so index 1 is the take-profit.
        const long long tp = sim.open_orders().at(1).order_id;
        const size_t fills = sim.fills().size();

        // fill_partly fills 0.004 of the take-profit without any price move, and that alone
        // expires the stop leg.
        sim.fill_partly(tp, 0.004);
        EXPECT_EQ(usdc().interest, 0.0);
        EXPECT_EQ(usdc().borrowed, c.debt_after_part);
        EXPECT_EQ(usdc().free, c.usdc_after_part);
        EXPECT_EQ(btc().locked, 0.006);
        const Json listed = cli.open_orders("BTCUSDC", true);
        ASSERT_EQ(listed.size(), 1u);  // the stop leg expired
        EXPECT_EQ(listed[0]["orderId"], tp);
        EXPECT_EQ(listed[0]["status"], "PARTIALLY_FILLED");
        EXPECT_EQ(listed[0]["origQty"], "0.01000000");
        EXPECT_EQ(listed[0]["executedQty"], "0.00400000");
        EXPECT_EQ(listed[0]["cummulativeQuoteQty"], "244.00000000");
        // Filling the whole remaining 0.006 is not a part fill and throws. So does an id the sim
        // does not hold.
        EXPECT_THROW(sim.fill_partly(tp, 0.006), std::logic_error);
        EXPECT_THROW(sim.fill_partly(tp + 100, 0.001), std::logic_error);

        // 58000 is past the expired stop's 59000. The fill count still grows by one only, the part
        // fill.
        sim.set_price(58000);  // through the stop that expired
        EXPECT_EQ(sim.fills().size(), fills + 1);
        if (c.cancel_rest) {
            // Cancel-all reports a leg that is still in its list as the whole OCO. The leg's
            // report keeps the quantity and quote already taken.
            const Json cancelled = cli._signed("DELETE", OPEN_ORDERS, ISOLATED_PAIR);
            ASSERT_EQ(cancelled.size(), 1u);
            const Json& report = cancelled[0]["orderReports"].at(0);
            EXPECT_EQ(report["status"], "CANCELED");
            EXPECT_EQ(report["executedQty"], "0.00400000");
            EXPECT_EQ(report["cummulativeQuoteQty"], "244.00000000");
        } else {
            sim.set_price(61000);
        }
        EXPECT_TRUE(sim.open_orders().empty());
        EXPECT_EQ(usdc().borrowed, 0.0);
        EXPECT_EQ(usdc().free, c.usdc_at_end);
        EXPECT_EQ(btc().free, c.btc_at_end);
        EXPECT_EQ(btc().locked, 0.0);
    }
}

TEST_F(SimTest, AStopLimitAGapTriggersFillsOnlyAtItsLimitOrBetter) {
    struct Case {
        const char* what;
        std::function<void()> place;
        // The gap price jumps past the stop and beyond the limit, so it triggers the order without
        // filling it. short_of is one cent short of the limit on the filling side. At limit, the
        // order fills at exactly its limit.
        double gap, short_of, limit;
    } cases[] = {
        {"a long's stop-limit", [&] { cli.place_sl_stop_limit("BTCUSDC", "SELL", 0.01, 59400, true, false); },
         59000, 59399.99, 59400},
        {"a short's stop-limit", [&] { cli.place_sl_stop_limit("BTCUSDC", "BUY", 0.01, 60600, true, false); },
         61000, 60600.01, 60600},
        {"an OCO's stop-limit leg, whose trigger expires the take-profit",
         [&] { cli.place_oco_sl_tp("BTCUSDC", "SELL", 0.01, 61000, 59400, 59400, true, false); }, 59000,
         59399.99, 59400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim.set_price(60000);
        sim.set_asset("BTC", {.free = 0.01});
        sim.set_asset("USDC", {.free = 1000.0});
        const size_t fills = sim.fills().size();
        c.place();
        // Triggered but unfilled, the order stays listed as a working STOP_LOSS_LIMIT with status
        // NEW. For the OCO, the take-profit has expired, so only one order is listed.
        sim.set_price(c.gap);
        const Json listed = cli.open_orders("BTCUSDC", true);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0]["type"], "STOP_LOSS_LIMIT");
        EXPECT_EQ(listed[0]["isWorking"], true);
        EXPECT_EQ(listed[0]["status"], "NEW");
        sim.set_price(c.short_of);
        EXPECT_EQ(sim.fills().size(), fills);
        sim.set_price(c.limit);
        ASSERT_EQ(sim.fills().size(), fills + 1);
        EXPECT_EQ(sim.fills().back().price, c.limit);
        EXPECT_TRUE(sim.open_orders().empty());
        EXPECT_EQ(btc().locked + usdc().locked, 0.0);
    }
    // A market stop fills at once, at its stop price.
    sim.set_price(60000);
    sim.set_asset("BTC", {.free = 0.01});
    cli.place_sl_stop("BTCUSDC", "SELL", 0.001, 59400, true, false);
    sim.set_price(59000);
    EXPECT_TRUE(sim.open_orders().empty());
    EXPECT_EQ(sim.fills().back().price, 59400.0);
}

TEST_F(SimTest, AnOrderIsAnsweredWithItsStateWhileItStandsAndAfterItLeft) {
    using Ids = std::vector<Json>;
    sim.set_asset("BTC", {.free = 1.0});
    sim.set_asset("USDC", {.free = 10000.0});
    sim.set_asset("BTC", {.free = 1.0}, SimAccount::cross);
    // Its status and executed quantity, or the refusal.
    const auto state = [&](const Json& id, bool iso) {
        // Renders an order as "STATUS executedQty" so a row compares as one string, or returns the
        // refusal body when the query is refused.
        Json o;
        const std::string refused = refusal([&] { o = cli.query_order("BTCUSDC", id, iso); });
        return refused.empty() ? o["status"].get<std::string>() + " " + o["executedQty"].get<std::string>() : refused;
    };
    // A sell OCO's legs: its stop-limit, then its take-profit at 61000.
    const auto oco = [&] {
        // orders[0] is the stop-limit and orders[1] the take-profit, matching the order of the
        // states listed per case.
        const Json list = cli.place_oco_sl_tp("BTCUSDC", "SELL", 0.01, 61000, 59000, 59000, true, false);
        return Ids{list["orders"][0]["orderId"], list["orders"][1]["orderId"]};
    };
    const auto limit_sell = [&](bool iso) { return cli.place_tp_limit("BTCUSDC", "SELL", 0.01, 62000, iso, false); };
    // Querying a missing order answers -2013, whereas cancelling one answers -2011.
    const std::string GONE = R"({"code":-2013,"msg":"Order does not exist."})";
    struct Case {
        const char* what;
        std::function<Ids()> act;  // the orders to ask about
        std::vector<std::string> states;
        // This defaults to the isolated account; only the last two cases ask through cross.
        bool iso = true;  // asked through the isolated account
    } cases[] = {
        {"a market buy", [&] { return Ids{cli.market_buy_qty("BTCUSDC", 0.01, true, false, false)["orderId"]}; },
         {"FILLED 0.01000000"}},
        {"a standing limit", [&] { return Ids{limit_sell(true)["orderId"]}; }, {"NEW 0.00000000"}},
        {"a limit cancelled",
         [&] {
             const Json id = limit_sell(true)["orderId"];
             cli.cancel_order("BTCUSDC", id, true);
             return Ids{id};
         },
         {"CANCELED 0.00000000"}},
        {"an OCO whose take-profit filled",
         [&] {
             const Ids legs = oco();
             // Moving to 61000 fills the take-profit and expires the stop. The price then returns
             // to 60000 for the cases after this one.
             sim.set_price(61000);
             sim.set_price(60000);
             return legs;
         },
         {"EXPIRED 0.00000000", "FILLED 0.01000000"}},
        {"an OCO whose take-profit filled in part",
         [&] {
             const Ids legs = oco();
             sim.fill_partly(legs[1].get<long long>(), 0.004);
             return legs;
         },
         {"EXPIRED 0.00000000", "PARTIALLY_FILLED 0.00400000"}},
        {"an OCO cancelled with every open order",
         [&] {
             const Ids legs = oco();
             cli._signed("DELETE", OPEN_ORDERS, ISOLATED_PAIR);
             return legs;
         },
         {"CANCELED 0.00000000", "CANCELED 0.00000000"}},
        {"an OCO cancelled by its stop leg",
         [&] {
             const Ids legs = oco();
             // Cancelling either leg of a list cancels both, so both read CANCELED.
             cli.cancel_order("BTCUSDC", legs[0], true);
             return legs;
         },
         {"CANCELED 0.00000000", "CANCELED 0.00000000"}},
        {"an OCO's take-profit cancelled after a part filled",
         [&] {
             const Ids legs = oco();
             // The part fill expires the stop leg. Cancelling the rest keeps its 0.004 executed on
             // the CANCELED record.
             sim.fill_partly(legs[1].get<long long>(), 0.004);
             cli.cancel_order("BTCUSDC", legs[1], true);
             return legs;
         },
         {"EXPIRED 0.00000000", "CANCELED 0.00400000"}},
        {"a stop-limit triggered, then filled",
         [&] {
             const Json id = cli.place_sl_stop_limit("BTCUSDC", "SELL", 0.01, 59400, true, false)["orderId"];
             // 59000 triggers the stop-limit past its limit, 59400 fills it, and the return to
             // 60000 leaves the later cases at the usual price.
             sim.set_price(59000);
             sim.set_price(59400);
             sim.set_price(60000);
             return Ids{id};
         },
         {"FILLED 0.01000000"}},
        {"an unknown order", [&] { return Ids{Json(999999)}; }, {GONE}},
        {"a cross order", [&] { return Ids{limit_sell(false)["orderId"]}; }, {"NEW 0.00000000"}, false},
        {"an isolated order asked through the cross account", [&] { return Ids{limit_sell(true)["orderId"]}; },
         {GONE}, false},
    };
    // Each state is fetched through query_order after the action, so the sim must keep records of
    // orders that have left the book.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Ids ids = c.act();
        ASSERT_EQ(ids.size(), c.states.size());
        for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(state(ids[i], c.iso), c.states[i]) << "order " << i;
    }
}

TEST_F(SimTest, AnOrdersRecordHasTheListingsShapeAndIsRefusedAsOtherSignedCalls) {
    sim.set_asset("BTC", {.free = 1.0});
    sim.set_asset("USDC", {.free = 1000.0});
    const Json bought = cli.market_buy_qty("BTCUSDC", 0.01, true, false, false);
    cli.place_tp_limit("BTCUSDC", "SELL", 0.01, 62000, true, false);
    // The limit sell is the only standing order, since the market buy filled at once.
    const Json listed = cli.open_orders("BTCUSDC", true).at(0);
    const Json id = listed["orderId"];

    // Standing, its record is its listing; found by its client id too. Gone, it keeps that shape.
    EXPECT_EQ(cli.query_order("BTCUSDC", id, true), listed);
    // A query by origClientOrderId alone finds the same order and returns the same record.
    EXPECT_EQ(cli._signed("GET", ORDER,
                          ParamMap{{"symbol", std::string("BTCUSDC")},
                                   {"isIsolated", std::string("TRUE")},
                                   {"origClientOrderId", listed["clientOrderId"].get<std::string>()}}),
              listed);
    const Json filled = cli.query_order("BTCUSDC", bought["orderId"], true);
    const auto keys = [](const Json& j) {
        std::vector<std::string> out;
        for (const auto& [k, v] : j.items()) out.push_back(k);
        return out;
    };
    // The filled market order's keys, gathered in iteration order, equal those of the standing
    // order's listing.
    EXPECT_EQ(keys(filled), keys(listed));
    EXPECT_EQ(filled["type"], "MARKET");
    EXPECT_EQ(filled["cummulativeQuoteQty"], "600.00000000");

    // This client has the same key but a different secret, so its signature no longer matches and
    // the sim refuses with -1022.
    BinanceMarginClient other_secret(kFakeApiKey, "another secret", log.cb(), exchange.root());
    EXPECT_EQ(refusal([&] { other_secret.query_order("BTCUSDC", id, true); }),
              R"({"code":-1022,"msg":"Signature for this request is not valid."})");
    EXPECT_EQ(refusal([&] { cli.query_order("ETHUSDC", id, true); }), R"({"code":-1121,"msg":"Invalid symbol."})");
    EXPECT_EQ(refusal([&] { cli._signed("GET", ORDER, ISOLATED_PAIR); }),
              R"({"code":-1102,"msg":"Mandatory parameter 'orderId' was not sent, was empty/null, or malformed."})");
    // The scripted refusal covers one GET on the order path only; the query after it is answered
    // as usual.
    sim.refuse_next("GET", ORDER, 503, INTERNAL);
    EXPECT_EQ(refusal([&] { cli.query_order("BTCUSDC", id, true); }), INTERNAL);
    EXPECT_EQ(refusal([&] { cli.query_order("BTCUSDC", id, true); }), "");
}

TEST_F(SimTest, AReplyReplacedAfterActingHidesAnOrderTheExchangeTook) {
    sim.set_asset("USDC", {.free = 10000.0});
    // A gateway page is served with status 200. It is not JSON, so the call fails with an error
    // whose text this test does not pin down.
    const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
    struct Case {
        const char* what;
        int status;
        std::string body;
        std::function<void()> call;
        std::string error;  // "" for any failure
    } cases[] = {
        {"500 after a market buy", 500, INTERNAL, [&] { cli.market_buy_qty("BTCUSDC", 0.01, true, false, false); },
         std::string("HTTP 500 ") + ORDER + " -> " + INTERNAL},
        {"503 after a limit buy", 503, INTERNAL,
         [&] { cli.place_tp_limit("BTCUSDC", "BUY", 0.01, 59000, true, false); },
         std::string("HTTP 503 ") + ORDER + " -> " + INTERNAL},
        {"200 whose body is a page", 200, html, [&] { cli.market_buy_qty("BTCUSDC", 0.01, true, false, false); },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t acted = sim.fills().size() + sim.open_orders().size();
        // The sim acts on the request, filling or placing the order, and only then swaps its reply
        // for this status and body. The client therefore sees a failure for an order the sim
        // holds.
        sim.answer_after_acting("POST", ORDER, c.status, c.body);
        try {
            c.call();
            ADD_FAILURE() << "answered as usual";
        } catch (const std::exception& e) {
            if (!c.error.empty()) {
                EXPECT_EQ(e.what(), c.error);
            }
        }
        // Each case leaves exactly one more fill or standing order than before, whatever the
        // client made of the reply.
        EXPECT_EQ(sim.fills().size() + sim.open_orders().size(), acted + 1);
    }
    // The limit buy stands, and the two market buys each added 0.00999 BTC, 0.01998 in all.
    EXPECT_EQ(sim.open_orders().size(), 1u);
    EXPECT_EQ(btc().free, 0.01998);
    // Only those requests were answered so.
    EXPECT_EQ(refusal([&] { cli.market_buy_qty("BTCUSDC", 0.01, true, false, false); }), "");
}

TEST_F(SimTest, ALateAnswerComesAfterTheOrderWasFilled) {
    sim.set_asset("USDC", {.free = 1000.0});
    // The reply to the next POST on the order path is held back for 60000 ms, far longer than the
    // 500 ms the client waits.
    sim.answer_late("POST", ORDER, 60000);  // ends when the fake shuts down
    EXPECT_FALSE(send_alone("POST", ORDER, MARKET_BUY, std::chrono::milliseconds(500)));  // the client gave up first
    // The buy fills even though the client has given up, so the balance reaches 0.00999 while the
    // reply is still held. wait_until polls for it.
    EXPECT_TRUE(velmora::testing::wait_until([&] { return btc().free == 0.00999; }));
    // Exactly one request reached the fake, because sending alone means nothing resent it after
    // the timeout.
    EXPECT_EQ(exchange.count("POST", ORDER), 1u);
    // Only the next request was late.
    EXPECT_TRUE(send_alone("POST", ORDER, MARKET_BUY));
}

TEST_F(SimTest, ARefusalScriptedOnceWinsWithoutActing) {
    sim.set_asset("USDC", {.free = 1000.0});
    // Unlike answer_after_acting, this replaces the reply before the sim acts, so no balance
    // moves.
    sim.refuse_next("POST", ORDER, 503, R"({"code":-1001,"msg":"Internal error."})");
    EXPECT_EQ(refusal([&] { cli.market_buy_qty("BTCUSDC", 0.01, true, false, false); }),
              R"({"code":-1001,"msg":"Internal error."})");
    EXPECT_EQ(usdc().free, 1000.0);
    // The refusal is used up, so the same buy now succeeds and spends 600 of the 1000.
    EXPECT_EQ(refusal([&] { cli.market_buy_qty("BTCUSDC", 0.01, true, false, false); }), "");
    EXPECT_EQ(usdc().free, 400.0);
}

TEST(SimCut, TheOrderStandsThoughTheClientSawTheConnectionBreak) {
    // The cut is tried over plain HTTP and over TLS, both with via_proxy set.
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        FakeExchange exchange(FakeExchange::Options{.tls = tls, .via_proxy = true});
        MarginSim sim(exchange);
        LogSink log;
        const BinanceMarginClient signer(kFakeApiKey, kFakeApiSecret, log.cb(), exchange.root());
        sim.set_asset("USDC", {.free = 1000.0});
        // The next POST on the order path is acted on, and then its connection is broken instead
        // of answered.
        sim.cut_after_acting("POST", ORDER);
        // No response arrives, yet exactly one request was counted and the buy filled.
        EXPECT_FALSE(send_signed_alone(exchange, signer, "POST", ORDER, MARKET_BUY));
        EXPECT_EQ(exchange.count("POST", ORDER), 1u);
        ASSERT_EQ(sim.fills().size(), 1u);
        EXPECT_EQ(sim.asset("BTC").free, 0.00999);
        // Only that request was cut.
        EXPECT_TRUE(send_signed_alone(exchange, signer, "POST", ORDER, MARKET_BUY));
    }
    // A FakeExchange built with default options refuses to script a cut and throws logic_error.
    FakeExchange direct;
    EXPECT_THROW(direct.cut_after_acting("POST", ORDER), std::logic_error);
}

}  // namespace
