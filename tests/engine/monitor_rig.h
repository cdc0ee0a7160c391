#pragma once
// An armed engine whose position monitor is stepped by hand against the fake exchange. The
// margin account it answers with is set by the test and may change under a repay, so the
// monitor's reads before and after one can be told apart.
#include "tests/engine/engine_test_support.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

inline constexpr double T0 = 1'704'110'400.0;  // 2024-01-01T12:00:00Z

struct Account {
    double borrowed_base = 0.0;
    double borrowed_quote = 0.0;
    double free_base = 0.0;
    double free_quote = 0.0;
};

// One asset record as the exchange writes it: decimal text with eight places.
inline Json asset_record(const std::string& name, double borrowed, double free) {
    return Json{{"asset", name},
                {"borrowed", fixed_text(borrowed, 8)},
                {"free", fixed_text(free, 8)},
                {"interest", "0.00000000"},
                {"locked", "0.00000000"}};
}

inline Json isolated_reply(const std::string& symbol, const std::string& base, const std::string& quote,
                           const Account& a) {
    return Json{{"assets",
                 {Json{{"baseAsset", asset_record(base, a.borrowed_base, a.free_base)},
                       {"quoteAsset", asset_record(quote, a.borrowed_quote, a.free_quote)},
                       {"symbol", symbol}}}}};
}

inline Json cross_reply(const std::string& base, const std::string& quote, const Account& a) {
    return Json{
        {"userAssets",
         {asset_record(base, a.borrowed_base, a.free_base), asset_record(quote, a.borrowed_quote, a.free_quote)}}};
}

// Tables of cases share one rig and call restart() per case: a fresh engine, armed, at T0,
// with the default replies, against the same fake exchange (whose teardown is the slow part).
struct MonitorRig : EngineRig {
    MonitorRig() : EngineRig(T0) {
        auto account = [this](const RecordedRequest& r, bool isolated) {
            std::lock_guard lock(_m);
            const Account& a = current();
            if (_fail) return Reply{429, R"({"code":-1003,"msg":"Too many requests."})"};
            const Json body = isolated ? isolated_reply(r.param("symbols").value_or(""), _base, _quote, a)
                                       : cross_reply(_base, _quote, a);
            return Reply{200, body.dump()};
        };
        exchange.on("GET", ISO_ACCOUNT, [account](const RecordedRequest& r) { return account(r, true); });
        exchange.on("GET", CROSS_ACCOUNT, [account](const RecordedRequest& r) { return account(r, false); });
        restart();
    }

    // Protection percentages off, so a test of the monitor alone is not joined by the guard.
    // What the ticker answers from now on.
    void set_price(const std::string& price) {
        exchange.reply("GET", TICKER, 200, Json{{"symbol", "BTCUSDC"}, {"price", price}}.dump());
    }

    void restart() {
        engine.reset();
        wait = std::make_unique<ExchangeWait>();
        engine = std::make_unique<TraderEngine>(
            [this] { return settings.get(); }, [this](const std::string& l) { log(l); }, queue,
            [this] { return site_online.load(); }, exchange.root(), std::string(), clock, *wait);
        Settings s = keyed_settings();
        s.sl_pct = 0.0;
        s.tp_pct = 0.0;
        settings.set(s);
        site_online = true;
        clock.set(T0);
        set_price("60000.00000000");
        exchange.reply("GET", OPEN_ORDERS, 200, "[]");
        exchange.reply("DELETE", OPEN_ORDERS, 200, "[]");
        exchange.reply("POST", REPAY, 200, R"({"tranId":100000001})");
        {
            std::lock_guard lock(_m);
            _account = Account{};
            _after_repay.reset();
            _repays = 0;
            _fail = false;
            _base = "BTC";
            _quote = "USDC";
            _read_at.clear();
        }
        engine->enable_trading(true);
        exchange.clear_requests();
        log.clear();
    }

    void set_account(const Account& a) {
        std::lock_guard lock(_m);
        _account = a;
    }
    void set_assets(const std::string& base, const std::string& quote) {
        std::lock_guard lock(_m);
        _base = base;
        _quote = quote;
    }
    void fail_account_reads(bool fail) {
        std::lock_guard lock(_m);
        _fail = fail;
    }
    // A repay seen by the fake makes the account answer with `after` from then on.
    void account_after_repay(const Account& after, int repay_status = 200) {
        {
            std::lock_guard lock(_m);
            _after_repay = after;
        }
        exchange.on("POST", REPAY, [this, repay_status](const RecordedRequest&) {
            std::lock_guard lock(_m);
            if (repay_status == 200) ++_repays;
            return Reply{repay_status, repay_status == 200 ? R"({"tranId":100000001})"
                                                           : R"({"code":-3041,"msg":"Balance is not enough"})"};
        });
    }
    void run_at(double t) {
        clock.set(t);
        engine->_tick_position_monitor();
    }
    // Clock readings at each account read the fake answered.
    std::vector<double> account_reads() {
        std::lock_guard lock(_m);
        return _read_at;
    }

private:
    const Account& current() {
        _read_at.push_back(clock.now());
        return _repays > 0 && _after_repay ? *_after_repay : _account;
    }

    std::mutex _m;
    Account _account;
    std::optional<Account> _after_repay;
    int _repays = 0;
    bool _fail = false;
    std::string _base = "BTC";
    std::string _quote = "USDC";
    std::vector<double> _read_at;
};

}  // namespace velmora::testing
