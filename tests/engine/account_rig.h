#pragma once
// An engine trading on the fake exchange's simulated margin account, and what a protected
// position looks like there.
#include "net/http_client.h"
#include "tests/engine/engine_test_support.h"
#include "tests/fakes/exchange/margin_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace velmora::testing {

// The exchange's answer to too much request weight (HTTP 429).
inline const std::string TOO_MANY =
    R"({"code":-1003,"msg":"Too much request weight used; current limit is 6000 request weight per 1 MINUTE."})";
// Its answer when it could not process a request (with a 5xx).
inline const std::string INTERNAL_ERROR =
    R"({"code":-1001,"msg":"Internal error; unable to process your request. Please try again."})";

// An armed engine trading BTCUSDC on a simulated isolated account: 1000 USDC of its own,
// 500 USDC or 0.01 BTC more to borrow, price 60000, stop-loss 1 % and take-profit 2 %.
struct AccountRig : EngineRig {
    // Through the fake's proxy, so a connection can be cut after the exchange acted.
    AccountRig() : EngineRig(utc_epoch(2024, 1, 1, 12, 0, 0.0), FakeExchange::Options{.via_proxy = true}), sim(exchange) {
        sim.set_asset("USDC", SimAsset{.free = 1000.0});
        sim.set_max_borrowable("USDC", 500.0);
        sim.set_max_borrowable("BTC", 0.01);
        Settings s = keyed_settings();
        s.leverage = 0;
        s.sl_pct = 1.0;
        s.tp_pct = 2.0;
        settings.set(s);
        engine->enable_trading(true);
        log.clear();
    }

    void trade(const std::string& signal) { engine->_execute_trade("BTCUSDC", signal); }
    void monitor_at(double t) {
        clock.set(t);
        engine->_tick_position_monitor();
    }

    double held(const std::string& asset) const {
        const SimAsset a = sim.asset(asset);
        return a.free + a.locked;
    }
    double debt(const std::string& asset) const {
        const SimAsset a = sim.asset(asset);
        return a.borrowed + a.interest;
    }
    std::vector<SimOrder> standing(const std::string& side) const {
        std::vector<SimOrder> out;
        for (const auto& o : sim.open_orders())
            if (o.side == side) out.push_back(o);
        return out;
    }
    size_t lines_with(const std::string& head) const { return log.count_prefix(head); }
    // Orders sent: lone ones and OCO lists.
    size_t order_posts() const { return exchange.count("POST", ORDER) + exchange.count("POST", OCO); }
    // Market orders filled, of one side or ("") of both.
    size_t market_fills(const std::string& side = "") const {
        size_t n = 0;
        for (const auto& f : sim.fills()) n += f.type == "MARKET" && (side.empty() || f.side == side) ? 1 : 0;
        return n;
    }

    // `n` monitor runs, `every` seconds apart.
    void runs(int n, double every = 3.0) {
        for (int i = 0; i < n; ++i) monitor_at(clock.now() + every);
    }
    // What the standing sells would sell if all of them filled (an OCO's legs sell the same coins once).
    double standing_sells() const {
        double qty = 0.0;
        std::vector<long long> lists;
        for (const auto& o : standing("SELL")) {
            if (o.order_list_id >= 0) {
                if (std::find(lists.begin(), lists.end(), o.order_list_id) != lists.end()) continue;
                lists.push_back(o.order_list_id);
            }
            qty += o.qty - o.executed_qty;
        }
        return qty;
    }
    // The next listing of the pair's orders answered as the exchange gives it, edited.
    void next_listing_edited(const std::function<void(Json&)>& edit) {
        Json listing = client().open_orders("BTCUSDC", true);
        edit(listing);
        sim.refuse_next("GET", OPEN_ORDERS, 200, listing.dump());
    }

    MarginSim sim;
};

// The exchange's filters, answered as they are; the first read after `armed` is set runs `then` as
// the request arrives. The guard reads them between its listing of the orders and its cancel.
inline void on_filters(AccountRig& rig, std::atomic<bool>& armed, std::function<void()> then) {
    net::HttpClient http;
    const std::string body = http.get(rig.exchange.root() + EXCHANGE_INFO, {{"symbol", "BTCUSDC"}}).body;
    rig.exchange.on("GET", EXCHANGE_INFO, [body, &armed, then](const RecordedRequest&) {
        if (armed.exchange(false)) then();
        return Reply{200, body};
    });
}

// The protection of a long sells no more than the account holds; a short's buys back at least
// the whole base debt once the fee is taken. Every protective order of the position is one leg
// of one OCO order: two separate ones could both fill.
inline void expect_protected(const AccountRig& rig, const std::string& pos) {
    const bool is_long = pos == "long";
    const auto orders = rig.standing(is_long ? "SELL" : "BUY");
    ASSERT_EQ(orders.size(), 2u) << pos;
    EXPECT_EQ(orders[0].order_list_id, orders[1].order_list_id);
    EXPECT_GE(orders[0].order_list_id, 0);
    EXPECT_TRUE(rig.standing(is_long ? "BUY" : "SELL").empty());
    for (const auto& o : orders) {
        if (is_long)
            EXPECT_LE(o.qty, rig.held("BTC") + 1e-12);
        else
            EXPECT_GE(o.qty * (1.0 - rig.sim.options().fee_rate), rig.debt("BTC") - 1e-12);
    }
    EXPECT_EQ(rig.lines_with("⚠️ SL/TP"), 0u);
}

}  // namespace velmora::testing
