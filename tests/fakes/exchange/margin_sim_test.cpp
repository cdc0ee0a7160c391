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
using velmora::testing::SimAsset;
using velmora::testing::SimOrder;

namespace {

const char* const ORDER = "/sapi/v1/margin/order";
const char* const INSUFFICIENT = R"({"code":-2010,"msg":"Account has insufficient balance for requested action."})";
const char* const LOT = R"({"code":-1013,"msg":"Filter failure: LOT_SIZE"})";

// The exchange's error body when `call` is refused, "" when it is accepted.
std::string refusal(const std::function<void()>& call) {
    try {
        call();
        return "";
    } catch (const velmora::ExchangeError& e) {
        const std::string what = e.what();
        return what.substr(what.find("-> ") + 3);
    }
}

// A signed request sent on a connection of its own, so nothing can send it again; false when no
// reply came within `timeout`.
bool send_signed_alone(const FakeExchange& exchange, const BinanceMarginClient& signer, const std::string& method,
                       const std::string& path, const ParamMap& params,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    ParamMap p = params;
    p.emplace_back("timestamp", signer._ts());
    p.emplace_back("recvWindow", std::int64_t{60000});
    httplib::Client c(exchange.root());
    if (!exchange.ca_file().empty()) c.set_ca_cert_path(exchange.ca_file().c_str());
    c.enable_server_certificate_verification(true);
    c.set_read_timeout(timeout);
    const httplib::Headers h{{"X-MBX-APIKEY", kFakeApiKey}};
    const std::string target = path + "?" + signer._sign(p);
    const auto res = method == "POST" ? c.Post(target, h, std::string(), "text/plain") : c.Delete(target, h);
    return static_cast<bool>(res);
}

const ParamMap MARKET_BUY{{"symbol", std::string("BTCUSDC")},
                          {"side", std::string("BUY")},
                          {"type", std::string("MARKET")},
                          {"quantity", std::string("0.01000000")}};

// A BTCUSDC account at 60000 reached through the real exchange client.
class SimTest : public ::testing::Test {
protected:
    SimTest() : sim(exchange) {}

    SimAsset btc() const { return sim.asset("BTC"); }
    SimAsset usdc() const { return sim.asset("USDC"); }

    bool send_alone(const std::string& method, const std::string& path, const ParamMap& params,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return send_signed_alone(exchange, cli, method, path, params, timeout);
    }

    FakeExchange exchange;
    MarginSim sim;
    LogSink log;
    BinanceMarginClient cli{kFakeApiKey, kFakeApiSecret, log.cb(), exchange.root()};
};

TEST_F(SimTest, QuantitiesMustBeWholeLotStepsOfAtLeastTheMinimumAndPricesWholeTicks) {
    sim.set_asset("USDC", {.free = 100000.0});
    sim.set_asset("BTC", {.free = 1.0});
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string refused;  // "" when accepted
    } cases[] = {
        {"half a step", [&] { cli.market_buy_qty("BTCUSDC", 0.000015, false, false, false); }, LOT},
        {"two steps", [&] { cli.market_buy_qty("BTCUSDC", 0.00002, false, false, false); }, ""},
        {"the minimum itself", [&] { cli.market_sell_qty("BTCUSDC", 0.00001, false, false, false); }, ""},
        {"below the minimum", [&] { cli.market_sell_qty("BTCUSDC", 0.000005, false, false, false); }, LOT},
        {"a step plus a hair", [&] { cli.close_long_sell("BTCUSDC", 0.01000001, false, false); }, LOT},
        {"price off the tick",
         [&] { cli.place_tp_take_profit_limit("BTCUSDC", "SELL", 0.001, 61000.005, false, false); },
         R"({"code":-1013,"msg":"Filter failure: PRICE_FILTER"})"},
        {"stop price off the tick", [&] { cli.place_sl_stop("BTCUSDC", "SELL", 0.001, 59000.001, false, false); },
         R"({"code":-1013,"msg":"Filter failure: PRICE_FILTER"})"},
        {"OCO quantity off the step",
         [&] { cli.place_oco_sl_tp("BTCUSDC", "SELL", 0.0010001, 61000, 59000, 59000, false, false); }, LOT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refusal(c.call), c.refused);
    }
    EXPECT_EQ(sim.fills().size(), 2u);
    EXPECT_TRUE(sim.open_orders().empty());
}

TEST_F(SimTest, TheFeeIsTakenFromTheAssetReceived) {
    sim.set_asset("USDC", {.free = 1000.0});
    const Json buy = cli.market_buy_qty("BTCUSDC", 0.01, false, false, false);
    EXPECT_EQ(buy["executedQty"], "0.01000000");
    EXPECT_EQ(buy["cummulativeQuoteQty"], "600.00000000");
    EXPECT_EQ(buy["status"], "FILLED");
    EXPECT_EQ(buy["fills"][0]["commission"], "0.00001000");
    EXPECT_EQ(buy["fills"][0]["commissionAsset"], "BTC");
    EXPECT_EQ(btc().free, 0.00999);
    EXPECT_EQ(usdc().free, 400.0);

    // Selling everything bought is refused: the fee left less than was bought.
    EXPECT_EQ(refusal([&] { cli.close_long_sell("BTCUSDC", 0.01, false, false); }), INSUFFICIENT);
    const Json sell = cli.close_long_sell("BTCUSDC", 0.00999, false, false);
    EXPECT_EQ(sell["fills"][0]["commission"], "0.59940000");
    EXPECT_EQ(sell["fills"][0]["commissionAsset"], "USDC");
    EXPECT_EQ(btc().free, 0.0);
    EXPECT_EQ(usdc().free, 998.8006);
}

TEST_F(SimTest, AutomaticBorrowingLendsTheShortfallAndAutomaticRepayPaysInterestFirst) {
    sim.set_asset("USDC", {.free = 100.0});
    sim.set_max_borrowable("USDC", 1000.0);
    EXPECT_EQ(cli.max_borrowable("USDC", "BTCUSDC", true), 1000.0);

    // Without borrowing, or beyond what may be borrowed, the buy is refused and nothing moves.
    EXPECT_EQ(refusal([&] { cli.market_buy_qty("BTCUSDC", 0.01, true, false, false); }), INSUFFICIENT);
    EXPECT_EQ(refusal([&] { cli.market_buy_qty("BTCUSDC", 0.02, true, true, false); }), INSUFFICIENT);
    EXPECT_EQ(usdc().borrowed, 0.0);

    const Json buy = cli.market_buy_qty("BTCUSDC", 0.01, true, true, false);  // MARGIN_BUY
    EXPECT_EQ(buy["marginBuyBorrowAsset"], "USDC");
    EXPECT_EQ(usdc().borrowed, 500.0);
    EXPECT_EQ(usdc().free, 0.0);
    EXPECT_EQ(sim.max_borrowable("USDC"), 500.0);
    EXPECT_EQ(btc().free, 0.00999);

    sim.add_interest("USDC", 1.5);
    const Json acct = cli.margin_account_isolated("BTCUSDC");
    EXPECT_EQ(acct["assets"][0]["quoteAsset"]["borrowed"], "500.00000000");
    EXPECT_EQ(acct["assets"][0]["quoteAsset"]["interest"], "1.50000000");
    EXPECT_EQ(acct["assets"][0]["baseAsset"]["free"], "0.00999000");

    // 599.4 received, 0.5994 fee: the rest pays 1.5 interest, then the 500 principal.
    cli.close_long_sell("BTCUSDC", 0.00999, true, true);  // AUTO_REPAY
    EXPECT_EQ(usdc().interest, 0.0);
    EXPECT_EQ(usdc().borrowed, 0.0);
    EXPECT_EQ(usdc().free, 97.3006);
    EXPECT_EQ(sim.max_borrowable("USDC"), 1000.0);

    // The same balances answer the cross account's shape.
    const Json cross = cli.margin_account_cross();
    for (const Json& row : cross["userAssets"])
        if (row["asset"] == "USDC") {
            EXPECT_EQ(row["borrowed"], "0.00000000");
        }
}

TEST_F(SimTest, BorrowAndRepayMoveFreeAndDebt) {
    sim.set_asset("BTC", {.free = 0.001, .borrowed = 0.01, .interest = 0.0001});
    sim.set_max_borrowable("BTC", 0.02);
    EXPECT_EQ(refusal([&] { cli.borrow_repay("BTC", 0.01, "REPAY", true, "BTCUSDC"); }),
              R"({"code":-3041,"msg":"Balance is not enough"})");
    EXPECT_EQ(refusal([&] {
                  cli._signed("POST", "/sapi/v1/margin/borrow-repay",
                              ParamMap{{"asset", std::string("BTC")},
                                       {"amount", std::string("0.03")},
                                       {"type", std::string("BORROW")}});
              }),
              R"({"code":-3006,"msg":"Your borrow amount has exceed maximum borrow amount."})");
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
        EXPECT_EQ(refusal([&] { cli.place_sl_stop_limit("BTCUSDC", side, 0.001, 60000, false, false); }),
                  R"({"code":-2010,"msg":"Order would trigger immediately."})");
    }

    const Json stop = cli.place_sl_stop_limit("BTCUSDC", "SELL", 0.01, 59000, false, true);
    EXPECT_TRUE(stop.contains("orderId"));
    EXPECT_FALSE(stop.contains("status"));  // a stop is acknowledged, not reported in full
    EXPECT_EQ(btc().free, 0.0);
    EXPECT_EQ(btc().locked, 0.01);
    // The same coins cannot be sold twice.
    EXPECT_EQ(refusal([&] { cli.place_tp_take_profit_limit("BTCUSDC", "SELL", 0.01, 61000, false, true); }),
              INSUFFICIENT);
    EXPECT_EQ(refusal([&] { cli.close_long_sell("BTCUSDC", 0.01, false, true); }), INSUFFICIENT);

    // A buy locks its quantity at its limit price.
    const Json limit = cli.place_tp_limit("BTCUSDC", "BUY", 0.01, 59000.5, false, false);
    EXPECT_EQ(limit["status"], "NEW");
    EXPECT_EQ(limit["fills"], Json::array());
    EXPECT_EQ(usdc().locked, 590.005);
    const Json listed = cli.open_orders("BTCUSDC", false);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["type"], "STOP_LOSS_LIMIT");
    EXPECT_EQ(listed[0]["stopPrice"], "59000.00000000");
    EXPECT_EQ(listed[0]["orderListId"], -1);
    EXPECT_EQ(listed[1]["price"], "59000.50000000");

    const Json cancelled =
        cli._signed("DELETE", "/sapi/v1/margin/openOrders", ParamMap{{"symbol", std::string("BTCUSDC")}});
    EXPECT_EQ(cancelled.size(), 2u);
    EXPECT_EQ(cancelled[0]["status"], "CANCELED");
    EXPECT_EQ(btc().free, 0.01);
    EXPECT_EQ(usdc().free, 1000.0);
    EXPECT_EQ(usdc().locked, 0.0);
    // Nothing left to cancel: the exchange's unknown-order refusal.
    EXPECT_EQ(refusal([&] {
                  cli._signed("DELETE", "/sapi/v1/margin/openOrders", ParamMap{{"symbol", std::string("BTCUSDC")}});
              }),
              R"({"code":-2011,"msg":"Unknown order sent."})");
}

TEST_F(SimTest, AnOcoLocksOnceForBothLegsAndGoesWholeWhenALegGoes) {
    sim.set_asset("BTC", {.free = 0.01});
    sim.set_asset("USDC", {.free = 1000.0});
    EXPECT_EQ(refusal([&] { cli.place_oco_sl_tp("BTCUSDC", "SELL", 0.01, 59500, 59000, 59000, false, true); }),
              R"({"code":-2010,"msg":"The relationship of the prices for the orders is not correct."})");

    const Json oco = cli.place_oco_sl_tp("BTCUSDC", "SELL", 0.01, 61000, 59000, 58990, false, true);
    EXPECT_EQ(oco["contingencyType"], "OCO");
    EXPECT_EQ(oco["orderReports"][0]["type"], "STOP_LOSS_LIMIT");
    EXPECT_EQ(oco["orderReports"][1]["type"], "LIMIT_MAKER");
    const std::vector<SimOrder> legs = sim.open_orders();
    ASSERT_EQ(legs.size(), 2u);
    EXPECT_EQ(legs[0].order_list_id, legs[1].order_list_id);
    EXPECT_EQ(legs[0].price, 58990.0);
    EXPECT_EQ(legs[0].stop_price, 59000.0);
    EXPECT_EQ(btc().locked, 0.01);

    // Cancelling one leg cancels the list and frees the coins once.
    cli._signed("DELETE", ORDER,
                ParamMap{{"symbol", std::string("BTCUSDC")}, {"orderId", std::int64_t{legs[1].order_id}}});
    EXPECT_TRUE(sim.open_orders().empty());
    EXPECT_EQ(btc().free, 0.01);
    EXPECT_EQ(btc().locked, 0.0);

    // A buy OCO locks the quantity at the dearer of its prices; its take-profit leg filling
    // takes the stop with it and gives back what the fill did not spend.
    cli.place_oco_sl_tp("BTCUSDC", "BUY", 0.01, 59000, 61000, 61000, false, false);
    EXPECT_EQ(usdc().locked, 610.0);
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
        double qty, quote_locked, quote_left, debt_left, btc_free;
    } cases[] = {{0.01001, 610.61, 589.39, 0.00000001, 0.0}, {0.01002, 611.22, 588.78, 0.0, 0.00000998}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.qty);
        sim.set_price(60000);
        sim.set_asset("BTC", {.borrowed = 0.01});
        sim.set_asset("USDC", {.free = 1200.0});
        cli.place_sl_stop_limit("BTCUSDC", "BUY", c.qty, 61000, true, true);
        EXPECT_EQ(usdc().locked, c.quote_locked);
        sim.set_price(60999.99);
        EXPECT_EQ(sim.open_orders().size(), 1u);
        sim.set_price(61500);
        EXPECT_TRUE(sim.open_orders().empty());
        EXPECT_EQ(btc().borrowed, c.debt_left);
        EXPECT_EQ(btc().free, c.btc_free);
        EXPECT_EQ(usdc().free, c.quote_left);
        EXPECT_EQ(usdc().locked, 0.0);
    }
}

TEST_F(SimTest, ALateAnswerComesAfterTheOrderWasFilled) {
    sim.set_asset("USDC", {.free = 1000.0});
    sim.answer_late("POST", ORDER, 60000);  // ends when the fake shuts down
    EXPECT_FALSE(send_alone("POST", ORDER, MARKET_BUY, std::chrono::milliseconds(500)));  // the client gave up first
    EXPECT_TRUE(velmora::testing::wait_until([&] { return btc().free == 0.00999; }));
    EXPECT_EQ(exchange.count("POST", ORDER), 1u);
    // Only the next request was late.
    EXPECT_TRUE(send_alone("POST", ORDER, MARKET_BUY));
}

TEST_F(SimTest, ARefusalScriptedOnceWinsWithoutActing) {
    sim.set_asset("USDC", {.free = 1000.0});
    sim.refuse_next("POST", ORDER, 503, R"({"code":-1001,"msg":"Internal error."})");
    EXPECT_EQ(refusal([&] { cli.market_buy_qty("BTCUSDC", 0.01, false, false, false); }),
              R"({"code":-1001,"msg":"Internal error."})");
    EXPECT_EQ(usdc().free, 1000.0);
    EXPECT_EQ(refusal([&] { cli.market_buy_qty("BTCUSDC", 0.01, false, false, false); }), "");
    EXPECT_EQ(usdc().free, 400.0);
}

TEST(SimCut, TheOrderStandsThoughTheClientSawTheConnectionBreak) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        FakeExchange exchange(FakeExchange::Options{.tls = tls, .via_proxy = true});
        MarginSim sim(exchange);
        LogSink log;
        const BinanceMarginClient signer(kFakeApiKey, kFakeApiSecret, log.cb(), exchange.root());
        sim.set_asset("USDC", {.free = 1000.0});
        sim.cut_after_acting("POST", ORDER);
        EXPECT_FALSE(send_signed_alone(exchange, signer, "POST", ORDER, MARKET_BUY));
        EXPECT_EQ(exchange.count("POST", ORDER), 1u);
        ASSERT_EQ(sim.fills().size(), 1u);
        EXPECT_EQ(sim.asset("BTC").free, 0.00999);
        // Only that request was cut.
        EXPECT_TRUE(send_signed_alone(exchange, signer, "POST", ORDER, MARKET_BUY));
    }
    FakeExchange direct;
    EXPECT_THROW(direct.cut_after_acting("POST", ORDER), std::logic_error);
}

}  // namespace
