/*
 * Reads the margin account and derives the position from debt alone: quote owed means long, base
 * owed short, none flat. An isolated account is read from the pair's row under "assets" (or "data"
 * when that is empty); a cross account from the rows of the base and quote assets. The helpers
 * throw when a record is not an object or a list is not a list, so an answer that does not read
 * becomes an exception. The snapshot logger catches every exception and returns nothing; otherwise
 * it logs balances, debt and an equity estimate and returns the position.
 */
#include "engine/trader_engine.h"

#include "core/text.h"

#include <stdexcept>

namespace velmora {

namespace {

// Throws unless `record` is an object. A missing key returns a static empty value, so the returned
// reference never dangles.
const Json& member(const Json& record, const char* key, const char* what) {
    static const Json none;
    if (!record.is_object()) throw std::runtime_error(std::string(what) + " is not an object");
    const auto it = record.find(key);
    return it == record.end() ? none : *it;
}

// A list member; missing, null or empty reads as no rows.
Json rows_of(const Json& record, const char* key, const char* what) {
    const Json& v = member(record, key, what);
    if (!json_truthy(v)) return Json::array();
    if (!v.is_array()) throw std::runtime_error(std::string(what) + "." + key + " is not a list");
    return v;
}

// An amount: missing or false-ish (null, "", 0) is 0, anything else must read as a number.
double amount(const Json& record, const char* key) {
    const Json& v = member(record, key, "asset record");
    if (!json_truthy(v)) return 0.0;
    if (v.is_boolean()) return 1.0;
    return json_to_double(v, key);
}

std::string name_of(const Json& row, const char* key, const char* what) {
    const Json& v = member(row, key, what);
    return json_truthy(v) ? upper_ascii(json_text(v)) : std::string();
}

// Debt includes accrued interest and holdings include locked coins. With borrowed 10 and interest
// 0.02, the debt reads 10.02.
void read_asset(const Json& rec, double& borrowed, double& free) {
    borrowed = amount(rec, "borrowed") + amount(rec, "interest");
    free = amount(rec, "free") + amount(rec, "locked");
}

}  // namespace

DebtPosition TraderEngine::_position_by_debt(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated,
                                             const std::string& base, const std::string& quote) {
    DebtPosition dp;
    if (is_isolated) {
        const Json acct = cli.margin_account_isolated(symbol);
        Json rows = rows_of(acct, "assets", "isolated account");
        // Some answers list the rows under "data" rather than "assets".
        if (rows.empty()) rows = rows_of(acct, "data", "isolated account");
        const Json* row = nullptr;
        for (const Json& r : rows)
            if (name_of(r, "symbol", "isolated row") == symbol) {
                row = &r;
                break;
            }
        // Another pair's row still beats nothing: the exchange answers for the pair asked.
        if (!row && !rows.empty()) row = &rows.front();
        // When there are no rows at all, every amount stays 0 and the position reads flat.
        if (row) {
            const Json& b = member(*row, "baseAsset", "isolated row");
            const Json& q = member(*row, "quoteAsset", "isolated row");
            if (json_truthy(b)) read_asset(b, dp.borrowed_base, dp.free_base);
            if (json_truthy(q)) read_asset(q, dp.borrowed_quote, dp.free_quote);
        }
    } else {
        const Json acct = cli.margin_account_cross();
        for (const Json& a : rows_of(acct, "userAssets", "cross account")) {
            const std::string name = name_of(a, "asset", "cross row");
            // The asset rows are compared in upper case against `base` and `quote` as passed.
            // Names given in another case never match.
            if (name == base) read_asset(a, dp.borrowed_base, dp.free_base);
            if (name == quote) read_asset(a, dp.borrowed_quote, dp.free_quote);
        }
    }
    // Any debt counts, a leftover of interest included; quote debt wins over base debt.
    if (dp.borrowed_quote > 0)
        dp.pos = "long";
    else if (dp.borrowed_base > 0)
        dp.pos = "short";
    else
        dp.pos = "flat";
    return dp;
}

std::optional<DebtPosition> TraderEngine::_log_portfolio_snapshot(BinanceMarginClient& cli, const std::string& symbol,
                                                                  bool is_isolated, const std::string& base,
                                                                  const std::string& quote, double price,
                                                                  const std::string& tag) {
    try {
        const DebtPosition dp = _position_by_debt(cli, symbol, is_isolated, base, quote);
        // A zero, negative or NaN price triggers a ticker read. If that read fails, the price
        // becomes 0, and the line then carries no price and no estimate.
        if (!(price > 0)) {
            try {
                price = cli.ticker_price(symbol);
            } catch (...) {
                price = 0.0;
            }
        }
        const bool has_estimate = price > 0;
        std::string head = trim_ascii(tag);
        if (!head.empty()) head += " ";
        std::string line = "📊 " + head + "Portfolio " + symbol + " — pos=" + upper_ascii(dp.pos);
        if (has_estimate) line += " price=" + fixed_text(price, 8);
        line += " | free: " + base + " " + fixed_text(dp.free_base, 6) + " " + quote + " " + fixed_text(dp.free_quote, 2);
        line += " | debt: " + base + " " + fixed_text(dp.borrowed_base, 6) + " " + quote + " " +
                fixed_text(dp.borrowed_quote, 2);
        if (has_estimate) {
            // Net quote plus net base at the price. With free quote 100, quote debt 50, free base
            // 2, no base debt and price 30, the estimate is 50 + 60 = 110.
            const double est = (dp.free_quote - dp.borrowed_quote) + (dp.free_base - dp.borrowed_base) * price;
            line += " | est_eq: " + fixed_text(est, 2) + " " + quote;
        }
        _log(line);
        return dp;
    } catch (const std::exception& e) {
        _log("⚠️ Portfolio log error: " + std::string(e.what()));
    } catch (...) {
        _log("⚠️ Portfolio log error: unknown error");
    }
    // Reached only when reading the account or building the line threw; the error has already been
    // logged.
    return std::nullopt;
}

}  // namespace velmora
