#pragma once
// Synchronous client of the exchange's REST API: public market data and the signed
// margin-account calls. The engine builds one per operation and uses it on its own thread;
// a client is never shared. The server-clock offset is process-wide and shared by all
// clients (atomics), refreshed at most every 300 s. So is the wait the exchange names: while it
// holds, no client sends anything.
#include "core/clock.h"
#include "core/json_util.h"
#include "core/log.h"
#include "exchange/exchange_wait.h"
#include "net/http_client.h"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velmora {

inline constexpr const char* BASE_URL = "https://api.binance.com";
// Every signed call waits this long at most; the exchange may act on it until then.
inline constexpr double SIGNED_TIMEOUT_S = 20.0;

// The exchange answered a signed call with a status other than 200 (or a public call with
// 400 or more). The text carries the path, never the query or signature.
class ExchangeError : public std::runtime_error {
public:
    explicit ExchangeError(const std::string& what, long status = 0, int code = 0, double wait_s = 0.0,
                           WaitSource wait_source = WaitSource::none)
        : std::runtime_error(what), _status(status), _code(code), _wait_s(wait_s), _wait_source(wait_source) {}
    long status() const { return _status; }
    int code() const { return _code; }  // the reply's "code"; 0 when it had none
    // How long the exchange asked us to stay away (its Retry-After, or the end of an IP ban),
    // finite; 0 when it named no wait or one already over.
    double wait_s() const { return _wait_s; }
    // Which of the two named the wait reported; none when wait_s() is 0.
    WaitSource wait_source() const { return _wait_source; }

private:
    long _status;
    int _code;
    double _wait_s;
    WaitSource _wait_source;
};

// The exchange cannot say whether it acted on a signed call: a 5xx answer, the codes -1006 and
// -1007 (the request reached the matching engine, its outcome is unknown), or a 200 whose body
// does not read (the call went through). An order may stand or have filled all the same.
class UnknownOutcomeError : public ExchangeError {
public:
    using ExchangeError::ExchangeError;
};

// Nothing was sent: a wait the exchange named still holds. It passes as the wait does, and the
// exchange knows nothing of the call.
class WaitHoldsError : public ExchangeError {
public:
    using ExchangeError::ExchangeError;
};

// One parameter value: text, or an integer sent in decimal.
using ParamValue = std::variant<std::string, std::int64_t>;
using ParamMap = std::vector<std::pair<std::string, ParamValue>>;

// Filters of one pair keyed by "filterType", each object as the exchange sent it.
using ExchangeFilters = Json;

class BinanceMarginClient {
public:
    BinanceMarginClient(std::string api_key, std::string api_secret, LogCallback log_cb,
                        std::string base_url = BASE_URL, std::string ca_file = {},
                        const Clock& clock = system_clock(), ExchangeWait& wait = exchange_wait());
    BinanceMarginClient(const BinanceMarginClient&) = delete;
    BinanceMarginClient& operator=(const BinanceMarginClient&) = delete;

    // Never throws on account of the network or the exchange: logs OK or FAIL. While a named
    // wait holds it sends nothing and says nothing; the offset stays as it is.
    void sync_time(bool force = false);

    // Market data (no key, no signature).
    double ticker_price(const std::string& symbol);
    const ExchangeFilters& exchange_filters(const std::string& symbol);
    Json klines_1d(const std::string& symbol, const std::string& interval = "5m", int limit = 288);

    // Margin account.
    Json margin_account_cross();
    Json margin_account_isolated(const std::string& symbol);
    double max_borrowable(const std::string& asset, const std::string& symbol, bool is_isolated);
    // True when the pair's orders are known to be gone: the bulk cancel was answered, or each
    // order its fallback listed was cancelled. Failures are absorbed either way.
    bool cancel_open_orders(const std::string& symbol, bool is_isolated) noexcept;
    Json open_orders(const std::string& symbol, bool is_isolated);
    // One order by its "orderId" (a number or text, as listed); an OCO leg takes its list along.
    Json cancel_order(const std::string& symbol, const Json& order_id, bool is_isolated);
    // What became of one order, by its "orderId" as above: the exchange's record of it, standing
    // or gone ("status" NEW, PARTIALLY_FILLED, FILLED, CANCELED, EXPIRED, ...).
    Json query_order(const std::string& symbol, const Json& order_id, bool is_isolated);
    // The pair's orders placed since `start_ms` (the exchange's epoch milliseconds), standing or
    // gone, each as query_order answers it.
    Json all_orders(const std::string& symbol, bool is_isolated, std::int64_t start_ms);
    Json borrow_repay(const std::string& asset, double amount, const std::string& action, bool is_isolated,
                      const std::string& symbol);

    // Orders.
    static std::string _side_effect_open(bool auto_borrow, bool auto_repay);
    static std::string _side_effect_close(bool auto_repay);
    Json market_buy_quote(const std::string& symbol, double quote_qty, bool is_isolated, bool auto_borrow,
                          bool auto_repay);
    Json market_buy_qty(const std::string& symbol, double qty, bool is_isolated, bool auto_borrow, bool auto_repay);
    Json market_sell_qty(const std::string& symbol, double qty, bool is_isolated, bool auto_borrow, bool auto_repay);
    Json close_long_sell(const std::string& symbol, double qty, bool is_isolated, bool auto_repay);
    Json close_short_buy(const std::string& symbol, double qty, bool is_isolated, bool auto_repay);
    Json place_tp_limit(const std::string& symbol, const std::string& side, double qty, double price,
                        bool is_isolated, bool auto_repay);
    Json place_sl_stop(const std::string& symbol, const std::string& side, double qty, double stop_price,
                       bool is_isolated, bool auto_repay);
    Json place_oco_sl_tp(const std::string& symbol, const std::string& side, double qty, double tp_price,
                         double sl_stop_price, double sl_limit_price, bool is_isolated, bool auto_repay);
    Json place_sl_stop_limit(const std::string& symbol, const std::string& side, double qty, double sl_price,
                             bool is_isolated, bool auto_repay);
    Json place_tp_take_profit_limit(const std::string& symbol, const std::string& side, double qty,
                                    double tp_price, bool is_isolated, bool auto_repay);

    // Internals, public so the wire form can be checked directly.
    net::Params _headers() const;
    std::int64_t _server_time();
    std::int64_t _ts() const;
    std::string _sign(const ParamMap& params) const;
    Json _signed(const std::string& method, const std::string& path, const std::optional<ParamMap>& params);

    std::int64_t time_offset_ms() const { return _time_offset_ms; }

    std::string api_key;
    std::string api_secret;

private:
    Json _public_get(const std::string& path, const net::Params& query, double timeout_s);
    // Throws WaitHoldsError for `path` while a named wait holds.
    void _check_wait(const std::string& path) const;
    Json _order(const std::string& path, ParamMap params, const std::string& side_effect, bool is_isolated);

    LogCallback _log;
    std::int64_t _time_offset_ms;
    std::map<std::string, ExchangeFilters> _filters_cache;
    std::string _base_url;
    const Clock& _clock;
    ExchangeWait& _wait;
    net::HttpClient _http;
};

// Process-wide clock state, exposed read-only for tests and diagnostics.
std::int64_t global_time_offset_ms();
double global_time_sync_at();

// HMAC-SHA256 of `message` under `key`, as 64 lower-case hex digits.
std::string hmac_sha256_hex(const std::string& key, const std::string& message);

}  // namespace velmora
