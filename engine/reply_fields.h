#pragma once
// Reading members of the exchange's replies and filters (internal to the engine).
#include "core/json_util.h"
#include "exchange/binance_margin.h"

#include <stdexcept>
#include <string>

namespace velmora::engine_detail {

// A member of an object; missing reads as null. A record that is no object throws.
inline const Json& member_of(const Json& record, const char* key) {
    static const Json none;
    if (!record.is_object()) throw std::runtime_error(std::string("not an object where ") + key + " was expected");
    const auto it = record.find(key);
    return it == record.end() ? none : *it;
}

// A decimal member of a filter or reply; missing, null, "" or 0 reads as 0.0.
inline double decimal_member(const Json& record, const char* key) {
    const Json& v = member_of(record, key);
    return json_truthy(v) ? json_to_double(v, key) : 0.0;
}

// "LOT_SIZE", else "MARKET_LOT_SIZE", else no filter at all.
inline Json lot_filter(const ExchangeFilters& filters) {
    for (const char* type : {"LOT_SIZE", "MARKET_LOT_SIZE"}) {
        const Json& f = member_of(filters, type);
        if (json_truthy(f)) return f;
    }
    return Json::object();
}

inline Json price_filter(const ExchangeFilters& filters) {
    const Json& f = member_of(filters, "PRICE_FILTER");
    return json_truthy(f) ? f : Json::object();
}

}  // namespace velmora::engine_detail
