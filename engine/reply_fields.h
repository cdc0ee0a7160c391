#pragma once
// Reading members of the exchange's replies and filters (internal to the engine).
#include "core/json_util.h"
#include "exchange/binance_margin.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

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

// Order ids as the exchange gives them, a number or digits: one order whichever form it took.
inline bool same_id(const Json& a, const Json& b) { return json_text(a) == json_text(b); }
inline bool has_id(const std::vector<Json>& ids, const Json& id) {
    return std::any_of(ids.begin(), ids.end(), [&](const Json& s) { return same_id(s, id); });
}
// The record of order `id` in a listing of the pair's orders; none when it is not there.
inline const Json* listed_order(const Json& listing, const Json& id) {
    if (!listing.is_array()) return nullptr;
    for (const Json& o : listing)
        if (o.is_object())
            if (const auto it = o.find("orderId"); it != o.end() && same_id(*it, id)) return &o;
    return nullptr;
}

}  // namespace velmora::engine_detail
