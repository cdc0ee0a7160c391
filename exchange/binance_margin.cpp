/*
 * A margin REST client: public market data goes out unsigned through _public_get, account and
 * order calls through _signed, which stamps, signs and sends them with the API key header. Both
 * kinds first consult the shared ExchangeWait and throw WaitHoldsError while it holds. Any error
 * reply records the wait it named there, so later calls on every client sharing that wait are held
 * back as well. The server-clock offset is kept process-wide in two atomics, refreshed by
 * sync_time at most once per SYNC_WINDOW_S unless forced or reset by a clock-off reply. The order
 * methods only build parameter lists and pick a side-effect type before handing them to _order.
 */
#include "exchange/binance_margin.h"

#include "core/local_time.h"
#include "core/text.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace velmora {

namespace {

// A sync younger than this is reused: with the last sync at 1000.0 s, a call at 1200.0 reuses it,
// while one at 1301.0 asks the server again.
constexpr double SYNC_WINDOW_S = 300.0;
// Sent as recvWindow with every signed request.
constexpr std::int64_t RECV_WINDOW_MS = 60000;
constexpr double PUBLIC_TIMEOUT_S = 10.0;
constexpr double KLINES_TIMEOUT_S = 12.0;

// Shared by every client of the process. A sync writes the offset before the moment, so a
// reader that sees the new moment also sees the new offset.
std::atomic<std::int64_t> GLOBAL_TIME_OFFSET_MS{0};
// Epoch seconds of the last successful sync; 0.0 reads as none, since any clock now exceeds 0 by
// more than the window, so the next sync_time is due.
std::atomic<double> GLOBAL_TIME_SYNC_AT{0.0};

// Strings pass unchanged; anything else is read as the int64 alternative, so 60000 is sent as
// "60000".
std::string text_of(const ParamValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    return std::to_string(std::get<std::int64_t>(v));
}

// Quantities and prices travel as fixed-point text with eight decimals.
std::string amount8(double v) {
    // Refusing NaN and infinities here means no request is even built with such an amount.
    if (!std::isfinite(v)) throw std::runtime_error("amount is not a finite number: " + real_text(v));
    return fixed_text(v, 8);
}

// isIsolated travels as upper-case text on every call that takes it.
std::string iso_flag(bool is_isolated) { return is_isolated ? "TRUE" : "FALSE"; }

// One order of the pair named by its "orderId", sent as listed: a number, or else its text.
ParamMap order_params(const std::string& symbol, const Json& order_id, bool is_isolated) {
    // An integer id keeps its numeric form, so it is signed as plain digits.
    const ParamValue id =
        order_id.is_number_integer() ? ParamValue(order_id.get<std::int64_t>()) : ParamValue(json_text(order_id));
    return ParamMap{{"symbol", symbol}, {"orderId", id}, {"isIsolated", iso_flag(is_isolated)}};
}

// The "code" of an error reply; 0 where the body has none.
int reply_code(const std::string& body) {
    // An unparsable body, a non-object or a non-integer "code" all give 0, so an HTML or empty
    // error page counts as carrying no code.
    try {
        const Json j = parse_json(body);
        if (!j.is_object()) return 0;
        if (const auto c = j.find("code"); c != j.end() && c->is_number_integer()) return c->get<int>();
    } catch (const std::exception&) {
    }
    return 0;
}

// The timestamp was outside recvWindow or ahead of the server: our clock is off.
constexpr int CLOCK_OFF = -1021;

// -1006: an unexpected response from the message bus; -1007: a time-out waiting for the
// backend. In both the exchange says the execution status is unknown, as with any 5xx.
bool outcome_unknown(long status, int code) { return status >= 500 || code == -1006 || code == -1007; }

// The exchange's word that the order it was asked to cancel is not (or no longer) there.
constexpr int UNKNOWN_ORDER = -2011;

}  // namespace

// Readers of the process-wide clock state, for callers outside this file.
std::int64_t global_time_offset_ms() { return GLOBAL_TIME_OFFSET_MS.load(); }
double global_time_sync_at() { return GLOBAL_TIME_SYNC_AT.load(); }

// Returns the digest as lowercase hex; SHA-256 gives 32 bytes, so the result is 64 characters.
std::string hmac_sha256_hex(const std::string& key, const std::string& message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // HMAC returns null on failure, which becomes an exception rather than an empty signature.
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &len))
        throw std::runtime_error("HMAC-SHA256 failed");
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // High nibble first, then low: a byte 0x3A becomes "3a".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

// The client starts from the process-wide offset, so it signs with the last sync's offset even
// before its own sync_time runs.
BinanceMarginClient::BinanceMarginClient(std::string api_key_, std::string api_secret_, LogCallback log_cb,
                                         std::string base_url, std::string ca_file, const Clock& clock,
                                         ExchangeWait& wait)
    : api_key(std::move(api_key_)),
      api_secret(std::move(api_secret_)),
      _log(std::move(log_cb)),
      _time_offset_ms(GLOBAL_TIME_OFFSET_MS.load()),
      _base_url(std::move(base_url)),
      _clock(clock),
      _wait(wait),
      _http(std::move(ca_file)) {}

net::Params BinanceMarginClient::_headers() const { return {{"X-MBX-APIKEY", api_key}}; }

// Throws only while the clock is strictly before the recorded end; an end already past, and a NaN
// end, let the request through.
void BinanceMarginClient::_check_wait(const std::string& path) const {
    const double until = _wait.until();
    if (!(_clock.now() < until)) return;
    throw WaitHoldsError("l'exchange chiede di attendere fino alle " + local_time_text(until) + " (ora locale): " +
                         path + " non inviato");
}

// Public requests never throw UnknownOutcomeError: any status from 400 up records the named wait,
// using _ts() as server time, and throws ExchangeError with the body quoted.
Json BinanceMarginClient::_public_get(const std::string& path, const net::Params& query, double timeout_s) {
    _check_wait(path);
    const auto resp = _http.get(_base_url + path, query, timeout_s);
    if (resp.status >= 400) {
        _wait.record(_clock.now(), reply_wait(resp.retry_after_s, resp.body, _ts()).s);
        throw ExchangeError("HTTP " + std::to_string(resp.status) + " " + path + " -> " + resp.body);
    }
    return parse_json(resp.body);
}

// A serverTime that is not an integer is refused, so the offset is never computed from text or a
// fraction.
std::int64_t BinanceMarginClient::_server_time() {
    const Json body = _public_get("/api/v3/time", {}, PUBLIC_TIMEOUT_S);
    const Json& st = body.at("serverTime");
    if (!st.is_number_integer()) throw std::runtime_error("serverTime is not an integer: " + json_text(st));
    return st.get<std::int64_t>();
}

// Not forced and within the window, the client just adopts the shared offset. When due but a wait
// holds, it returns without a request and keeps the offset it had.
void BinanceMarginClient::sync_time(bool force) {
    const double now = _clock.now();
    if (!force && now - GLOBAL_TIME_SYNC_AT.load() < SYNC_WINDOW_S) {
        _time_offset_ms = GLOBAL_TIME_OFFSET_MS.load();
        return;
    }
    // Due or not, the clock request waits with everything else.
    if (_wait.holds(now)) return;
    std::string failure;
    try {
        const std::int64_t st = _server_time();
        // Local time is read after the reply arrives, so the offset absorbs the request's latency:
        // serverTime 10500 read at local 10000 ms gives an offset of 500, and _ts then adds 500.
        const auto local_ms = static_cast<std::int64_t>(std::floor(_clock.now() * 1000.0));
        const std::int64_t off = st - local_ms;
        _time_offset_ms = off;
        GLOBAL_TIME_OFFSET_MS.store(off);
        // The sync moment stored is the one read before the request, so the window counts from
        // when the sync began.
        GLOBAL_TIME_SYNC_AT.store(now);
    } catch (const std::exception& e) {
        // An empty message is replaced so that an empty failure string always means success below.
        failure = e.what();
        if (failure.empty()) failure = "unknown error";
    }
    if (failure.empty()) {
        // On failure neither atomic changes, so the next call tries again at once.
        try {
            if (_log) _log("⏱️ Time sync OK (cache 5m).");
        } catch (...) {
        }
        return;
    }
    // Unlike the success line, this log call is not guarded, so a throwing callback leaves
    // sync_time with its exception.
    if (_log) _log("⚠️ Time sync FAIL (fallback local): " + failure);
}

// Local milliseconds, floored, plus this client's offset: the moment the exchange is told a
// request was made.
std::int64_t BinanceMarginClient::_ts() const {
    return static_cast<std::int64_t>(std::floor(_clock.now() * 1000.0)) + _time_offset_ms;
}

// The query is encoded in the parameters' own order and the signature covers exactly that text,
// appended last.
std::string BinanceMarginClient::_sign(const ParamMap& params) const {
    net::Params text_params;
    text_params.reserve(params.size());
    for (const auto& [k, v] : params) text_params.emplace_back(k, text_of(v));
    const std::string qs = net::form_encode(text_params);
    return qs + "&signature=" + hmac_sha256_hex(api_secret, qs);
}

// The order of steps matters: key checks, the wait, the clock sync, the wait again, and only then
// the timestamp, so the stamp uses the offset just synced.
Json BinanceMarginClient::_signed(const std::string& method, const std::string& path,
                                  const std::optional<ParamMap>& params) {
    // A line break in the key would add a header of its own to the request; a secret with one
    // was pasted wrong. Either way nothing goes out, not even the clock request.
    if (has_control(api_key)) throw std::runtime_error("API key holds a control character: refused, nothing sent");
    if (has_control(api_secret))
        throw std::runtime_error("API secret holds a control character: refused, nothing sent");
    _check_wait(path);
    sync_time();
    // The clock request may itself have been answered with a wait: that holds this call too.
    _check_wait(path);
    // put replaces a key the caller already gave, so each request carries exactly one timestamp
    // and one recvWindow.
    ParamMap p = params.value_or(ParamMap{});
    auto put = [&p](const std::string& key, ParamValue value) {
        for (auto& [k, v] : p)
            if (k == key) {
                v = std::move(value);
                return;
            }
        p.emplace_back(key, std::move(value));
    };
    put("timestamp", _ts());
    put("recvWindow", RECV_WINDOW_MS);

    net::HttpRequest req;
    req.method = method;
    // The signed query is already encoded: it must travel exactly as it was signed.
    req.url = _base_url + path + "?" + _sign(p);
    req.headers = _headers();
    req.timeout_s = SIGNED_TIMEOUT_S;
    const auto resp = _http.perform(req);
    const std::string what = "HTTP " + std::to_string(resp.status) + " " + path + " -> " + resp.body;
    // Only 200 counts as success; any other status, including another 2xx, takes the error path.
    if (resp.status != 200) {
        const int code = reply_code(resp.body);
        // The last sync no longer holds: as if none had been made, whichever client signs next
        // synchronises first, instead of failing the same way until the sync would be due anyway.
        if (code == CLOCK_OFF) GLOBAL_TIME_SYNC_AT.store(0.0);
        // The wait named by Retry-After or the body is recorded before throwing, so the next call
        // on any client sharing it is held.
        const ReplyWait wait = reply_wait(resp.retry_after_s, resp.body, _ts());
        _wait.record(_clock.now(), wait.s);
        // A 503, or a 400 with code -1006 or -1007, means the request may still be carried out,
        // and the caller must treat it so; a 400 with -1021 resets the sync and throws a plain
        // ExchangeError.
        if (outcome_unknown(resp.status, code)) throw UnknownOutcomeError(what, resp.status, code, wait.s, wait.source);
        throw ExchangeError(what, resp.status, code, wait.s, wait.source);
    }
    // A 200 whose body does not parse is also of unknown outcome, since the status says the
    // request went through.
    try {
        return parse_json(resp.body);
    } catch (const std::exception& e) {
        // The body is not quoted: it may be huge, and it is no message of the exchange's.
        throw UnknownOutcomeError("HTTP 200 " + path + " -> unreadable reply: " + e.what(), resp.status);
    }
}

// ---- market data ----

double BinanceMarginClient::ticker_price(const std::string& symbol) {
    // Unsigned, so no clock sync precedes it.
    const Json body = _public_get("/api/v3/ticker/price", {{"symbol", symbol}}, PUBLIC_TIMEOUT_S);
    return json_to_double(body.at("price"), "price");
}

// Filters are cached per client by symbol and fetched only on a miss; a failed fetch caches
// nothing, so the next call retries.
const ExchangeFilters& BinanceMarginClient::exchange_filters(const std::string& symbol) {
    if (auto it = _filters_cache.find(symbol); it != _filters_cache.end()) return it->second;
    const Json body = _public_get("/api/v3/exchangeInfo", {{"symbol", symbol}}, PUBLIC_TIMEOUT_S);
    // Only the first entry of "symbols" is read; an empty or non-array list throws.
    const Json& symbols = body.at("symbols");
    if (!symbols.is_array() || symbols.empty()) throw std::runtime_error("exchangeInfo: no symbols for " + symbol);
    const Json& entry = symbols.at(0);
    if (!entry.is_object()) throw std::runtime_error("exchangeInfo: the entry for " + symbol + " is not an object");
    ExchangeFilters filters = Json::object();
    if (entry.contains("filters") && !entry.at("filters").is_null()) {
        // Keyed by filterType: a later filter of a type already seen replaces the earlier one, and
        // an entry with no filters caches an empty object.
        for (const Json& f : entry.at("filters")) {
            const Json& type = f.at("filterType");
            filters[type.is_string() ? type.get<std::string>() : json_text(type)] = f;
        }
    }
    return _filters_cache.emplace(symbol, std::move(filters)).first->second;
}

// The interval is passed through as given, and limit travels as text.
Json BinanceMarginClient::klines_1d(const std::string& symbol, const std::string& interval, int limit) {
    return _public_get("/api/v3/klines", {{"symbol", symbol}, {"interval", interval}, {"limit", std::to_string(limit)}},
                       KLINES_TIMEOUT_S);
}

// ---- margin account ----

Json BinanceMarginClient::margin_account_cross() { return _signed("GET", "/sapi/v1/margin/account", std::nullopt); }

// The isolated account is asked for through "symbols", here with the one pair.
Json BinanceMarginClient::margin_account_isolated(const std::string& symbol) {
    return _signed("GET", "/sapi/v1/margin/isolated/account", ParamMap{{"symbols", symbol}});
}

// Isolated queries add the pair; cross ones send only the asset.
double BinanceMarginClient::max_borrowable(const std::string& asset, const std::string& symbol, bool is_isolated) {
    ParamMap p{{"asset", asset}};
    if (is_isolated) p.emplace_back("isolatedSymbol", symbol);
    const Json body = _signed("GET", "/sapi/v1/margin/maxBorrowable", p);
    // A reply of another shape is no answer: reading it as "may borrow nothing" would hide that.
    if (!body.is_object()) throw std::runtime_error("maxBorrowable: reply is not an object");
    // A missing "amount" is replaced by "0" and takes the same check as a present one; any amount
    // json_truthy rejects returns 0.0 without being parsed.
    const Json amount = body.contains("amount") ? body.at("amount") : Json("0");
    if (!json_truthy(amount)) return 0.0;
    return json_to_double(amount, "maxBorrowable amount");
}

// The bulk cancel is tried first and returns true as soon as it succeeds; only its failure leads
// to listing and cancelling order by order.
bool BinanceMarginClient::cancel_open_orders(const std::string& symbol, bool is_isolated) noexcept {
    try {
        ParamMap p{{"symbol", symbol}};
        if (is_isolated) p.emplace_back("isIsolated", "TRUE");
        _signed("DELETE", "/sapi/v1/margin/openOrders", p);
        return true;
    } catch (...) {
    }
    // The bulk cancel failed: cancel what is still listed, one by one, ignoring failures.
    bool all_gone = true;
    try {
        const Json orders =
            _signed("GET", "/sapi/v1/margin/openOrders", ParamMap{{"symbol", symbol}, {"isIsolated", iso_flag(is_isolated)}});
        // Any listing that fails to read, including one held back by a wait, reports false: what
        // stands is then unknown.
        if (!orders.is_array()) return false;
        for (const Json& o : orders) {
            if (!o.is_object()) return false;  // an element that is no object ends the fallback
            const Json id = o.contains("orderId") ? o.at("orderId") : Json();
            // An order with no usable id cannot be cancelled, so the result becomes false while
            // the rest are still tried.
            if (!json_truthy(id)) {
                all_gone = false;
                continue;
            }
            try {
                // An unknown-order reply counts as gone, since cancelling one OCO leg removes its
                // sibling; any other failure leaves the result false. An empty list returns true.
                cancel_order(symbol, id, is_isolated);
            } catch (const ExchangeError& e) {
                // The other leg of a cancelled OCO went with it.
                if (e.code() != UNKNOWN_ORDER) all_gone = false;
            } catch (...) {
                all_gone = false;
            }
        }
    } catch (...) {
        return false;
    }
    return all_gone;
}

// Cancel and query address one order by id, sent as order_params builds it.
Json BinanceMarginClient::cancel_order(const std::string& symbol, const Json& order_id, bool is_isolated) {
    return _signed("DELETE", "/sapi/v1/margin/order", order_params(symbol, order_id, is_isolated));
}

Json BinanceMarginClient::query_order(const std::string& symbol, const Json& order_id, bool is_isolated) {
    return _signed("GET", "/sapi/v1/margin/order", order_params(symbol, order_id, is_isolated));
}

// Lists the pair's orders from start_ms on, in exchange milliseconds.
Json BinanceMarginClient::all_orders(const std::string& symbol, bool is_isolated, std::int64_t start_ms) {
    return _signed("GET", "/sapi/v1/margin/allOrders",
                   ParamMap{{"symbol", symbol}, {"isIsolated", iso_flag(is_isolated)}, {"startTime", start_ms}});
}

Json BinanceMarginClient::open_orders(const std::string& symbol, bool is_isolated) {
    return _signed("GET", "/sapi/v1/margin/openOrders", ParamMap{{"symbol", symbol}, {"isIsolated", iso_flag(is_isolated)}});
}

// The action is upper-cased, so "repay" goes as "REPAY"; the amount passes amount8, so a
// non-finite one throws before anything is sent.
Json BinanceMarginClient::borrow_repay(const std::string& asset, double amount, const std::string& action,
                                       bool is_isolated, const std::string& symbol) {
    ParamMap p{{"asset", asset}, {"amount", amount8(amount)}, {"type", upper_ascii(action)}};
    // Cross repays send neither isIsolated nor symbol.
    if (is_isolated) {
        p.emplace_back("isIsolated", "TRUE");
        p.emplace_back("symbol", symbol);
    }
    return _signed("POST", "/sapi/v1/margin/borrow-repay", p);
}

// ---- orders ----

std::string BinanceMarginClient::_side_effect_open(bool auto_borrow, bool auto_repay) {
    // Both flags give AUTO_BORROW_REPAY, borrow alone MARGIN_BUY, repay alone AUTO_REPAY, neither
    // NO_SIDE_EFFECT.
    if (auto_borrow && auto_repay) return "AUTO_BORROW_REPAY";
    if (auto_borrow) return "MARGIN_BUY";
    if (auto_repay) return "AUTO_REPAY";
    return "NO_SIDE_EFFECT";
}

// Closing orders may repay but never borrow.
std::string BinanceMarginClient::_side_effect_close(bool auto_repay) {
    return auto_repay ? "AUTO_REPAY" : "NO_SIDE_EFFECT";
}

// The side effect and isolation flag are appended after the caller's parameters; cross orders
// carry no isIsolated at all.
Json BinanceMarginClient::_order(const std::string& path, ParamMap params, const std::string& side_effect,
                                 bool is_isolated) {
    params.emplace_back("sideEffectType", side_effect);
    if (is_isolated) params.emplace_back("isIsolated", "TRUE");
    return _signed("POST", path, params);
}

namespace {
const std::string ORDER_PATH = "/sapi/v1/margin/order";
}

// Spends a quote amount rather than buying a base quantity.
Json BinanceMarginClient::market_buy_quote(const std::string& symbol, double quote_qty, bool is_isolated,
                                           bool auto_borrow, bool auto_repay) {
    return _order(ORDER_PATH,
                  {{"symbol", symbol}, {"side", "BUY"}, {"type", "MARKET"}, {"quoteOrderQty", amount8(quote_qty)}},
                  _side_effect_open(auto_borrow, auto_repay), is_isolated);
}

Json BinanceMarginClient::market_buy_qty(const std::string& symbol, double qty, bool is_isolated, bool auto_borrow,
                                         bool auto_repay) {
    return _order(ORDER_PATH, {{"symbol", symbol}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", amount8(qty)}},
                  _side_effect_open(auto_borrow, auto_repay), is_isolated);
}

Json BinanceMarginClient::market_sell_qty(const std::string& symbol, double qty, bool is_isolated, bool auto_borrow,
                                          bool auto_repay) {
    return _order(ORDER_PATH, {{"symbol", symbol}, {"side", "SELL"}, {"type", "MARKET"}, {"quantity", amount8(qty)}},
                  _side_effect_open(auto_borrow, auto_repay), is_isolated);
}

// The same market sell as market_sell_qty, but its side effect comes from the closing rule, so it
// cannot borrow.
Json BinanceMarginClient::close_long_sell(const std::string& symbol, double qty, bool is_isolated, bool auto_repay) {
    return _order(ORDER_PATH, {{"symbol", symbol}, {"side", "SELL"}, {"type", "MARKET"}, {"quantity", amount8(qty)}},
                  _side_effect_close(auto_repay), is_isolated);
}

Json BinanceMarginClient::close_short_buy(const std::string& symbol, double qty, bool is_isolated, bool auto_repay) {
    return _order(ORDER_PATH, {{"symbol", symbol}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", amount8(qty)}},
                  _side_effect_close(auto_repay), is_isolated);
}

Json BinanceMarginClient::place_tp_limit(const std::string& symbol, const std::string& side, double qty, double price,
                                         bool is_isolated, bool auto_repay) {
    return _order(ORDER_PATH,
                  {{"symbol", symbol},
                   {"side", side},
                   {"type", "LIMIT"},
                   {"timeInForce", "GTC"},
                   {"quantity", amount8(qty)},
                   {"price", amount8(price)}},
                  _side_effect_close(auto_repay), is_isolated);
}

Json BinanceMarginClient::place_sl_stop(const std::string& symbol, const std::string& side, double qty,
                                        double stop_price, bool is_isolated, bool auto_repay) {
    return _order(ORDER_PATH,
                  {{"symbol", symbol},
                   {"side", side},
                   {"type", "STOP_LOSS"},
                   {"quantity", amount8(qty)},
                   {"stopPrice", amount8(stop_price)}},
                  _side_effect_close(auto_repay), is_isolated);
}

// The OCO pairs a take-profit limit at tp_price with a stop that triggers at sl_stop_price and
// rests at sl_limit_price; it takes no "type" parameter.
Json BinanceMarginClient::place_oco_sl_tp(const std::string& symbol, const std::string& side, double qty,
                                          double tp_price, double sl_stop_price, double sl_limit_price,
                                          bool is_isolated, bool auto_repay) {
    return _order("/sapi/v1/margin/order/oco",
                  {{"symbol", symbol},
                   {"side", side},
                   {"quantity", amount8(qty)},
                   {"price", amount8(tp_price)},
                   {"stopPrice", amount8(sl_stop_price)},
                   {"stopLimitPrice", amount8(sl_limit_price)},
                   {"stopLimitTimeInForce", "GTC"}},
                  _side_effect_close(auto_repay), is_isolated);
}

// Trigger and limit share one price: sl_price 95 sends both stopPrice and price as 95.00000000.
Json BinanceMarginClient::place_sl_stop_limit(const std::string& symbol, const std::string& side, double qty,
                                              double sl_price, bool is_isolated, bool auto_repay) {
    return _order(ORDER_PATH,
                  {{"symbol", symbol},
                   {"side", side},
                   {"type", "STOP_LOSS_LIMIT"},
                   {"timeInForce", "GTC"},
                   {"quantity", amount8(qty)},
                   {"price", amount8(sl_price)},
                   {"stopPrice", amount8(sl_price)}},
                  _side_effect_close(auto_repay), is_isolated);
}

// As with the stop-limit, one price is both trigger and limit, so the order rests exactly at
// tp_price once triggered.
Json BinanceMarginClient::place_tp_take_profit_limit(const std::string& symbol, const std::string& side, double qty,
                                                     double tp_price, bool is_isolated, bool auto_repay) {
    return _order(ORDER_PATH,
                  {{"symbol", symbol},
                   {"side", side},
                   {"type", "TAKE_PROFIT_LIMIT"},
                   {"timeInForce", "GTC"},
                   {"quantity", amount8(qty)},
                   {"price", amount8(tp_price)},
                   {"stopPrice", amount8(tp_price)}},
                  _side_effect_close(auto_repay), is_isolated);
}

}  // namespace velmora
