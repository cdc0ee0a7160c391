#pragma once
// An engine ready to trade BTCUSDC against the fake exchange. The fake keeps a scripted
// margin account that moves to its next state with each market order it fills, answers
// market orders with a fill of the quantity asked for, and answers the protective orders by
// type. An engine that trusts the test CA can mail a trade's notice to the fake SMTP server.
#include "tests/engine/engine_test_support.h"
#include "tests/support/test_support.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {

// What the account holds of BTC and USDC at one moment (debts with their interest).
struct Book {
    double free_base = 0.0;
    double borrowed_base = 0.0;
    double free_quote = 0.0;
    double borrowed_quote = 0.0;
};

inline Json asset_record(double free, double borrowed) {
    return Json{
        {"free", fixed_text(free, 8)}, {"locked", "0"}, {"borrowed", fixed_text(borrowed, 8)}, {"interest", "0"}};
}

inline Json isolated_reply(const Book& b) {
    return Json{{"assets",
                 {Json{{"symbol", "BTCUSDC"},
                       {"baseAsset", asset_record(b.free_base, b.borrowed_base)},
                       {"quoteAsset", asset_record(b.free_quote, b.borrowed_quote)}}}}};
}

inline Json cross_reply(const Book& b) {
    Json btc = asset_record(b.free_base, b.borrowed_base);
    btc["asset"] = "BTC";
    Json usdc = asset_record(b.free_quote, b.borrowed_quote);
    usdc["asset"] = "USDC";
    return Json{{"userAssets", {btc, usdc}}};
}

// Filters as exchangeInfo sends them for BTCUSDC.
inline Json filter_list(const std::string& tick = "0.01000000", const std::string& step = "0.00001000",
                        const std::string& min_qty = "0.00001000") {
    return Json::array({
        Json{{"filterType", "PRICE_FILTER"},
             {"minPrice", "0.01000000"},
             {"maxPrice", "1000000.00000000"},
             {"tickSize", tick}},
        Json{{"filterType", "LOT_SIZE"}, {"minQty", min_qty}, {"maxQty", "9000.00000000"}, {"stepSize", step}},
        Json{{"filterType", "MARKET_LOT_SIZE"},
             {"minQty", "0.00000000"},
             {"maxQty", "100.00000000"},
             {"stepSize", "0.00000000"}},
    });
}

inline std::string exchange_info(const Json& filters) {
    return Json{{"symbols", {Json{{"symbol", "BTCUSDC"}, {"filters", filters}}}}}.dump();
}

// A request's own parameters, without timestamp, recvWindow and signature.
inline std::vector<std::pair<std::string, std::string>> own_params(const RecordedRequest& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& kv : r.query)
        if (kv.first != "timestamp" && kv.first != "recvWindow" && kv.first != "signature") out.push_back(kv);
    return out;
}

// Table tests reuse one rig and reset it per case: a fake exchange that served requests
// takes a second to shut down, while its kept-alive connections time out.
struct TradeRig : EngineRig {
    // Only a rig that mails needs the test CA, which takes the openssl command a while to make.
    explicit TradeRig(bool trust_test_ca = false) : engine_ca(trust_test_ca ? test_pki().ca_cert : std::string()) {
        reset();
    }

    // A fresh engine and the default script: flat with 1000 USDC free, long after the first
    // market order, price 60000, BTCUSDC's filters, 500 USDC and 0.01 BTC borrowable, every
    // order filled at 60010.
    void reset() {
        engine.reset();
        wait = std::make_unique<ExchangeWait>();
        engine = std::make_unique<TraderEngine>(
            [this] { return settings.get(); }, [this](const std::string& l) { log(l); }, queue,
            [this] { return site_online.load(); }, exchange.root(), engine_ca, clock, *wait);
        clock.set(utc_epoch(2024, 1, 1, 12, 0, 0.0));
        Settings s = keyed_settings();
        s.leverage = 0;  // the exchange's borrowable amounts count whole
        s.sl_pct = 0;
        s.tp_pct = 0;
        settings.set(s);
        exchange.reply("GET", TICKER, 200, R"({"symbol":"BTCUSDC","price":"60000.00000000"})");
        exchange.reply("GET", EXCHANGE_INFO, 200, exchange_info(filter_list()));
        exchange.on("GET", MAX_BORROW, [](const RecordedRequest& r) {
            return Reply{200, r.param("asset") == "USDC" ? R"({"amount":"500"})" : R"({"amount":"0.01"})"};
        });
        exchange.reply("DELETE", OPEN_ORDERS, 200, "[]");
        exchange.reply("GET", OPEN_ORDERS, 200, "[]");
        exchange.reply("POST", OCO, 200, R"({"orderListId":7,"contingencyType":"OCO"})");
        exchange.on("GET", ISO_ACCOUNT, [this](const RecordedRequest&) {
            return Reply{200, isolated_reply(book()).dump()};
        });
        exchange.on("GET", CROSS_ACCOUNT, [this](const RecordedRequest&) {
            return Reply{200, cross_reply(book()).dump()};
        });
        exchange.on("POST", ORDER, [this](const RecordedRequest& r) { return order(r); });
        {
            std::lock_guard lock(_m);
            _books = {Book{.free_quote = 1000.0}, Book{.free_base = 0.02487, .borrowed_quote = 500.0}};
            _at = 0;
            _market.clear();
            _market_used = 0;
            _by_type.clear();
            _next_id = 1000;
        }
        exchange.clear_requests();
        log.clear();
    }


    // The account now, then after each filled market order.
    void books(std::vector<Book> b) {
        std::lock_guard lock(_m);
        _books = std::move(b);
        _at = 0;
    }
    // Replies to the next market orders, in order; a fill of the asked quantity after them.
    void market_replies(std::vector<Reply> r) {
        std::lock_guard lock(_m);
        _market = std::move(r);
        _market_used = 0;
    }
    // The reply to every order of this type ("STOP_LOSS_LIMIT", "TAKE_PROFIT_LIMIT").
    void order_reply(const std::string& type, Reply r) {
        std::lock_guard lock(_m);
        _by_type[type] = std::move(r);
    }

    // Every request but the clock sync, as "METHOD path".
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& r : exchange.requests())
            if (r.path != "/api/v3/time") out.push_back(r.method + " " + r.path);
        return out;
    }
    std::vector<RecordedRequest> orders() const { return exchange.requests("POST", ORDER); }
    bool all_signed() const {
        for (const auto& r : exchange.requests())
            if (r.path.rfind("/sapi/", 0) == 0 && !r.signature_ok) return false;
        return true;
    }

    void trade(const std::string& signal) { engine->_execute_trade("BTCUSDC", signal); }

    const std::string engine_ca;

private:
    Book book() {
        std::lock_guard lock(_m);
        return _books.empty() ? Book{} : _books[_at];
    }

    Reply order(const RecordedRequest& r) {
        std::lock_guard lock(_m);
        const std::string type = r.param("type").value_or("");
        if (type != "MARKET") {
            const auto it = _by_type.find(type);
            return it != _by_type.end() ? it->second : Reply{200, Json{{"orderId", ++_next_id}}.dump()};
        }
        Reply reply;
        if (_market_used < _market.size()) {
            reply = _market[_market_used++];
        } else {
            const double qty = std::stod(r.param("quantity").value_or("0"));
            reply = Reply{200, Json{{"symbol", "BTCUSDC"},
                                    {"orderId", ++_next_id},
                                    {"executedQty", fixed_text(qty, 8)},
                                    {"cummulativeQuoteQty", fixed_text(qty * 60010.0, 8)},
                                    {"status", "FILLED"},
                                    {"type", "MARKET"},
                                    {"side", r.param("side").value_or("")}}
                                   .dump()};
        }
        if (reply.status == 200 && _at + 1 < _books.size()) ++_at;
        return reply;
    }

    mutable std::mutex _m;
    std::vector<Book> _books;
    size_t _at = 0;
    std::vector<Reply> _market;
    size_t _market_used = 0;
    std::map<std::string, Reply> _by_type;
    long long _next_id = 1000;
};

}  // namespace velmora::testing
